// gRPC-web framing without I/O: which requests are gRPC-web, the request
// body (binary or base64 text) split into messages, the response frames
// (messages, the header frame and the trailer frame carrying the status), and
// the client messages of the "grpc-websockets" WebSocket transport.
//
// Wire shapes:
//   message frame  00 <len:4 BE> <payload>
//   header/trailer 80 <len:4 BE> "key: value\r\n"...
//   text bodies    base64 of the binary bytes; a request may be several
//                  padded base64 runs one after the other
//   WebSocket      first client message: the request metadata as
//                  "key: value\r\n" lines; then 00 + request bytes (any
//                  chunking of the framed request) per message, and a lone
//                  01 when the client has finished sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/metadata.h"
#include "rpc/status.h"

namespace dashboards::grpcweb {

enum class Format { Binary, Text };

enum class ContentKind {
  NotGrpcWeb,
  Binary,            // application/grpc-web, application/grpc-web+proto
  Text,              // application/grpc-web-text, application/grpc-web-text+proto
  UnsupportedCodec,  // application/grpc-web+json and other message codecs
};

// Parameters (";charset=...") and letter case are ignored.
ContentKind ClassifyContentType(std::string_view content_type);
// The response's content type for a request of this format.
std::string ResponseContentType(Format format);

// Base64 with padding, standard alphabet.
std::string Base64Encode(std::string_view in);

// Splits a request body into message payloads. Feed chunks as they come.
class RequestDecoder {
 public:
  RequestDecoder(Format format, size_t max_message) : format_(format), max_(max_message) {}
  // Fails (and stays failed) on a malformed body; the status is what the
  // call answers.
  std::optional<rpc::Status> Feed(std::string_view chunk);
  // After the last chunk: fails when a message or a base64 group is cut off.
  std::optional<rpc::Status> Finish();
  // Complete message payloads so far.
  std::vector<std::string>& Messages() { return messages_; }

 private:
  std::optional<rpc::Status> feedBinary(std::string_view bytes);

  Format format_;
  size_t max_;
  std::optional<rpc::Status> failed_;
  std::string pending_;      // binary bytes of a message not yet complete
  std::string text_group_;   // base64 characters of a group not yet complete
  std::vector<std::string> messages_;
};

// A message frame.
std::string EncodeMessage(std::string_view payload);
// A header frame (0x80) with the given fields.
std::string EncodeHeaderFrame(const rpc::Metadata& fields);
// The trailer frame: grpc-status, grpc-message (percent-encoded, only when
// not empty), then the call's trailing metadata.
std::string EncodeTrailers(const rpc::Status& status, const rpc::Metadata& trailers);

// Request metadata from "key: value" lines (CRLF or LF). Keys are lower-cased
// and values trimmed; nullopt for a line without a colon or with an empty or
// invalid key.
std::optional<rpc::Metadata> ParseMetadataLines(std::string_view text);

// The client side of one WebSocket call, fed one WebSocket message at a time.
class WsRequestReader {
 public:
  enum class State { NeedMore, Ready, Failed };
  explicit WsRequestReader(size_t max_message) : body_(Format::Binary, max_message) {}
  // Once Ready or Failed, further messages change nothing (Ready stays Ready:
  // the call runs; later data is not the call's).
  State Feed(std::string_view message);
  State Current() const { return state_; }
  // Once the first message (the call's metadata) has been taken.
  bool HaveHeaders() const { return have_headers_; }
  const rpc::Metadata& Metadata() const { return md_; }
  // When Ready: the one request message.
  const std::string& Request() const { return request_; }
  // When Failed: the status the call answers.
  const rpc::Status& Failure() const { return failure_; }

 private:
  State fail(rpc::Code code, std::string message);

  State state_ = State::NeedMore;
  bool have_headers_ = false;
  rpc::Metadata md_;
  RequestDecoder body_;
  std::string request_;
  rpc::Status failure_;
};

}  // namespace dashboards::grpcweb
