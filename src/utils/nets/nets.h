// Free localhost ports and address arithmetic.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.h"

namespace nets {

struct Listener {
  int port = 0;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;  // on the shared pool
};

// Tries each candidate in order: a 250 ms probe connection to 127.0.0.1:p
// tells a taken port (connected) from a free one (refused or timed out);
// a free one is then listened on. Fails with "no free port in range to listen".
boost::asio::awaitable<errors::Result<Listener>> ListenFreeLocalhostPort(std::vector<int64_t> ports);

// An IP prefix as written ("10.0.0.5/24" keeps 10.0.0.5).
struct Prefix {
  boost::asio::ip::address addr;
  int bits = 0;

  bool Contains(const boost::asio::ip::address& a) const;
  // The address as written, "/" and the length.
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

std::optional<Prefix> ParsePrefix(std::string_view text);

// The address plus n as one big-endian unsigned number of the same width;
// "ip out of range" below zero or past the largest address.
errors::Result<boost::asio::ip::address> AddrIncrement(const boost::asio::ip::address& addr, int64_t n);
// AddrIncrement of the prefix's address; "ip out of cidr range" when the
// result leaves the prefix.
errors::Result<boost::asio::ip::address> PrefixIncrement(const Prefix& prefix, int64_t n);

// Splits "host:port" (IPv6 hosts in brackets). nullopt when it does not split.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", bracketing IPv6 hosts.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace nets
