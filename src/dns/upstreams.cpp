/*
 * Extracts server names from resolv.conf text and turns a server list into the ordered upstream
 * list. ParseResolvConf only splits text and keeps whatever follows the keyword; BuildUpstreams
 * does the checking and drops what is not an IP address.
 */
#include "dns/upstreams.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace dns {

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty()) {
    auto eol = text.find('\n');
    auto line = text.substr(0, eol);
    // On a last line without a newline eol is npos, and eol + 1 would wrap to 0 and give the same
    // text again without end.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (auto hash = line.find_first_of("#;"); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() >= 2 && fields[0] == "nameserver") out.emplace_back(fields[1]);
  }
  return out;
}

std::vector<std::string> BuildUpstreams(const std::vector<std::string>& servers,
                                        const nets::Prefix& fakeSubnet, std::string_view port) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(s, ec);
    if (ec || addr.is_loopback() || fakeSubnet.Contains(addr)) continue;
    // Joining the parsed address instead of s makes different spellings of one IPv6 address equal
    // for the duplicate check.
    auto joined = nets::JoinHostPort(addr.to_string(), port);
    if (std::find(out.begin(), out.end(), joined) == out.end()) out.push_back(std::move(joined));
  }
  for (const char* f : kFallbackServers) out.emplace_back(f);
  return out;
}

}  // namespace dns
