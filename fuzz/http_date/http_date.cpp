// A Date header as a controller (or whatever answers at its address) could
// send it to `varnell doctor`.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/httpdates/httpdates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = httpdates::Parse(in);
  if (!t) return 0;
  // What is read back writes the same instant, and reads as it again.
  auto again = httpdates::Parse(httpdates::Format(*t));
  if (again != t) std::abort();
  return 0;
}
