/*
 * Splits a gRPC-web response body into message payloads and a final status, from chunks cut at any
 * point. Feed holds an unfinished frame in pending_ until more bytes come, queues whole messages
 * for TakeMessages and reads the trailer frame through StatusFromFields. The first error stays in
 * failed_ and is returned by each later Feed.
 */
#include "ctl/response_frames.h"

#include <charconv>

#include "dashboards/grpcweb.h"

namespace ctl {

errors::Error ResponseFrames::Feed(std::string_view chunk) {
  if (failed_) return failed_;
  pending_.append(chunk);
  size_t at = 0;
  while (pending_.size() - at >= 5) {
    auto flags = static_cast<unsigned char>(pending_[at]);
    size_t len = 0;
    for (size_t i = 1; i < 5; ++i) len = (len << 8) | static_cast<unsigned char>(pending_[at + i]);
    if (trailer_) {
      failed_ = errors::Error::New("grpc-web: data after the trailers");
    } else if (flags != 0x00 && flags != 0x80) {
      failed_ = errors::Error::New("grpc-web: unsupported frame flags " + std::to_string(flags));
    } else if (len > max_) {
      failed_ = errors::Error::New("grpc-web: frame of " + std::to_string(len) + " bytes is too large");
    }
    if (failed_) return failed_;
    if (pending_.size() - at - 5 < len) break;
    std::string payload = pending_.substr(at + 5, len);
    at += 5 + len;
    if (flags == 0x00) {
      messages_.push_back(std::move(payload));
      continue;
    }
    auto fields = dashboards::grpcweb::ParseMetadataLines(payload);
    auto status = fields ? StatusFromFields(*fields) : std::nullopt;
    if (!status) {
      failed_ = errors::Error::New("grpc-web: malformed trailers");
      return failed_;
    }
    trailer_ = std::move(status);
  }
  pending_.erase(0, at);
  // Catches one to four bytes after the trailer, too few for the loop to look at.
  if (trailer_ && !pending_.empty()) {
    failed_ = errors::Error::New("grpc-web: data after the trailers");
    return failed_;
  }
  return {};
}

std::vector<std::string> ResponseFrames::TakeMessages() {
  std::vector<std::string> out;
  out.swap(messages_);
  return out;
}

std::optional<rpc::Status> StatusFromFields(const rpc::Metadata& fields) {
  auto code = rpc::MetadataGet(fields, "grpc-status");
  if (!code) return std::nullopt;
  int value = -1;
  auto [end, ec] = std::from_chars(code->data(), code->data() + code->size(), value);
  // The end check refuses trailing text such as "0x", and the range is that of gRPC's status
  // codes.
  if (ec != std::errc() || end != code->data() + code->size() || value < 0 || value > 16) return std::nullopt;
  rpc::Status st;
  st.code = static_cast<rpc::Code>(value);
  if (auto msg = rpc::MetadataGet(fields, "grpc-message")) st.message = rpc::DecodeGrpcMessage(*msg);
  return st;
}

}  // namespace ctl
