// The client side of gRPC-web framing without I/O: a response body (binary
// format) split into message payloads and the trailer frame's status.
//   message frame  00 <len:4 BE> <payload>
//   trailer frame  80 <len:4 BE> "grpc-status: 0\r\ngrpc-message: ...\r\n"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/metadata.h"
#include "rpc/status.h"
#include "utils/errors/errors.h"

namespace ctl {

class ResponseFrames {
 public:
  explicit ResponseFrames(size_t maxMessage) : max_(maxMessage) {}
  // Feed body bytes as they come. Fails, and stays failed, on a compressed
  // or oversized frame, on a malformed trailer and on data after the trailer.
  errors::Error Feed(std::string_view chunk);
  // The complete message payloads since the last call.
  std::vector<std::string> TakeMessages();
  // The trailer frame's status, once it has come.
  const std::optional<rpc::Status>& Trailer() const { return trailer_; }
  // Bytes of a frame not yet complete (at the end of the body: a cut frame).
  bool Partial() const { return !pending_.empty(); }

 private:
  size_t max_;
  errors::Error failed_;
  std::string pending_;
  std::vector<std::string> messages_;
  std::optional<rpc::Status> trailer_;
};

// The status that header or trailer fields carry (grpc-status, with
// grpc-message percent-decoded); nullopt without a valid grpc-status.
std::optional<rpc::Status> StatusFromFields(const rpc::Metadata& fields);

}  // namespace ctl
