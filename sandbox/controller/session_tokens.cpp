#include "sandbox/controller/session_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <vector>

#include "utils/uuids/uuids.h"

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

std::string mac(std::string_view key, std::string_view payload) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), out, &n);
  return uuids::RawUrlBase64(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace

// "v1.<user hex>.<session hex>.<expiry unix seconds>.<base64url HMAC of all before>"
std::string IssueToken(std::string_view key, const TokenClaims& c) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.expiry.time_since_epoch()).count();
  std::string payload = "v1." + hex(c.userId) + "." + hex(c.sessionId) + "." + std::to_string(secs);
  return payload + "." + mac(key, payload);
}

errors::Result<TokenClaims> VerifyToken(std::string_view key, std::string_view token,
                                        std::chrono::system_clock::time_point now) {
  auto invalid = [] { return errors::Error::New("invalid token"); };
  auto dot = token.rfind('.');
  if (dot == std::string_view::npos) return invalid();
  auto payload = token.substr(0, dot);
  auto want = mac(key, payload);
  auto got = token.substr(dot + 1);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) return invalid();
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    auto d = payload.find('.', pos);
    parts.push_back(payload.substr(pos, d == std::string_view::npos ? std::string_view::npos : d - pos));
    if (d == std::string_view::npos) break;
    pos = d + 1;
  }
  if (parts.size() != 4 || parts[0] != "v1") return invalid();
  TokenClaims c;
  int64_t secs = 0;
  auto r = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), secs);
  if (!unhex(parts[1], c.userId) || !unhex(parts[2], c.sessionId) || r.ec != std::errc() ||
      r.ptr != parts[3].data() + parts[3].size()) {
    return invalid();
  }
  c.expiry = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  if (c.expiry <= now) return errors::Error::New("token expired");
  return c;
}

}  // namespace sandbox::controller
