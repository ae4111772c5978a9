// The bridge over real sockets: Beast clients for HTTP/1.1 and WebSocket
// against the Echo service behind the bridge and the HTTP server.
#include "dashboards/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "dashboards/grpcweb.h"
#include "muxes/mux.h"
#include "rpc/rpc_test_util.h"

namespace dashboards {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using grpcweb::Format;

// The frames of a gRPC-web response body.
struct Reply {
  // Payloads of the frames whose flag byte has the top bit clear, in arrival order and without
  // their five-byte prefix.
  std::vector<std::string> messages;
  std::vector<std::string> headerFrames;  // 0x80 frames, in order
  // The last 0x80 frame holds the trailers. Over WebSocket the headers arrive as such a frame too,
  // so taking the first would read the wrong one. A body without any gives empty metadata.
  rpc::Metadata trailers() const {
    return headerFrames.empty() ? rpc::Metadata() : *grpcweb::ParseMetadataLines(headerFrames.back());
  }
  // "none" stands for a reply without a grpc-status, so a missing status cannot pass for "0" in a
  // comparison.
  std::string status() const { return rpc::MetadataGet(trailers(), "grpc-status").value_or("none"); }
  // The message travels percent-encoded, so it is decoded here and tests compare plain text.
  std::string message() const {
    return rpc::DecodeGrpcMessage(rpc::MetadataGet(trailers(), "grpc-message").value_or(""));
  }
};

// Cuts a body into its frames: one flag byte, four length bytes with the highest first, then the
// payload. The bytes 00 00 00 00 02 68 69 give length 2 and the message "hi", and move the view on
// by 7. The loop stops when fewer than the five prefix bytes are left, so `body` must hold whole
// frames.
void splitFrames(std::string_view body, Reply& out) {
  while (body.size() >= 5) {
    // Each byte goes through uint8_t first because char may be signed: 0x80 would otherwise widen
    // to a negative number and spill ones into the higher length bytes.
    uint32_t len = (uint32_t(uint8_t(body[1])) << 24) | (uint32_t(uint8_t(body[2])) << 16) |
                   (uint32_t(uint8_t(body[3])) << 8) | uint8_t(body[4]);
    std::string payload(body.substr(5, len));
    (uint8_t(body[0]) & 0x80 ? out.headerFrames : out.messages).push_back(payload);
    body.remove_prefix(5 + len);
  }
}

// Returns the serialized request without a frame; the senders add that with EncodeMessage. `count`
// is the number of messages a stream sends back, and a nonzero `fail_code` becomes the status of
// the call. A stream with count 0 and a delay stays open until its client leaves, which the
// cancellation tests rely on.
std::string echoReq(const std::string& text, int count = 0, int fail_code = 0, std::string fail_message = "",
                    int delay_ms = 0) {
  rpctest::EchoReq r;
  r.set_text(text);
  r.set_count(count);
  r.set_fail_code(fail_code);
  r.set_fail_message(fail_message);
  r.set_delay_ms(delay_ms);
  return r.SerializeAsString();
}

// KeyRules holds a literal that differs from this in its last letter only, and cuts a
// five-character prefix from it, so a change here has to be carried over there.
const std::string kKey = "the-run-key";

class BridgeTest : public ::testing::Test {
 protected:
  // Each test starts with one keyed path and no peer rule of its own. A test that needs other
  // rules calls serve again, which replaces this server.
  void SetUp() override {
    Access access;
    access.key = kKey;
    access.keyedPaths = {"/keyed"};
    serve(std::move(access));
  }
  // Serves on a fresh port with these access rules (the real peer lookup
  // unless `access` brings its own).
  void serve(Access access) {
    if (mux_) {
      // Its accept loop still runs a moment after the close, on the object.
      mux_->Close();
      retired_.push_back(mux_);
    }
    // Fresh counters for each server: after a second serve call the counts start at zero, and a
    // copy of the earlier pointer would show the old server's calls.
    stats_ = std::make_shared<rpctest::EchoStats>();
    auto srv = rpc::Server::New();
    rpctest::RegisterEcho(*srv, stats_);
    // Port 0 lets the system pick a free port. This constructor also binds and listens, so a
    // client can connect as soon as serve returns, even before the accept loop has run.
    acceptor_ = std::make_shared<tcp::acceptor>(runtime::Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    // The lambda captures a copy of the port rather than `this`: a bridge from an earlier serve
    // call keeps its own port after `port_` has changed.
    int port = port_;
    // Answers what the bridge passes on. Tests tell by the body "other" that a request came
    // through to here.
    auto other = [](httpservers::ResponseWriter w, httpservers::Request) -> asio::awaitable<void> {
      co_await httpservers::Reply(w, 200, "text/plain", "other");
    };
    auto server = httpservers::Server::New(NewBridgeHandler(srv, [port] { return port; }, other, std::move(access)));
    mux_ = muxes::Mux::New(acceptor_);
    // The handler is registered before Serve is spawned, so no connection is accepted without one.
    // It holds the server by shared pointer, which keeps the server alive as long as the mux has
    // the handler.
    mux_->Handle(muxes::Http1Fast(), [server](muxes::Conn c) { server->ServeConn(std::move(c)); });
    runtime::Spawn(mux_->Serve());
  }
  void TearDown() override { mux_->Close(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Opens a new blocking connection to the current server. `ctx_` is never run: synchronous socket
  // calls need no running io_context, so the client side stays on the test's thread.
  tcp::socket dial() {
    tcp::socket s(ctx_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return s;
  }

  // A gRPC-web call over HTTP/1.1, with the key unless `extra` sets one.
  http::response<http::string_body> post(const std::string& path, const std::string& body, Format f,
                                         std::vector<std::pair<std::string, std::string>> extra = {},
                                         std::string hostHeader = "") {
    auto s = dial();
    http::request<http::string_body> req(http::verb::post, path, 11);
    // Only the header changes with `hostHeader`; the connection still goes to the real port. That
    // is how a request for a foreign host name reaches the bridge.
    req.set(http::field::host, hostHeader.empty() ? host() : hostHeader);
    req.set(http::field::content_type, grpcweb::ResponseContentType(f));
    req.set("x-varnell-key", kKey);
    // set replaces a field of the same name whatever its case, so an entry here overrides the
    // content type as well as the key. An empty key value sends the header with nothing in it.
    for (auto& [k, v] : extra) req.set(k, v);
    // The text format encodes the whole frame, five-byte prefix included, not just the message.
    req.body() = f == Format::Text ? grpcweb::Base64Encode(grpcweb::EncodeMessage(body)) : grpcweb::EncodeMessage(body);
    // Derives Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, buf, res, ec);
    return res;
  }

  // A plain GET on a connection of its own, with `key` when not empty.
  http::response<http::string_body> get(const std::string& path, const std::string& key = "") {
    auto s = dial();
    http::request<http::empty_body> req(http::verb::get, path, 11);
    req.set(http::field::host, host());
    // An empty key leaves the header out altogether, unlike an empty override in post.
    if (!key.empty()) req.set("x-varnell-key", key);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    // This overload throws on a failed read, which fails the test instead of returning a
    // half-filled response.
    http::read(s, buf, res);
    return res;
  }

  // Undoes the transport coding and splits the frames. `f` must be the format the call was made
  // with, since the body is not checked against it.
  static Reply decode(const http::response<http::string_body>& res, Format f) {
    Reply r;
    std::string body = res.body();
    if (f == Format::Text) {
      // Every write is its own padded base64 run; header frames carry the
      // 0x80 flag, so the runs are decoded here rather than by the request
      // decoder.
      std::string bin;
      static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      uint32_t acc = 0;
      int bits = 0;
      for (char c : body) {
        // Padding ends a run. Its leftover bits are dropped so that the next run starts on a byte
        // boundary; a second '=' changes nothing. A run without padding ends with no bits left
        // over anyway.
        if (c == '=') {
          acc = 0;
          bits = 0;
          continue;
        }
        // Six bits come in per character and a byte goes out once eight are there. For "aGk=": 26
        // and 6 make 1670 with 12 bits, and 1670 >> 4 is 104, 'h'. Then 36 makes 106916 with 10
        // bits, and its bits above the lowest two, masked, are 105, 'i'. Old high bits stay in
        // `acc` but the mask hides them.
        acc = (acc << 6) | uint32_t(kAlpha.find(c));
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          bin.push_back(char((acc >> bits) & 0xff));
        }
      }
      body = bin;
    }
    splitFrames(body, r);
    return r;
  }

  // The stream is returned even when the handshake fails, so callers look at `ec` before using it.
  // An empty `origin` sends no Origin header at all.
  std::shared_ptr<websocket::stream<tcp::socket>> wsOpen(const std::string& path, const std::string& origin,
                                                         beast::error_code& ec) {
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(dial());
    // The decorator edits the upgrade request, so it must be in place before handshake is called.
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, "grpc-websockets");
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws->handshake(host(), path, ec);
    // Beast sends text messages by default, while the frames written later hold arbitrary bytes.
    ws->binary(true);
    return ws;
  }

  // One call as the page's WebSocket transport sends it: the metadata (with
  // `keyLine`, by default the key) first.
  static void wsSendCall(websocket::stream<tcp::socket>& ws, const std::string& req,
                         const std::string& keyLine = "x-varnell-key: " + kKey + "\r\n") {
    // The metadata goes as bare header lines. Every later message starts with one extra byte: 0
    // before request data, 1 for the end of the request.
    ws.write(asio::buffer("content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n" + keyLine));
    // The cut after three bytes falls inside the five-byte prefix, so the bridge has to join
    // messages before it can read a length.
    std::string framed = grpcweb::EncodeMessage(req);
    // The request in two pieces, as a client may send it.
    ws.write(asio::buffer(std::string(1, '\0') + framed.substr(0, 3)));
    ws.write(asio::buffer(std::string(1, '\0') + framed.substr(3)));
    // The std::string makes this exactly one byte. A bare literal would be sent as a two-byte
    // array with its terminator.
    ws.write(asio::buffer(std::string("\x01")));
  }

  // Reads until an error, since the server's close shows up as one, so it returns only after the
  // bridge has closed the WebSocket. All messages are joined before splitting, so frames may be
  // spread over them in any way.
  static Reply wsReadAll(websocket::stream<tcp::socket>& ws) {
    std::string all;
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) break;
      EXPECT_FALSE(ws.got_text());  // every frame binary
      all += beast::buffers_to_string(buf.data());
    }
    Reply r;
    splitFrames(all, r);
    return r;
  }

