/*
 * Cuts proxy request targets into host, port and the remaining parts. Both public parsers let
 * splitHost separate the text and parsePort check the number; ParseAbsoluteUrl first strips the
 * scheme, userinfo and tail. The first error ends the parse, so a caller gets a complete result or
 * an error. The port passed between the helpers is a view into the caller's text, while the
 * results own their strings.
 */
#include "proxies/targets.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace proxies {

namespace {

// Splits host[:port] (brackets around IPv6); port is "" when absent.
errors::Error splitHost(std::string_view text, std::string& host, std::string_view& port) {
  if (text.empty()) return errors::Error::New("missing host");
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return errors::Error::New("missing ']' in host");
    host.assign(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return errors::Error::New("unexpected text after ']'");
    port = rest.empty() ? rest : rest.substr(1);
    if (host.empty()) return errors::Error::New("missing host");
    return errors::Error();
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    host.assign(text);
    port = {};
  } else {
    host.assign(text.substr(0, colon));
    port = text.substr(colon + 1);
    // The split is at the last colon, so "::1:443" leaves "::1" as host, and its remaining colons
    // reject it: IPv6 needs brackets.
    if (host.find(':') != std::string::npos) return errors::Error::New("too many colons in address");
  }
  if (host.empty()) return errors::Error::New("missing host");
  for (unsigned char ch : host) {
    if (ch <= 0x20 || ch == 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '[' ||
        ch == ']')
      return errors::Error::New("invalid character in host");
  }
  return errors::Error();
}

errors::Result<uint16_t> parsePort(std::string_view port) {
  unsigned v = 0;
  // from_chars stops at the first non-digit, so "44x" leaves p short of the end. The value is
  // parsed wider than 16 bits, so 65536 is seen as out of range instead of wrapping to 0.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
    return errors::Error::New("invalid port \"" + std::string(port) + "\"");
  return static_cast<uint16_t>(v);
}

}  // namespace

errors::Result<Authority> ParseAuthority(std::string_view text) {
  Authority a;
  std::string_view port;
  if (auto err = splitHost(text, a.host, port)) return err;
  // "example.com" and "example.com:" both arrive here with an empty port.
  if (port.empty()) return errors::Error::New("missing port in address");
  auto p = parsePort(port);
  if (!p.ok()) return p.error();
  a.port = *p;
  return a;
}

errors::Result<AbsoluteUrl> ParseAbsoluteUrl(std::string_view text) {
  AbsoluteUrl u;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return errors::Error::New("missing protocol scheme");
  u.scheme.assign(text.substr(0, colon));
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return errors::Error::New("missing authority");
  rest.remove_prefix(2);
  auto end = std::min(rest.find_first_of("/?#"), rest.size());
  auto authority = rest.substr(0, end);
  auto tail = rest.substr(end);
  // Must precede splitHost, which refuses '@'. Taking the last one turns "user:pw@host:81" into
  // "host:81" even if the password contains an '@'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (auto err = splitHost(authority, u.host, port)) return err;
  if (!port.empty()) {
    auto p = parsePort(port);
    if (!p.ok()) return p.error();
    u.port = *p;
  } else if (u.scheme == "http") {
    u.port = 80;
  } else if (u.scheme == "https") {
    u.port = 443;
  }
  // An empty port ("host:") means the default; the Host header drops the colon.
  u.authority.assign(port.empty() && !authority.empty() && authority.back() == ':'
                         ? authority.substr(0, authority.size() - 1)
                         : authority);
  // The fragment is dropped: "/x#frag" becomes "/x".
  tail = tail.substr(0, std::min(tail.find('#'), tail.size()));
  // Starting from "/" turns an empty tail into "/" and "?q" into "/?q"; any other tail already
  // begins with a slash.
  if (tail.empty() || tail.front() == '?') u.origin = "/";
  u.origin.append(tail);
  return u;
}

}  // namespace proxies
