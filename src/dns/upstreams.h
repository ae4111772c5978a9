// The upstream server list of the local DNS server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/nets/nets.h"

namespace dns {

// Always tried last, in this order.
inline constexpr const char* kFallbackServers[] = {"223.5.5.5:53", "114.114.114.114:53"};

// The "nameserver" addresses of a resolv.conf text, in order.
std::vector<std::string> ParseResolvConf(std::string_view text);

// The upstream list for the system's servers: each server that is an IP
// address, not loopback and outside the fake subnet, joined with `port`
// ("[addr]:port" for IPv6), each once; then the fallbacks, always.
std::vector<std::string> BuildUpstreams(const std::vector<std::string>& servers,
                                        const nets::Prefix& fakeSubnet, std::string_view port);

}  // namespace dns
