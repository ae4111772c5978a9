// What a proxy client and the SOCKS5 server can put in front of us: CONNECT
// authorities, absolute URLs and SOCKS5 replies.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxies/socks5_dialer.h"
#include "proxies/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto a = proxies::ParseAuthority(in); a.ok()) {
    if (a->host.empty() || a->port == 0) std::abort();
  }
  if (auto u = proxies::ParseAbsoluteUrl(in); u.ok()) {
    if (u->host.empty() || u->origin.empty() || u->origin[0] != '/') std::abort();
    if (u->origin.find('#') != std::string::npos) std::abort();
  }
  auto r = proxies::socks5::ParseReply(in);
  if (!r.err && r.need <= in.size() && r.need > 0 && r.reply.bound.empty()) std::abort();
  // Every prefix of a reply asks for no fewer bytes than it holds, or fails.
  for (size_t i = 0; i < in.size() && i < 32; ++i) {
    auto p = proxies::socks5::ParseReply(std::string_view(in).substr(0, i));
    if (!p.err && p.need <= i && p.need != 0 && i < 5) std::abort();
  }
  return 0;
}
