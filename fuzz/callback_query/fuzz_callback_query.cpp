#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto q = clients::ParseQuery(in);
  auto code = clients::QueryFirst(q, "code");
  // Whatever decodes must encode back to something that decodes the same.
  for (const auto& [k, v] : q) {
    auto back = clients::FormUnescape(clients::FormEscape(v));
    if (!back || *back != v) __builtin_trap();
  }
  (void)code;
  return 0;
}
