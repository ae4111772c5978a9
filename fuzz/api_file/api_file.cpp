// The API file as a later tool (and the client's own clean-up) reads it: any
// text, since another program of the user may have written the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apikeys/api_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto info = apikeys::DecodeApiInfo(in);
  if (!info.ok()) return 0;
  // What decodes, encodes to a text that decodes to the same values.
  auto again = apikeys::DecodeApiInfo(apikeys::EncodeApiInfo(*info));
  if (!again.ok() || again->port != info->port || again->secret != info->secret || again->pid != info->pid) {
    std::abort();
  }
  return 0;
}