  asio::io_context ctx_;
  std::shared_ptr<rpctest::EchoStats> stats_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::shared_ptr<muxes::Mux> mux_;
  std::vector<std::shared_ptr<muxes::Mux>> retired_;
};

TEST_F(BridgeTest, HttpUnaryAndStreamInBothFormats) {
  for (Format f : {Format::Binary, Format::Text}) {
    auto res = post("/rpctest.Echo/Unary", echoReq("hi"), f, {{"x-custom", "v"}});
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], grpcweb::ResponseContentType(f));
    Reply r = decode(res, f);
    ASSERT_EQ(r.messages.size(), 1u);
    rpctest::EchoRes m;
    ASSERT_TRUE(m.ParseFromString(r.messages[0]));
    EXPECT_EQ(m.text(), "hi");
    // Call metadata arrives; the transport's own fields and the key do not.
    bool custom = false;
    // The echoed metadata comes back as "name=value" strings, hence the prefix checks.
    for (const auto& kv : m.metadata()) {
      custom |= kv == "x-custom=v";
      EXPECT_FALSE(kv.starts_with("host=") || kv.starts_with("content-length=") || kv.starts_with("x-varnell-key="))
          << kv;
    }
    EXPECT_TRUE(custom);
    EXPECT_EQ(r.status(), "0");
    EXPECT_EQ(rpc::MetadataGet(r.trailers(), "x-trailer"), "t1");

