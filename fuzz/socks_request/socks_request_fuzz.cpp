// Drives the greeting and request engines the way the step reader does: feed
// the bytes each step asks for, never past the 256-byte buffer.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnel/vyrsocks/vyrsocks.h"

namespace {

template <class T>
size_t drive(vyrsocks::Step<T> (*engine)(std::span<const uint8_t>), std::span<const uint8_t> in) {
  size_t have = 0;
  for (;;) {
    auto r = engine(in.first(have));
    if (std::holds_alternative<T>(r) || std::holds_alternative<errors::Error>(r)) return have;
    auto need = std::get<vyrsocks::Need>(r);
    assert(need.total > have && "an engine must ask for more than it has");
    if (need.total > vyrsocks::kStepBufferSize || need.total > in.size()) return have;
    have = need.total;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t used = drive(&vyrsocks::ParseGreeting, in);
  auto rest = in.subspan(used);
  size_t req_len = drive(&vyrsocks::ParseRequestBytes, rest);
  auto r = vyrsocks::ParseRequestBytes(rest.first(req_len));
  if (auto* req = std::get_if<vyrsocks::ConnectRequest>(&r)) {
    assert(req->ConnectType == "connect" || req->ConnectType == "bind" || req->ConnectType == "udp");
    assert(req_len <= vyrsocks::kStepBufferSize);
  }
  return 0;
}
