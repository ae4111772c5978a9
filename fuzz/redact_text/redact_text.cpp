// Text for the diagnostics bundle as a log file or a document may hold it:
// log records, JSON quoted inside JSON, headers, URLs.
//
// Input: byte 0 is the length (modulo 32) of a secret that follows; the
// rest is the text. Checked: a secret made of characters that the
// redaction never writes is gone from the result, and without a secret a
// JSON text stays JSON.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dashboards/redact.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n = std::min<size_t>(data[0] % 32, size - 1);
  std::string secret(reinterpret_cast<const char*>(data) + 1, n);
  std::string_view text(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  std::string out = dashboards::Redact(text, {secret});
  if (secret.size() >= 3 && secret.find_first_of("[]redact\"\\") == std::string::npos) {
    check(out.find(secret) == std::string::npos);
  }
  if (secret.empty() && nlohmann::json::accept(text)) check(nlohmann::json::accept(out));
  return 0;
}