    // A count of 3 must give three separate messages and one final status.
    Reply s = decode(post("/rpctest.Echo/Stream", echoReq("s", 3), f), f);
    ASSERT_EQ(s.messages.size(), 3u);
    EXPECT_EQ(s.status(), "0");
  }
}

TEST_F(BridgeTest, StatusesAndMessagesReachTheClientUnchanged) {
  // Each case runs over both transports. The texts hold non-ASCII characters and a plain percent
  // sign, which survive only if encoding and decoding are exact opposites: "100%" has to travel as
  // "100%25".
  struct Case {
    std::string path, req, status, message;
  } cases[] = {
      {"/rpctest.Echo/Unary", echoReq("x", 0, 9, "VPN切换中，请稍后再试"), "9", "VPN切换中，请稍后再试"},
      {"/rpctest.Echo/Unary", echoReq("x", 0, 14, "100% 请在岚信中登录"), "14", "100% 请在岚信中登录"},
      {"/rpctest.Echo/Nope", echoReq("x"), "12", "unknown method /rpctest.Echo/Nope"},
  };
  for (const auto& c : cases) {
    Reply r = decode(post(c.path, c.req, Format::Binary), Format::Binary);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.status(), c.status) << c.message;
    EXPECT_EQ(r.message(), c.message);
    beast::error_code ec;
    auto ws = wsOpen(c.path, "http://" + host(), ec);
    ASSERT_FALSE(ec) << ec.message();
    wsSendCall(*ws, c.req);
    Reply w = wsReadAll(*ws);
    // A failed call still sends its headers frame, so the trailers are the second frame and
    // status() reads the right one.
    ASSERT_EQ(w.headerFrames.size(), 2u);  // headers, then trailers
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.message(), c.message);
  }
}

