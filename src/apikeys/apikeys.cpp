#include "apikeys/apikeys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace apikeys {

std::string NewKey() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // Without the OS random source there is no key worth the name, and a
    // guessable one would open the API to every local account.
    std::fputs("varnell: the OS random source failed; cannot make the local API key\n", stderr);
    std::abort();
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

const std::string& Key() {
  static const std::string* key = new std::string(NewKey());
  return *key;
}

bool Matches(std::string_view given, std::string_view key) {
  // The length is no secret (every key has the same one).
  if (key.empty() || given.size() != key.size()) return false;
  return CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

std::string DashboardUrl(int port, std::string_view query, std::string_view key) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  url += query;
  url += "#";
  url += kFragmentParam;
  url += "=";
  url += key;
  return url;
}

std::string DashboardUrl(int port, std::string_view query) { return DashboardUrl(port, query, Key()); }

}  // namespace apikeys
