// A gRPC-web answer as a running client (or whatever listens on its port)
// could send it to the command line, cut at arbitrary read boundaries.
//
// Input: byte 0 the chunk size, the rest the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ctl/response_frames.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = data[0] ? data[0] : 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  ctl::ResponseFrames one(1 << 16), split(1 << 16);
  bool oneFailed = static_cast<bool>(one.Feed(in));
  bool splitFailed = false;
  std::string a, b;
  for (auto& m : one.TakeMessages()) a += m + '\0';
  for (size_t i = 0; i < in.size() && !splitFailed; i += step) {
    splitFailed = static_cast<bool>(split.Feed(in.substr(i, step)));
    for (auto& m : split.TakeMessages()) b += m + '\0';
  }
  // The cut never changes the outcome.
  check(oneFailed == splitFailed);
  if (!oneFailed) {
    check(a == b);
    check(one.Trailer().has_value() == split.Trailer().has_value());
    check(one.Partial() == split.Partial());
  }
  return 0;
}