TEST_F(BridgeTest, WebSocketStreamsAndClosingCancelsTheCall) {
  beast::error_code ec;
  auto ws = wsOpen("/rpctest.Echo/Stream", "http://" + host(), ec);
  ASSERT_FALSE(ec) << ec.message();
  wsSendCall(*ws, echoReq("w", 4));
  Reply r = wsReadAll(*ws);
  ASSERT_EQ(r.messages.size(), 4u);
  rpctest::EchoRes m;
  ASSERT_TRUE(m.ParseFromString(r.messages[3]));
  EXPECT_EQ(m.index(), 3);
  EXPECT_EQ(r.status(), "0");

  // A stream that waits for its client: closing the WebSocket ends it.
  auto idle = wsOpen("/rpctest.Echo/Stream", "http://" + host(), ec);
  ASSERT_FALSE(ec);
  // Count 0 with a delay sends nothing and keeps the stream open. The wait below asks for two
  // starts because the four-message stream above was the first; the close must come after the
  // handler has started for it to see a cancellation.
  wsSendCall(*idle, echoReq("idle", 0, 0, "", 1));
  while (stats_->streams_started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  idle->close(websocket::close_code::normal, ec);
  while (stats_->cancelled_seen.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(BridgeTest, HttpClientThatHangsUpCancelsItsStream) {
  // The request is written by hand because post reads a response to its end, and this one does not
  // end.
  auto s = dial();
  http::request<http::string_body> req(http::verb::post, "/rpctest.Echo/Stream", 11);
  req.set(http::field::host, host());
  req.set(http::field::content_type, "application/grpc-web+proto");
  req.set("x-varnell-key", kKey);
  req.body() = grpcweb::EncodeMessage(echoReq("idle", 0, 0, "", 1));
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  // Only the header is read: the 200 arrives while the body is still open, and the connection is
  // then dropped in the middle of it.
  http::response_parser<http::empty_body> head;
  http::read_header(s, buf, head);
  EXPECT_EQ(head.get().result_int(), 200);
  while (stats_->streams_started.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.close();
  while (stats_->cancelled_seen.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(BridgeTest, OriginRules) {
  const std::string own = "http://" + host();
  struct Case {
    const char* name;
    std::string host, origin;
    bool websocket;
    bool allowed;
  } cases[] = {
      {"own host", host(), "", false, true},
      {"localhost", "LOCALHOST:" + std::to_string(port_), "", false, true},
      {"own origin", host(), own, false, true},
      {"rebound name", "evil.example:" + std::to_string(port_), "", false, false},
      {"other port", "127.0.0.1:1", "", false, false},
      {"foreign origin", host(), "http://evil.example", false, false},
      {"origin of another port", host(), "http://127.0.0.1:1", false, false},
      {"null origin", host(), "null", false, false},
      {"https origin", host(), "https://" + host(), false, false},
      {"websocket, own origin", host(), own, true, true},
      {"websocket, no origin", host(), "", true, false},
      {"websocket, foreign origin", host(), "http://evil.example", true, false},
  };
  for (const auto& c : cases) {
    if (c.websocket) {
      auto s = dial();
      // The raw upgrade lets each case choose its Host and Origin and shows the plain status code:
      // 101 when the bridge accepts, 403 when it refuses.
      std::string up = "GET /rpctest.Echo/Unary HTTP/1.1\r\nHost: " + c.host +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: grpc-websockets\r\n" +
                       (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") + "\r\n";
      asio::write(s, asio::buffer(up));
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> res;
      res.skip(true);
      http::read_header(s, buf, res);
      EXPECT_EQ(res.get().result_int(), c.allowed ? 101 : 403) << c.name;
      continue;
    }
    std::vector<std::pair<std::string, std::string>> extra;
    if (!c.origin.empty()) extra.emplace_back("Origin", c.origin);
    auto res = post("/rpctest.Echo/Unary", echoReq("o"), Format::Binary, extra, c.host);
    EXPECT_EQ(res.result_int(), c.allowed ? 200 : 403) << c.name;
  }
  // The three are the allowed HTTP cases: own host, localhost and own origin. The allowed
  // WebSocket case only upgrades and sends no call.
  EXPECT_EQ(stats_->unary_calls.load(), 3);  // only the allowed calls ran
}

// The key: every call over either transport and every keyed path needs it;
// the other pages do not. A refused call never reaches its handler.
TEST_F(BridgeTest, KeyRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> header;  // the key header sent, if any
    int http;     // status over HTTP/1.1
    const char* ws;  // grpc-status over WebSocket
  } cases[] = {
      {"right key", {{"x-varnell-key", kKey}}, 200, "0"},
      {"no key", {{"x-varnell-key", ""}}, 401, "16"},
      {"wrong key", {{"x-varnell-key", "the-run-kez"}}, 401, "16"},
      {"key with more", {{"x-varnell-key", kKey + "x"}}, 401, "16"},
      {"key's prefix", {{"x-varnell-key", kKey.substr(0, 5)}}, 401, "16"},
  };
  int allowed = 0;
  for (const auto& c : cases) {
    for (Format f : {Format::Binary, Format::Text}) {
      auto res = post("/rpctest.Echo/Unary", echoReq("k"), f, c.header);
      EXPECT_EQ(res.result_int(), c.http) << c.name;
      allowed += res.result_int() == 200;
    }
    beast::error_code ec;
    // The upgrade succeeds even for a wrong key, because the key comes in the first message. The
    // refusal is therefore a grpc-status of 16 and not an HTTP 401.
    auto ws = wsOpen("/rpctest.Echo/Unary", "http://" + host(), ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto& value = c.header.front().second;
    // For the empty key the line is left out here, while the HTTP call above sends the header with
    // an empty value, so both forms of a missing key are covered.
    wsSendCall(*ws, echoReq("k"), value.empty() ? "" : "x-varnell-key: " + value + "\r\n");
    Reply r = wsReadAll(*ws);
    EXPECT_EQ(r.status(), c.ws) << c.name;
    // The std::string makes this compare text; two char pointers would compare addresses.
    EXPECT_TRUE(c.ws == std::string("0") || r.messages.empty()) << c.name;
    allowed += r.status() == "0";
  }
  EXPECT_EQ(stats_->unary_calls.load(), allowed);
  // The right key counts once each for binary, text and WebSocket.
  EXPECT_EQ(allowed, 3);

  // Pages: a keyed path needs the key, the others are public.
  EXPECT_EQ(get("/").result_int(), 200);
  EXPECT_EQ(get("/favicon.ico?x").result_int(), 200);
  EXPECT_EQ(get("/keyed").result_int(), 401);
  // The query is not part of the path match, so "/keyed?a=b" needs the key as well.
  EXPECT_EQ(get("/keyed?a=b", "wrong").result_int(), 401);
  EXPECT_EQ(get("/keyed", kKey).result_int(), 200);
}

// Every answer the dashboard gives forbids framing: pages, refusals, gRPC-web
// answers on a taken-over connection and the WebSocket handshake.
TEST_F(BridgeTest, EveryResponseRefusesFraming) {
  auto framed = [](const auto& res, const char* what) {
    EXPECT_EQ(res["X-Frame-Options"], "DENY") << what;
    EXPECT_EQ(res["Content-Security-Policy"], "frame-ancestors 'none'") << what;
  };
  framed(post("/rpctest.Echo/Unary", echoReq("f"), Format::Binary), "grpc-web call");
  framed(post("/rpctest.Echo/Unary", echoReq("f"), Format::Binary, {{"x-varnell-key", ""}}), "401");
  framed(post("/rpctest.Echo/Unary", echoReq("f"), Format::Binary, {}, "evil.example:1"), "403");
  framed(get("/"), "page");

  // wsOpen does not hand out the handshake response, so this handshake uses the overload that
  // fills `up`.
  auto ws = std::make_shared<websocket::stream<tcp::socket>>(dial());
  websocket::response_type up;
  ws->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, "grpc-websockets");
    req.set(http::field::origin, "http://" + host());
  }));
  ws->handshake(up, host(), "/rpctest.Echo/Unary");
  framed(up, "websocket handshake");
}

// A process of another account gets 403 for everything, the page included,
// whatever key it brings; the rule sees the connection's real endpoints.
TEST_F(BridgeTest, AnotherAccountIsRefusedEverything) {
  // The rule runs on the server's side while the test thread reads the list, hence the mutex. Both
  // are shared pointers so that the rule can outlive the test body.
  auto seen = std::make_shared<std::vector<std::pair<tcp::endpoint, tcp::endpoint>>>();
  auto mu = std::make_shared<std::mutex>();
  Access access;
  access.key = kKey;
  access.peerTrusted = [seen, mu](const tcp::endpoint& local, const tcp::endpoint& remote) {
    std::lock_guard lock(*mu);
    seen->emplace_back(local, remote);
    return false;
  };
  serve(std::move(access));
  EXPECT_EQ(get("/", kKey).result_int(), 403);
  EXPECT_EQ(post("/rpctest.Echo/Unary", echoReq("o"), Format::Binary).result_int(), 403);
  beast::error_code ec;
  wsOpen("/rpctest.Echo/Unary", "http://" + host(), ec);
  EXPECT_TRUE(ec);  // the upgrade is answered 403
  EXPECT_EQ(stats_->unary_calls.load(), 0);
  // Asked with the connection's real ends: our port, and a client's port.
  std::lock_guard lock(*mu);
  // One question for each of the three connections: the page, the call and the upgrade.
  ASSERT_EQ(seen->size(), 3u);
  for (const auto& [local, remote] : *seen) {
    EXPECT_EQ(local, tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    EXPECT_EQ(remote.address(), asio::ip::address_v4::loopback());
    EXPECT_NE(remote.port(), port_);
  }
}

TEST_F(BridgeTest, KeptAliveConnectionServesTheNextRequests) {
  auto s = dial();
  auto request = [&](const std::string& text) {
    http::request<http::string_body> req(http::verb::post, "/rpctest.Echo/Unary", 11);
    req.set(http::field::host, host());
    req.set(http::field::content_type, "application/grpc-web+proto");
    req.set("x-varnell-key", kKey);
    req.body() = grpcweb::EncodeMessage(echoReq(text));
    req.prepare_payload();
    return req;
  };
  // One buffer for all reads: a read may take in the start of the next response, which a new
  // buffer would lose.
  beast::flat_buffer buf;
  for (const char* text : {"one", "two"}) {
    http::write(s, request(text));
    http::response<http::string_body> res;
    http::read(s, buf, res);
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.keep_alive());
    EXPECT_NE(res.body().find(text), std::string::npos);
  }
  // Two at once (pipelined), then a page request on the same connection.
  std::ostringstream both;
  both << request("three") << request("four");
  http::request<http::empty_body> page(http::verb::get, "/", 11);
  page.set(http::field::host, host());
  both << page;
  // A single write puts all three requests on the connection before any answer is read. The
  // answers must then come back in request order.
  asio::write(s, asio::buffer(both.str()));
  for (const char* text : {"three", "four", "other"}) {
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_NE(res.body().find(text), std::string::npos) << text;
  }
}

TEST_F(BridgeTest, OtherRequestsGoToTheOtherHandler) {
  EXPECT_EQ(get("/").body(), "other");
  // A JSON codec is not served.
  auto j = post("/rpctest.Echo/Unary", "{}", Format::Binary, {{"content-type", "application/grpc-web+json"}});
  EXPECT_EQ(j.result_int(), 415);
}

}  // namespace
}  // namespace dashboards
