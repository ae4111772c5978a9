/*
 * Turns payloads into length-prefixed frames and cuts an arriving byte stream back into payloads.
 * Feed appends bytes and Next moves off_ past one frame at a time, so callers repeat Next until it
 * returns nothing.
 */
#include "plugin/client/frames.h"

namespace plugin::client {

errors::Result<std::string> EncodeFrame(std::string_view payload) {
  if (payload.size() > kMaxPayload)
    return errors::Error::New("payload of " + std::to_string(payload.size()) +
                              " bytes exceeds the frame limit of " + std::to_string(kMaxPayload));
  std::string frame;
  frame.reserve(payload.size() + 2);
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size() & 0xff));
  frame.append(payload);
  return frame;
}

void FrameDecoder::Feed(std::string_view bytes) {
  // Consumed bytes are removed here rather than in Next, which avoids shifting the buffer for
  // every small frame.
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > kMaxPayload) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> FrameDecoder::Next() {
  if (Pending() < 2) return std::nullopt;
  // The unsigned casts stop bytes from 0x80 up being sign-extended; bytes 01 02 give 258.
  size_t len = static_cast<size_t>(static_cast<unsigned char>(buf_[off_])) << 8 |
               static_cast<unsigned char>(buf_[off_ + 1]);
  if (Pending() < 2 + len) return std::nullopt;
  std::string payload = buf_.substr(off_ + 2, len);
  off_ += 2 + len;
  return payload;
}

}  // namespace plugin::client
