// The plugin frame format, without I/O: a 2-byte big-endian length, then
// exactly that many payload bytes. Payloads run from 0 to 65535 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace plugin::client {

inline constexpr size_t kMaxPayload = 65535;

// The frame for `payload`; refused (never framed with a wrong length) when
// the payload is longer than kMaxPayload.
errors::Result<std::string> EncodeFrame(std::string_view payload);

// Splits a byte stream into payloads.
class FrameDecoder {
 public:
  void Feed(std::string_view bytes);
  // The next whole payload, if one has arrived.
  std::optional<std::string> Next();
  // Bytes held that do not make a whole frame yet (a frame has started).
  size_t Pending() const { return buf_.size() - off_; }

 private:
  std::string buf_;
  size_t off_ = 0;
};

}  // namespace plugin::client
