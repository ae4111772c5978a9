// Request targets a forward proxy receives: the authority of a CONNECT
// request and the absolute URL of a proxied request. Plain parsers without
// I/O (fuzzed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace proxies {

// "host:port" with the port required; IPv6 hosts in brackets.
struct Authority {
  std::string host;  // without brackets
  uint16_t port = 0;
};
errors::Result<Authority> ParseAuthority(std::string_view text);

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
struct AbsoluteUrl {
  std::string scheme;     // lower case
  std::string host;       // without brackets
  uint16_t port = 0;      // the scheme's default when absent (0 for unknown schemes)
  std::string authority;  // host[:port] as written, without userinfo: the upstream Host
  std::string origin;     // path and query in origin form, at least "/"
};
errors::Result<AbsoluteUrl> ParseAbsoluteUrl(std::string_view text);

}  // namespace proxies
