/*
 * The first input byte picks the target: 0 hands the rest to the TPM ReadPublic parser, where a
 * key that parses must hash to 64 bytes of text; other values feed the rest to three text helpers.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "deviceinfo/rules.h"
#include "deviceinfo/tpm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] == 0) {
    auto key = deviceinfo::tpm::ParseReadPublicResponse(rest);
    if (key.ok()) {
      auto hash = deviceinfo::tpm::EkHash(key.value());
      if (hash.size() != 64) __builtin_trap();
    }
  } else {
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    (void)deviceinfo::OsReleaseValue(text, "PRETTY_NAME");
    (void)deviceinfo::FormatMac(text);
    (void)deviceinfo::MachineIdAsUuid(text);
  }
  return 0;
}
