#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sandbox/controller/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // signing_key_file paths are resolved under a folder that does not exist,
  // so the fuzzer reads no real file.
  auto cfg = sandbox::controller::ParseConfig(text, "/nonexistent-fuzz-dir/controller.conf");
  if (cfg.ok()) {
    for (const auto& d : cfg->destinations) {
      for (int32_t i : d.gateways) {
        if (i < 0 || static_cast<size_t>(i) >= cfg->gateways.size()) __builtin_trap();
      }
    }
  }
  return 0;
}
