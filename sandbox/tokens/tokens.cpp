/*
 * Issues and checks signed session tokens, and loads the signing key from hex text or a file.
 * Issue joins user, session and expiry, encodes them behind the version prefix and signs that
 * encoded text. Verify signs the received text again with the same key, and only after the
 * signatures match does it decode and split the payload. The functions share no mutable state, so
 * both sides need only hold the same key bytes.
 */
#include "tokens/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace sandbox::tokens {

using errors::Error;

namespace {

constexpr std::string_view kPrefix = "v1.";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the raw 32 bytes; the explicit length keeps zero bytes inside the result.
std::string mac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops bytes from 0x80 up being sign-extended into the neighbouring
  // bits of v.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // A tail of one byte gives two characters and a tail of two gives three, with no "=" padding.
  // For example "f" (0x66) splits into 011001 and 100000, which is "Zg".
  if (in.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

errors::Result<std::string> Base64UrlDecode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character left over carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Error::New("invalid base64url length");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return Error::New("invalid base64url character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 12 bits are pending here, so one byte per character is enough. For "Zg" the second
    // character brings 12 bits: 8 become "f" and 4 stay for the check below.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Unused low bits must be zero so that each token has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Error::New("invalid base64url padding bits");
  return out;
}

errors::Result<std::string> Issue(std::string_view key, std::string_view user, std::string_view session,
                                  std::chrono::system_clock::time_point expiry) {
  if (key.size() < kMinKeyBytes) return Error::New("signing key too short");
  // Verify splits at the first two separators, so one inside a field would move text into the next
  // field.
  if (user.find('|') != std::string_view::npos || session.find('|') != std::string_view::npos) {
    return Error::New("user or session contains '|'");
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  std::string body = std::string(kPrefix) + Base64UrlEncode(std::string(user) + "|" + std::string(session) + "|" +
                                                            std::to_string(secs));
  // The version prefix is part of body and so is signed as well.
  return body + "." + Base64UrlEncode(mac(key, body));
}

errors::Result<Claims> Verify(std::string_view key, std::string_view token, std::chrono::system_clock::time_point now) {
  if (key.size() < kMinKeyBytes) return Error::New("signing key too short");
  if (!token.starts_with(kPrefix)) return Error::New("unknown token version");
  // The encoding has no dots, so the last one divides body from signature. In "v1." it is the
  // prefix's own dot at index 2, below the prefix length of 3, and the token is refused before the
  // payload substr.
  auto dot = token.rfind('.');
  if (dot < kPrefix.size()) return Error::New("malformed token");
  auto body = token.substr(0, dot);
  auto sig = Base64UrlDecode(token.substr(dot + 1));
  if (!sig) return Error::Wrap(sig.error(), "malformed token signature");
  std::string want = mac(key, body);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its running time does not depend on where they differ.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return Error::New("bad token signature");
  }
  auto payload = Base64UrlDecode(body.substr(kPrefix.size()));
  if (!payload) return Error::Wrap(payload.error(), "malformed token payload");
  auto p1 = payload->find('|');
  // Stays npos when the first separator is missing, so one test below covers both.
  auto p2 = p1 == std::string::npos ? p1 : payload->find('|', p1 + 1);
  if (p2 == std::string::npos) return Error::New("malformed token payload");
  Claims c{payload->substr(0, p1), payload->substr(p1 + 1, p2 - p1 - 1), 0};
  std::string_view exp = std::string_view(*payload).substr(p2 + 1);
  auto [end, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), c.Expiry);
  // The number must fill the rest of the payload; a third "|" or trailing text is refused here.
  if (ec != std::errc() || end != exp.data() + exp.size()) return Error::New("malformed token expiry");
  auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The expiry second itself is already too late: a token expiring at 1700000010 passes at
  // 1700000009 and fails at 1700000010.
  if (now_secs >= c.Expiry) return Error::New("token expired");
  return c;
}

errors::Result<std::string> KeyFromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error::New("signing key: odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // The end check catches pairs such as "1g", where from_chars succeeds after one digit.
    if (ec != std::errc() || end != hex.data() + i + 2) return Error::New("signing key: not hex");
    out += static_cast<char>(v);
  }
  // The minimum counts decoded bytes, so at least 32 hex digits are needed.
  if (out.size() < kMinKeyBytes) return Error::New("signing key too short");
  return out;
}

errors::Result<std::string> KeyFromFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error::New("cannot read signing key file " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  auto b = text.find_first_not_of(" \t\r\n");
  auto e = text.find_last_not_of(" \t\r\n");
  // Must come before substr, which throws when started at npos. If b was found, e was found too.
  if (b == std::string::npos) return Error::New("signing key file is empty");
  std::string key = text.substr(b, e - b + 1);
  if (key.size() < kMinKeyBytes) return Error::New("signing key too short");
  return key;
}

}  // namespace sandbox::tokens
