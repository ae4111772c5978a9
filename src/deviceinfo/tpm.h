// Reading the TPM's endorsement key: the TPM 2.0 command and the parser of
// its answer, shared by both platforms (each only moves the bytes: a TPM
// device file here, the TPM Base Services on Windows).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/errors/errors.h"

namespace deviceinfo::tpm {

// The persistent handle where the RSA endorsement key is provisioned.
inline constexpr uint32_t kEkRsaHandle = 0x81010001;

// TPM2_ReadPublic for one object handle.
std::vector<uint8_t> ReadPublicCommand(uint32_t handle);

struct RsaPublicKey {
  std::vector<uint8_t> modulus;  // big-endian
  uint32_t exponent = 0;
};

// Parses the answer to ReadPublicCommand. An answer with a non-zero response
// code fails with its code; a key of another kind than RSA fails with
// "unexpected tpm ek pk type <kind>".
errors::Result<RsaPublicKey> ParseReadPublicResponse(std::span<const uint8_t> response);

// The key as a PKCS #1 RSAPublicKey in DER.
std::vector<uint8_t> MarshalPkcs1(const RsaPublicKey& key);

// SHA-256 of the PKCS #1 encoding as 64 lower-case hexadecimal digits.
std::string EkHash(const RsaPublicKey& key);

// The whole exchange over a transport that sends one command and returns
// the answer.
template <class Transport>
errors::Result<std::string> ReadEkHash(Transport&& transmit) {
  errors::Result<std::vector<uint8_t>> answer = transmit(ReadPublicCommand(kEkRsaHandle));
  if (!answer.ok()) return answer.error();
  auto key = ParseReadPublicResponse(answer.value());
  if (!key.ok()) return key.error();
  return EkHash(key.value());
}

}  // namespace deviceinfo::tpm
