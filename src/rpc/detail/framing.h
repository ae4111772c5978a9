// gRPC message framing (a 1-byte compressed flag, a 4-byte big-endian length,
// the message) and the base64 of binary metadata. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rpc::detail {

constexpr size_t kFrameHeader = 5;

void AppendFrame(std::string& out, bool compressed, std::string_view payload);

// Splits a byte stream into messages. Feed bytes in any chunking; Next()
// yields complete messages. A declared length above the limit or a flag
// byte other than 0/1 is a framing error that ends the call.
class Deframer {
 public:
  enum class Result { Ok, TooLarge, BadFlag };
  struct Message {
    bool compressed = false;
    std::string payload;
  };

  explicit Deframer(size_t limit) : limit_(limit) {}
  // Consumes data; complete messages are appended to out.
  template <class Out>
  Result Feed(const uint8_t* data, size_t n, Out& out);
  // Bytes of a message begun but not complete.
  size_t Pending() const { return hdr_len_ + cur_.payload.size(); }
  size_t DeclaredLength() const { return want_; }

 private:
  size_t limit_;
  uint8_t hdr_[kFrameHeader] = {};
  size_t hdr_len_ = 0;
  bool in_body_ = false;
  size_t want_ = 0;
  Message cur_;
};

template <class Out>
Deframer::Result Deframer::Feed(const uint8_t* data, size_t n, Out& out) {
  while (n > 0) {
    if (!in_body_) {
      size_t take = std::min(n, kFrameHeader - hdr_len_);
      for (size_t i = 0; i < take; ++i) hdr_[hdr_len_ + i] = data[i];
      hdr_len_ += take;
      data += take;
      n -= take;
      if (hdr_len_ < kFrameHeader) return Result::Ok;
      if (hdr_[0] > 1) return Result::BadFlag;
      want_ = (size_t(hdr_[1]) << 24) | (size_t(hdr_[2]) << 16) | (size_t(hdr_[3]) << 8) | size_t(hdr_[4]);
      if (want_ > limit_) return Result::TooLarge;
      cur_.compressed = hdr_[0] == 1;
      cur_.payload.clear();
      cur_.payload.reserve(want_);
      in_body_ = true;
    }
    size_t take = std::min(n, want_ - cur_.payload.size());
    cur_.payload.append(reinterpret_cast<const char*>(data), take);
    data += take;
    n -= take;
    if (cur_.payload.size() == want_) {
      out.push_back(std::move(cur_));
      cur_ = Message{};
      in_body_ = false;
      hdr_len_ = 0;
    }
  }
  return Result::Ok;
}

// Standard alphabet without padding (padding accepted when decoding).
std::string Base64Encode(std::string_view in);
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace rpc::detail
