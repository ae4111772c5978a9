/*
 * Makes random UUIDs and converts them between 16 raw bytes, canonical hex text and a short base64
 * text. Input of the wrong length or form gives nullopt, not a partly filled id. NewShortString
 * chains NewV4, EncodeToShortString and RawUrlBase64.
 */
#include "utils/uuids/uuids.h"

#include <openssl/rand.h>

#include <random>

namespace uuids {

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

Uuid NewV4() {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    // The OS generator failing is not expected; fall back rather than return zeros.
    std::random_device rd;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rd());
  }
  // The top four bits of byte 6 become the version, 4, and the top two of byte 8 the variant,
  // binary 10: 0xab turns into 0x4b and 0xff into 0xbf.
  id.bytes[6] = (id.bytes[6] & 0x0f) | 0x40;
  id.bytes[8] = (id.bytes[8] & 0x3f) | 0x80;
  return id;
}

std::optional<Uuid> Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  size_t bi = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading text[i + 1] stays in range: the length is fixed at 36 and every group has an even
    // length, so a pair never straddles a dash position or the end.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[bi++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::optional<Uuid> FromBytes(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Uuid id;
  for (size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(bytes[i]);
  return id;
}

std::string RawUrlBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  // Without the cast a char of 0x80 or more could be negative, and its sign bits would spill over
  // the other bytes of v.
  auto at = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters, the second padded with four zero bits: 0xff gives
  // indexes 63 and 48, so "_w".
  if (in.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string EncodeToShortString(const Uuid& id) {
  return RawUrlBase64(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

std::string NewShortString() { return EncodeToShortString(NewV4()); }

}  // namespace uuids
