#include "sandbox/controller/session_tokens.h"

#include <charconv>

#include "tokens/tokens.h"

namespace sandbox::controller {
namespace {

std::string hex(std::string_view b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += k[c >> 4];
    out += k[c & 0xF];
  }
  return out;
}

bool unhex(std::string_view h, std::string& out) {
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != h.data() + i + 2) return false;
    out += static_cast<char>(v);
  }
  return true;
}

}  // namespace

// The gateway checks the same tokens (sandbox/tokens); user and session ids
// travel as hex so that their raw bytes cannot clash with the separators.
std::string IssueToken(std::string_view key, const TokenClaims& c) {
  auto token = tokens::Issue(key, hex(c.userId), hex(c.sessionId), c.expiry);
  // Only a short key fails, and the settings refuse those.
  return token.ok() ? token.value() : std::string();
}

errors::Result<TokenClaims> VerifyToken(std::string_view key, std::string_view token,
                                        std::chrono::system_clock::time_point now) {
  auto claims = tokens::Verify(key, token, now);
  if (!claims.ok()) {
    if (claims.error().Message() == "token expired") return errors::Error::New("token expired");
    return errors::Error::New("invalid token");
  }
  TokenClaims c;
  if (!unhex(claims->User, c.userId) || !unhex(claims->Session, c.sessionId)) {
    return errors::Error::New("invalid token");
  }
  c.expiry = std::chrono::system_clock::time_point(std::chrono::seconds(claims->Expiry));
  return c;
}

}  // namespace sandbox::controller
