// gRPC-web request input as a page could send it: a binary or base64 body
// cut at arbitrary read boundaries, or the messages of the WebSocket
// transport (metadata lines, data pieces, the end marker).
//
// Input: byte 0 picks the form (0 binary, 1 text, 2 WebSocket), byte 1 the
// chunk size; for WebSocket the rest is a list of 1-byte-length messages.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dashboards/grpcweb.h"

namespace {

using namespace dashboards::grpcweb;

void check(bool ok) {
  if (!ok) std::abort();
}

void body(Format format, std::string_view in, size_t step) {
  RequestDecoder dec(format, 1 << 16);
  bool failed = false;
  for (size_t i = 0; i < in.size() && !failed; i += step) failed = dec.Feed(in.substr(i, step)).has_value();
  if (!failed) failed = dec.Finish().has_value();
  if (failed || format != Format::Binary) return;
  // A body that decodes is exactly its messages framed again.
  std::string again;
  for (const auto& m : dec.Messages()) again += EncodeMessage(m);
  check(again == in);
}

void websocket(std::string_view in) {
  WsRequestReader r(1 << 16);
  while (!in.empty()) {
    size_t n = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    std::string_view msg = in.substr(0, n);
    in.remove_prefix(msg.size());
    r.Feed(msg);
  }
  if (r.Current() == WsRequestReader::State::NeedMore) return;
  // Metadata we parsed survives our own header frame unchanged.
  auto again = ParseMetadataLines(EncodeHeaderFrame(r.Metadata()).substr(5));
  check(again && *again == r.Metadata());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t step = data[1] == 0 ? 1 : data[1];
  switch (data[0] % 3) {
    case 0:
      body(Format::Binary, in, step);
      break;
    case 1:
      body(Format::Text, in, step);
      break;
    default:
      websocket(in);
      break;
  }
  // The trailer frame parses back whatever the message holds: no text can
  // add or break a field.
  auto md = ParseMetadataLines(EncodeTrailers(rpc::Status{rpc::Code::Unknown, std::string(in)}, {}).substr(5));
  check(md && md->size() <= 2 && rpc::MetadataGet(*md, "grpc-status") == "2");
  return 0;
}
