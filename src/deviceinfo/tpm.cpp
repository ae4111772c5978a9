/*
 * Builds the TPM2_ReadPublic command, walks its answer down to the RSA modulus and exponent, and
 * hashes that key in PKCS #1 form. Parsing uses a bounds-checked cursor twice, over the whole
 * response and then over the public area inside it, so a bad inner length cannot run into the
 * bytes after the area. Fields must be read in wire order, because the algorithm just read decides
 * which fields follow. Nothing is kept between calls.
 */
#include "deviceinfo/tpm.h"

#include <openssl/sha.h>

#include <cstdio>

namespace deviceinfo::tpm {
namespace {

constexpr uint16_t kStNoSessions = 0x8001;
constexpr uint32_t kCcReadPublic = 0x00000173;
constexpr uint16_t kAlgRsa = 0x0001;
constexpr uint16_t kAlgEcc = 0x0023;
constexpr uint16_t kAlgKeyedHash = 0x0008;
constexpr uint16_t kAlgSymCipher = 0x0025;
constexpr uint16_t kAlgNull = 0x0010;
constexpr uint16_t kAlgRsaes = 0x0015;

// Cursor over big-endian bytes it does not own: the buffer must outlive the reader and the spans
// it hands out. pos_ never passes b_.size(), which keeps the unsigned subtraction in the length
// checks from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U16(uint16_t& v) {
    if (b_.size() - pos_ < 2) return false;
    v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = static_cast<uint32_t>(b_[pos_]) << 24 | static_cast<uint32_t>(b_[pos_ + 1]) << 16 |
        static_cast<uint32_t>(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // A TPM2B: a 16-bit size and that many bytes.
  bool Sized(std::span<const uint8_t>& out) {
    uint16_t n = 0;
    // When the body is short the two size bytes stay consumed, so callers stop at the first false.
    if (!U16(n) || b_.size() - pos_ < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

std::string algName(uint16_t alg) {
  switch (alg) {
    case kAlgEcc: return "ecc";
    case kAlgKeyedHash: return "keyedhash";
    case kAlgSymCipher: return "symcipher";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%04x", alg);
      return buf;
    }
  }
}

errors::Error malformed() { return errors::Error::New("malformed tpm public area"); }

// Lengths below 128 take one byte; longer ones start with 0x80 plus the number of length bytes.
// 266 is 0x010A and becomes 82 01 0A.
void derLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  std::vector<uint8_t> digits;
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

// A non-negative INTEGER from big-endian magnitude bytes.
void derUnsigned(std::vector<uint8_t>& out, std::span<const uint8_t> magnitude) {
  // DER wants the shortest form, so leading zeros go: 00 01 00 01 is written as 01 00 01. The last
  // byte stays even if it is zero.
  size_t skip = 0;
  while (skip + 1 < magnitude.size() && magnitude[skip] == 0) ++skip;
  auto m = magnitude.subspan(skip);
  // INTEGER is signed, so a set top bit would read as negative: 91 goes out as 00 91. Empty input
  // becomes a single 00.
  bool pad = m.empty() || (m[0] & 0x80) != 0;
  out.push_back(0x02);
  derLength(out, m.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  out.insert(out.end(), m.begin(), m.end());
}

}  // namespace

std::vector<uint8_t> ReadPublicCommand(uint32_t handle) {
  std::vector<uint8_t> cmd;
  put16(cmd, kStNoSessions);
  // The size counts the whole command, itself included: 2 + 4 + 4 + 4 bytes.
  put32(cmd, 14);
  put32(cmd, kCcReadPublic);
  put32(cmd, handle);
  return cmd;
}

errors::Result<RsaPublicKey> ParseReadPublicResponse(std::span<const uint8_t> response) {
  Reader r(response);
  uint16_t tag = 0;
  uint32_t size = 0, rc = 0;
  if (!r.U16(tag) || !r.U32(size) || !r.U32(rc)) return errors::Error::New("short tpm response");
  // Checked before the body, since an error answer ends after this ten-byte header.
  if (rc != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "tpm error 0x%x", rc);
    return errors::Error::New(buf);
  }
  std::span<const uint8_t> area;
  if (!r.Sized(area)) return malformed();
  Reader p(area);
  uint16_t type = 0, nameAlg = 0;
  uint32_t attributes = 0;
  std::span<const uint8_t> policy;
  if (!p.U16(type) || !p.U16(nameAlg) || !p.U32(attributes) || !p.Sized(policy)) return malformed();
  if (type != kAlgRsa) return errors::Error::New("unexpected tpm ek pk type " + algName(type));
  uint16_t symAlg = 0, keyBits = 0, mode = 0, scheme = 0, hashAlg = 0, modulusBits = 0;
  if (!p.U16(symAlg)) return malformed();
  // A null symmetric algorithm has no key size or mode after it; reading them anyway would shift
  // each later field.
  if (symAlg != kAlgNull && (!p.U16(keyBits) || !p.U16(mode))) return malformed();
  if (!p.U16(scheme)) return malformed();
  if (scheme != kAlgNull && scheme != kAlgRsaes && !p.U16(hashAlg)) return malformed();
  RsaPublicKey key;
  std::span<const uint8_t> modulus;
  if (!p.U16(modulusBits) || !p.U32(key.exponent) || !p.Sized(modulus)) return malformed();
  if (modulus.empty()) return malformed();
  if (key.exponent == 0) key.exponent = 65537;  // the TPM writes 0 for the default exponent
  // Copied, as the span points into the caller's response.
  key.modulus.assign(modulus.begin(), modulus.end());
  return key;
}

std::vector<uint8_t> MarshalPkcs1(const RsaPublicKey& key) {
  std::vector<uint8_t> body;
  derUnsigned(body, key.modulus);
  uint8_t e[4] = {static_cast<uint8_t>(key.exponent >> 24), static_cast<uint8_t>(key.exponent >> 16),
                  static_cast<uint8_t>(key.exponent >> 8), static_cast<uint8_t>(key.exponent)};
  derUnsigned(body, e);
  // The body comes first because the header needs its length: a 256-byte modulus with its top bit
  // set takes 261 bytes and exponent 65537 takes 5, giving 266.
  std::vector<uint8_t> out{0x30};
  derLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string EkHash(const RsaPublicKey& key) {
  auto der = MarshalPkcs1(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace deviceinfo::tpm
