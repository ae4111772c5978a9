/*
 * Exercises the command bytes, the parser and the key hash without a TPM. Hand-built answers go
 * either through ReadEkHash with a lambda as transport or straight into the parser, and hashes are
 * compared with those of OpenSSL's encoder. Failure cases reuse the same built answer with another
 * key type or a shortened length.
 */
#include "deviceinfo/tpm.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace deviceinfo::tpm {
namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// A ReadPublic answer shaped like a provisioned RSA 2048 endorsement key.
std::vector<uint8_t> rsaEkResponse(const std::vector<uint8_t>& modulus, uint32_t exponent, uint16_t type = 0x0001) {
  // Only the first field follows the type argument; the rest stays RSA-shaped, which is enough
  // because the parser rejects another type before reading further.
  std::vector<uint8_t> area;
  put16(area, type);
  put16(area, 0x000B);      // SHA-256 name
  put32(area, 0x000300B2);  // EK attributes
  put16(area, 32);
  area.insert(area.end(), 32, 0x83);  // auth policy
  put16(area, 0x0006);                // AES
  put16(area, 128);
  put16(area, 0x0043);  // CFB
  put16(area, 0x0010);  // no scheme
  put16(area, 2048);
  put32(area, exponent);
  put16(area, static_cast<uint16_t>(modulus.size()));
  area.insert(area.end(), modulus.begin(), modulus.end());
  std::vector<uint8_t> resp;
  put16(resp, 0x8001);
  // Holds the place of the total size, which is filled in once the answer is complete.
  put32(resp, 0);
  put32(resp, 0);
  put16(resp, static_cast<uint16_t>(area.size()));
  resp.insert(resp.end(), area.begin(), area.end());
  put16(resp, 0);  // name
  put16(resp, 0);  // qualified name
  uint32_t size = static_cast<uint32_t>(resp.size());
  resp[2] = static_cast<uint8_t>(size >> 24), resp[3] = static_cast<uint8_t>(size >> 16);
  resp[4] = static_cast<uint8_t>(size >> 8), resp[5] = static_cast<uint8_t>(size);
  return resp;
}

// OpenSSL's own PKCS #1 encoding of the same key, hashed: an independent
// reference for our DER writer.
std::string referenceHash(const std::vector<uint8_t>& modulus, uint32_t exponent) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder only refers to n and e until OSSL_PARAM_BLD_to_param runs, so neither may be freed
  // before that.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  // Starting from null makes i2d_PublicKey allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_PublicKey(pkey, &der);  // RSAPublicKey for RSA keys
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  std::string hex;
  for (unsigned char b : digest) {
    char buf[3];
    snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return hex;
}

TEST(Tpm, ReadPublicCommandBytes) {
  EXPECT_EQ(ReadPublicCommand(kEkRsaHandle),
            (std::vector<uint8_t>{0x80, 0x01, 0, 0, 0, 14, 0, 0, 0x01, 0x73, 0x81, 0x01, 0x00, 0x01}));
}

TEST(Tpm, EkHashMatchesOpenSslEncoding) {
  std::vector<uint8_t> modulus(256);
  // The first byte is 0x91, so the encoder has to put a zero byte before the modulus.
  for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<uint8_t>(i * 7 + 0x91);  // top bit set
  // Makes the modulus odd, as a product of odd primes is: the last byte goes from 0x8A to 0x8B.
  modulus.back() |= 1;
  std::string seen;
  auto hash = ReadEkHash([&](std::vector<uint8_t> cmd) -> errors::Result<std::vector<uint8_t>> {
    // The string serves as a plain byte container; only its length is checked later.
    seen.assign(cmd.begin(), cmd.end());
    return rsaEkResponse(modulus, 0);
  });
  ASSERT_TRUE(hash.ok()) << hash.error().Message();
  EXPECT_EQ(hash.value().size(), 64u);
  EXPECT_EQ(hash.value(), referenceHash(modulus, 65537));  // exponent 0 stands for 65537
  EXPECT_EQ(seen.size(), 14u);

  // A non-zero exponent must pass through unchanged, and 3 also shrinks to a one-byte INTEGER.
  auto key = ParseReadPublicResponse(rsaEkResponse(modulus, 3));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(EkHash(key.value()), referenceHash(modulus, 3));
}

TEST(Tpm, RejectsOtherKeysErrorsAndShortAnswers) {
  std::vector<uint8_t> modulus(256, 0x42);
  auto ecc = ParseReadPublicResponse(rsaEkResponse(modulus, 0, 0x0023));
  ASSERT_FALSE(ecc.ok());
  EXPECT_EQ(ecc.error().Message(), "unexpected tpm ek pk type ecc");

  // TPM_RC_HANDLE for the first handle: no key provisioned there.
  std::vector<uint8_t> rc{0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x8b};
  auto missing = ParseReadPublicResponse(rc);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "tpm error 0x18b");

  auto full = rsaEkResponse(modulus, 0);
  // 0 and 5 end inside the header, 12 right after the area's size, and 40 within the area. The
  // answer ends with two empty names of two bytes each, so dropping 10 bytes cuts 6 from the area;
  // dropping only 4 would still parse.
  for (size_t cut : {0ul, 5ul, 12ul, 40ul, full.size() - 10}) {
    auto r = ParseReadPublicResponse(std::span(full).first(cut));
    EXPECT_FALSE(r.ok()) << cut;
  }
  // The transport's error must come back before any parsing is tried.
  auto transportFails = ReadEkHash([](std::vector<uint8_t>) -> errors::Result<std::vector<uint8_t>> {
    return errors::Error::New("no tpm");
  });
  EXPECT_FALSE(transportFails.ok());
}

}  // namespace
}  // namespace deviceinfo::tpm
