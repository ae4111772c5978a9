/*
 * Runs the framing functions and the two incremental readers on bytes whose meaning is known.
 * Valid bodies come from EncodeMessage, are cut into pieces and must decode to the payloads that
 * went in, wherever the cuts fall. Broken input is written out by hand and paired with the status
 * code or state it must end in. A RequestDecoder gets its chunks through Feed and then one Finish,
 * while WsRequestReader has no such call and learns of the end from a message of its own.
 */
#include "dashboards/grpcweb.h"

#include <gtest/gtest.h>

#include <string>

namespace dashboards::grpcweb {
namespace {

std::string frame(std::string_view payload) { return EncodeMessage(payload); }

// The part after "+" picks the codec, and a known prefix is not enough: "application/grpc-webx"
// must not pass as gRPC-web.
TEST(GrpcWebFraming, ContentTypes) {
  struct Case {
    const char* ct;
    ContentKind kind;
  } cases[] = {
      {"application/grpc-web", ContentKind::Binary},
      {"application/grpc-web+proto", ContentKind::Binary},
      {"Application/GRPC-Web+Proto; charset=utf-8", ContentKind::Binary},
      {"application/grpc-web-text", ContentKind::Text},
      {"application/grpc-web-text+proto", ContentKind::Text},
      {"application/grpc-web+json", ContentKind::UnsupportedCodec},
      {"application/grpc-web-text+thrift", ContentKind::UnsupportedCodec},
      {"application/grpc", ContentKind::NotGrpcWeb},
      {"application/grpc-webx", ContentKind::NotGrpcWeb},
      {"text/html", ContentKind::NotGrpcWeb},
      {"", ContentKind::NotGrpcWeb},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyContentType(c.ct), c.kind) << c.ct;
}

// The frames take 10, 5 and 305 bytes. Steps of 1 and 2 cut inside the 5-byte headers, 5 cuts
// exactly between the first header and its payload, and 7 ends its second chunk one byte short of
// the empty frame's header.
TEST(GrpcWebFraming, BinaryBodyInAnyChunking) {
  std::string body = frame("hello") + frame("") + frame(std::string(300, 'x'));
  // The casts give the list one element type, that of body.size(); with mixed types it would not
  // compile.
  for (size_t step : {size_t(1), size_t(2), size_t(5), size_t(7), body.size()}) {
    RequestDecoder dec(Format::Binary, 1024);
    for (size_t i = 0; i < body.size(); i += step) ASSERT_FALSE(dec.Feed(body.substr(i, step))) << step;
    ASSERT_FALSE(dec.Finish());
    ASSERT_EQ(dec.Messages().size(), 3u);
    EXPECT_EQ(dec.Messages()[0], "hello");
    EXPECT_EQ(dec.Messages()[1], "");
    EXPECT_EQ(dec.Messages()[2], std::string(300, 'x'));
  }
}

TEST(GrpcWebFraming, TextBodiesAsOneOrSeveralPaddedRuns) {
  // The frames are 7 and 11 bytes, so encoded separately they end in "==" and "=", which puts
  // padding in the middle of the body. Joined they are 18 bytes and need no padding.
  std::string a = frame("hi"), b = frame("there!");
  // One run, and two runs each with its own padding, in small pieces.
  for (std::string body : {Base64Encode(a + b), Base64Encode(a) + Base64Encode(b)}) {
    RequestDecoder dec(Format::Text, 1024);
    // Pieces of 3 characters split the 4-character base64 groups, so the decoder has to carry a
    // partial group over to the next Feed.
    for (size_t i = 0; i < body.size(); i += 3) ASSERT_FALSE(dec.Feed(body.substr(i, 3)));
    ASSERT_FALSE(dec.Finish());
    ASSERT_EQ(dec.Messages().size(), 2u) << body;
    EXPECT_EQ(dec.Messages()[0], "hi");
    EXPECT_EQ(dec.Messages()[1], "there!");
  }
}

TEST(GrpcWebFraming, MalformedBodiesFailWithTheirStatus) {
  struct Case {
    Format format;
    // The explicit lengths keep the zero bytes, at which a plain literal would end. "ab" is a
    // separate literal because its letters are hex digits and would be read as part of the "\x05"
    // escape.
    std::string body;
    rpc::Code code;
  } cases[] = {
      {Format::Binary, std::string("\x01\0\0\0\x01", 5) + "x", rpc::Code::Unimplemented},  // compressed
      {Format::Binary, std::string("\x07\0\0\0\0", 5), rpc::Code::Internal},               // unknown flag
      {Format::Binary, std::string("\0\0\0\x10\0", 5), rpc::Code::ResourceExhausted},      // 4096 > limit
      {Format::Binary, std::string("\0\0\0\0\x05", 5) + "ab", rpc::Code::Internal},        // cut off
      {Format::Binary, std::string("\0\0", 2), rpc::Code::Internal},                       // cut header
      {Format::Text, "AAAA*AAA", rpc::Code::Internal},                                      // not base64
      {Format::Text, "AAAAA", rpc::Code::Internal},                                         // cut group
      {Format::Text, "A=AA", rpc::Code::Internal},                                          // padding inside
  };
  for (const auto& c : cases) {
    // The body that declares 4096 bytes carries no payload, so its expected code shows that the
    // limit is applied to the declared length and not to received data.
    RequestDecoder dec(c.format, 1024);
    auto st = dec.Feed(c.body);
    // A cut-off body shows only once the input ends, so Finish is asked when Feed found nothing
    // wrong.
    if (!st) st = dec.Finish();
    ASSERT_TRUE(st) << c.body;
    EXPECT_EQ(st->code, c.code) << c.body;
  }
}

TEST(GrpcWebFraming, TrailersCarryStatusPercentEncodedAndNoForgedFields) {
  // The line break inside the first value must become two spaces, or "evil: 1" would start a field
  // of its own. The caller's grpc-status is dropped in favour of the real one, and the "-bin"
  // value 01 02 travels as base64, "AQI=".
  std::string t = EncodeTrailers(rpc::Status{rpc::Code::FailedPrecondition, "VPN切换中，请稍后再试"},
                                 {{"X-Extra", "a\r\nevil: 1"}, {"grpc-status", "0"}, {"id-bin", "\x01\x02"}});
  ASSERT_EQ(uint8_t(t[0]), 0x80);
  // Each byte goes through uint8_t first, since a negative char would spread its sign over the
  // higher bits.
  uint32_t len = (uint32_t(uint8_t(t[1])) << 24) | (uint32_t(uint8_t(t[2])) << 16) | (uint32_t(uint8_t(t[3])) << 8) |
                 uint8_t(t[4]);
  std::string block = t.substr(5);
  ASSERT_EQ(len, block.size());
  EXPECT_EQ(block, "grpc-status: 9\r\ngrpc-message: " + rpc::EncodeGrpcMessage("VPN切换中，请稍后再试") +
                       "\r\nx-extra: a  evil: 1\r\nid-bin: AQI=\r\n");
  auto md = ParseMetadataLines(block);
  ASSERT_TRUE(md);
  EXPECT_EQ(rpc::DecodeGrpcMessage(*rpc::MetadataGet(*md, "grpc-message")), "VPN切换中，请稍后再试");
  // OK without a message has no grpc-message field.
  EXPECT_EQ(EncodeTrailers(rpc::Status{}, {}).substr(5), "grpc-status: 0\r\n");
}

TEST(GrpcWebFraming, WebSocketCallNeedsHeadersOneMessageAndTheEnd) {
  std::string req = frame("payload");
  {
    WsRequestReader r(1024);
    EXPECT_EQ(r.Feed("X-Grpc-Web: 1\r\ncontent-type: application/grpc-web+proto\r\n"),
              WsRequestReader::State::NeedMore);
    // The type byte is built by count because "\0" as a C string is empty. The cut after 3 bytes
    // falls inside the frame's length field.
    EXPECT_EQ(r.Feed(std::string(1, '\0') + req.substr(0, 3)), WsRequestReader::State::NeedMore);
    EXPECT_EQ(r.Feed(std::string(1, '\0') + req.substr(3)), WsRequestReader::State::NeedMore);
    EXPECT_EQ(r.Feed("\x01"), WsRequestReader::State::Ready);
    EXPECT_EQ(r.Request(), "payload");
    EXPECT_EQ(rpc::MetadataGet(r.Metadata(), "x-grpc-web"), "1");
    // Anything later is not the call's.
    EXPECT_EQ(r.Feed("garbage"), WsRequestReader::State::Ready);
  }
  struct Case {
    const char* name;
    // The first message is taken as metadata, so cases about later messages begin with an empty
    // one.
    std::vector<std::string> msgs;
  } failing[] = {
      {"bad header line", {"no colon here\r\n"}},
      {"unknown type", {"", "\x02"}},
      {"empty message", {"", ""}},
      {"finish without message", {"", "\x01"}},
      {"two messages", {"", std::string(1, '\0') + req + req}},
      {"finish inside a message", {"", std::string(1, '\0') + req.substr(0, 4), "\x01"}},
  };
  for (const auto& c : failing) {
    WsRequestReader r(1024);
    WsRequestReader::State st = WsRequestReader::State::NeedMore;
    // Only the last state is compared, which works for an early failure too because Failed is
    // final.
    for (const auto& m : c.msgs) st = r.Feed(m);
    EXPECT_EQ(st, WsRequestReader::State::Failed) << c.name;
  }
}

}  // namespace
}  // namespace dashboards::grpcweb
