// The few rtnetlink requests the VPN makes on Linux: link settings,
// addresses and routes of one interface. Each call opens its own netlink
// socket, sends one request and waits for the kernel's acknowledgement, so
// calls from several threads never meet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/errors/errors.h"

namespace vpn::rtnl {

// An address in network byte order: 4 bytes (IPv4) or 16 (IPv6).
struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  std::vector<uint8_t> bytes;
  int prefixLength = 0;
};

// Parses "a.b.c.d" or an IPv6 text; prefix length set to the full width.
errors::Result<Addr> ParseAddr(const std::string& text);

// Brings the link up with the MTU given (0 keeps it).
errors::Error SetLinkUp(int ifindex, int mtu);
// No IPv6 link-local address, router solicitation or DAD on the link: the
// kernel's equivalent of router discovery off and DAD transmits 0. Fails
// with "address family not supported" where IPv6 is off, which callers may
// ignore.
errors::Error DisableIpv6AutoConfig(int ifindex);

errors::Result<std::vector<Addr>> ListAddrs(int ifindex);
errors::Error AddAddr(int ifindex, const Addr& addr);
errors::Error DelAddr(int ifindex, const Addr& addr);

// A route to addr/prefixLength on the link (scope link: next hop on-link)
// in the main table with the given metric. Adding never replaces a route
// that is there already (whoever made it): that fails with "File exists".
errors::Error AddRoute(int ifindex, const Addr& dst, int metric);
errors::Error DelRoute(int ifindex, const Addr& dst, int metric);

}  // namespace vpn::rtnl
