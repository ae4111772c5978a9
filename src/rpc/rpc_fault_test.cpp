// Faults: malformed HTTP/2 and gRPC framing, reset floods, oversized
// headers, peers that vanish or never answer, graceful and immediate stops.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <thread>

#include "rpc/channel.h"
#include "rpc/detail/framing.h"
#include "rpc/detail/signal.h"
#include "rpc/rpc_test_util.h"
#include "utils/grpcserver/brotli/brotli.h"

namespace rpctest {
namespace {

using namespace std::string_literals;

// A blocking HTTP/2 client on nghttp2 that sends whatever the test asks
// for, valid or not, and records what comes back.
class RawH2 {
 public:
  // What came back on one stream. Initial headers and trailers share one map, so grpc-status is
  // found in whichever block carried it; a repeated name keeps its last value.
  struct Resp {
    std::map<std::string, std::string> headers;
    std::string data;
    bool closed = false;
    uint32_t rst = 0;
  };

  explicit RawH2(unsigned short port) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* u) {
          static_cast<RawH2*>(u)->streams_[f->hd.stream_id].headers[std::string((const char*)n, nl)] =
              std::string((const char*)v, vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
          static_cast<RawH2*>(u)->streams_[id].data.append((const char*)d, n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* u) {
      auto& r = static_cast<RawH2*>(u)->streams_[id];
      r.closed = true;
      r.rst = code;
      return 0;
    });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      if (f->hd.type == NGHTTP2_GOAWAY) {
        static_cast<RawH2*>(u)->goaway = true;
        static_cast<RawH2*>(u)->goaway_code = f->goaway.error_code;
      }
      return 0;
    });
    nghttp2_session_client_new(&s_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawH2() { nghttp2_session_del(s_); }

  int32_t Request(const std::string& path, std::vector<std::pair<std::string, std::string>> extra, std::string body,
                  bool end = true) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "x"},
        {"content-type", "application/grpc"}, {"te", "trailers"}};
    // Appended, not replaced: an extra content-type becomes a second header beside the default
    // one.
    h.insert(h.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    // nghttp2 copies the names and values on submit, so h may go away when this returns. It keeps
    // only a bare pointer to the body, which is why bodies_ owns that for the life of the client.
    for (auto& [k, v] : h) nv.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), 0});
    auto src = std::make_shared<std::pair<std::string, bool>>(std::move(body), end);
    bodies_.push_back(src);
    nghttp2_data_provider prd;
    prd.source.ptr = src.get();
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* source, void*) -> ssize_t {
      auto* b = static_cast<std::pair<std::string, bool>*>(source->ptr);
      size_t n = std::min(len, b->first.size());
      memcpy(buf, b->first.data(), n);
      b->first.erase(0, n);
      if (b->first.empty()) {
        // With end false the stream stays open after the body. An 8-byte body is returned whole by
        // the first call, and the next finds nothing and returns NGHTTP2_ERR_DEFERRED, so no
        // END_STREAM is sent.
        if (!b->second) return n ? ssize_t(n) : ssize_t(NGHTTP2_ERR_DEFERRED);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return ssize_t(n);
    };
    return nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), &prd, nullptr);
  }
  void Flush() {
    const uint8_t* out;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(s_, &out)) > 0) {
      boost::system::error_code ec;
      // The write error is dropped, since a server that hangs up is an expected outcome here; Pump
      // notices it when it reads.
      asio::write(sock_, asio::buffer(out, size_t(n)), ec);
    }
  }
  void Rst(int32_t id) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void SendRaw(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
  }
  // Exchanges frames until done() or the time is up or the peer closed.
  template <class Pred>
  bool Pump(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    // Each round sends what is queued, tests done, then waits up to 20 ms for input. The limit is
    // checked between rounds, so a call can outlast it by about one wait.
    auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      const uint8_t* out;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(s_, &out)) > 0) {
        boost::system::error_code ec;
        asio::write(sock_, asio::buffer(out, size_t(n)), ec);
      }
      if (done()) return true;
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        boost::system::error_code ec;
        size_t got = sock_.read_some(asio::buffer(buf), ec);
        if (ec) {
          eof = true;
          // done is asked once more, so a predicate that looks at eof can succeed on the read that
          // set it.
          return done();
        }
        nghttp2_session_mem_recv(s_, buf, got);
      }
    }
    return done();
  }
  Resp& Stream(int32_t id) { return streams_[id]; }
  std::string Status(int32_t id) {
    auto& h = streams_[id].headers;
    return h.count("grpc-status") ? h["grpc-status"] : "";
  }

  bool goaway = false;
  uint32_t goaway_code = 0;
  bool eof = false;

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, Resp> streams_;
  std::vector<std::shared_ptr<std::pair<std::string, bool>>> bodies_;
};

std::string framed(bool compressed, std::string payload) {
  std::string out;
  rpc::detail::AppendFrame(out, compressed, payload);
  return out;
}

// Nine calls share one connection. The eight bad ones must each fail with their own status while
// the last is answered normally, without a GOAWAY or a closed socket, so a fault in one message
// cannot be taken for a fault of the connection.
TEST(Faults, MalformedGrpcFramingEndsOnlyThatCall) {
  brotli::Register();
  TestServer server;
  RawH2 c(server.port);
  EchoReq ok;
  ok.set_text("fine");
  std::string bad_flag = framed(false, ok.SerializeAsString());
  bad_flag[0] = 7;
  // The s suffix keeps the zero bytes, at which a plain C string would end.
  std::string too_big = "\x00\x00\x50\x00\x00"s + "abc";  // declares 5 MiB
  int32_t a = c.Request(kUnary.path, {}, bad_flag);
  int32_t b = c.Request(kUnary.path, {{"grpc-encoding", "gzip"}}, framed(true, "not gzip at all"));
  int32_t br = c.Request(kUnary.path, {{"grpc-encoding", "brotli"}}, framed(true, "\xff\xff\xff junk"));
  int32_t u = c.Request(kUnary.path, {{"grpc-encoding", "x-snappy"}}, framed(true, "zz"));
  // The stream is left open after 3 of the 5242880 declared bytes, so the refusal has to come from
  // the header alone.
  int32_t big = c.Request(kUnary.path, {}, too_big, false);
  // A unary call takes exactly one message; two empty ones and none at all are both errors.
  int32_t two = c.Request(kUnary.path, {}, framed(false, "") + framed(false, ""));
  int32_t none = c.Request(kUnary.path, {}, "");
  int32_t timeout = c.Request(kUnary.path, {{"grpc-timeout", "soon"}}, framed(false, ""));
  int32_t good = c.Request(kUnary.path, {}, framed(false, ok.SerializeAsString()));
  ASSERT_TRUE(c.Pump([&] {
    for (int32_t id : {a, b, br, u, big, two, none, timeout, good}) {
      if (c.Status(id).empty()) return false;
    }
    return true;
  }));
  // gRPC status codes: 13 is INTERNAL, 12 UNIMPLEMENTED for an encoding the server does not know,
  // 8 RESOURCE_EXHAUSTED for the oversized length.
  EXPECT_EQ(c.Status(a), "13");
  EXPECT_EQ(c.Status(b), "13");
  EXPECT_EQ(c.Status(br), "13");
  EXPECT_EQ(c.Status(u), "12");
  EXPECT_NE(c.Stream(u).headers["grpc-accept-encoding"].find("brotli"), std::string::npos);
  EXPECT_EQ(c.Status(big), "8");
  EXPECT_EQ(c.Status(two), "13");
  EXPECT_EQ(c.Status(none), "13");
  EXPECT_EQ(c.Status(timeout), "13");
  EXPECT_EQ(c.Status(good), "0");
  EXPECT_GT(c.Stream(good).data.size(), 5u);
  EXPECT_FALSE(c.goaway);
  EXPECT_FALSE(c.eof);
}

TEST(Faults, NonGrpcRequestsGetHttpErrors) {
  TestServer server;
  RawH2 c(server.port);
  int32_t ct = c.Request(kUnary.path, {{"content-type", "text/plain"}}, "x");
  ASSERT_TRUE(c.Pump([&] { return c.Stream(ct).headers.count(":status") > 0; }));
  // nghttp2 keeps the first content-type; either way no gRPC status is given.
  EXPECT_NE(c.Stream(ct).headers[":status"], "");
}

TEST(Faults, GarbageClosesOnlyThatConnection) {
  TestServer server;
  // The third input starts with a valid HTTP/2 preface, then a 9-byte header that declares a
  // 4-byte HEADERS frame on stream 0, where SETTINGS must come first.
  for (std::string junk : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"s, std::string(100, '\xff'),
                           "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x04\x01\x00\x00\x00\x00\x00"s}) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port});
    asio::write(s, asio::buffer(junk));
    char buf[4096];
    boost::system::error_code ec;
    // Whatever the server sends first is read and dropped until a read reports an error or end of
    // stream, at most 100 times.
    for (int i = 0; i < 100 && !ec; ++i) s.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec) << "connection stayed open";
  }
  auto ch = *rpc::Channel::New(server.Target(), {});
  auto r = runtime::BlockOn(kUnary(ch, EchoReq(), {}));
  EXPECT_TRUE(r.ok());
}

TEST(Faults, ResetFloodIsAnsweredWithGoaway) {
  TestServer server;
  {
    RawH2 c(server.port);
    for (int i = 0; i < 3000 && !c.goaway; ++i) {
      int32_t id = c.Request(kUnary.path, {}, "", false);
      c.Flush();  // the HEADERS must leave before the reset, or nghttp2 drops both
      c.Rst(id);
      // Flush never reads, so every 200 rounds a short Pump with a predicate that is never true
      // takes in the server's frames; without it the GOAWAY would go unseen in this loop.
      if (i % 200 == 0) c.Pump([] { return false; }, std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(c.Pump([&] { return c.goaway && c.eof; }));
    EXPECT_NE(c.goaway_code, uint32_t(NGHTTP2_NO_ERROR));  // nghttp2's rate limit answers INTERNAL_ERROR
  }
  auto ch = *rpc::Channel::New(server.Target(), {});
  auto r = runtime::BlockOn(kUnary(ch, EchoReq(), {}));
  EXPECT_TRUE(r.ok());
}

TEST(Faults, OversizedHeaderListIsRefused) {
  TestServer server;
  auto ch = *rpc::Channel::New(server.Target(), {});
  runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch) -> asio::awaitable<void> {
    rpc::CallOptions o;
    // HTTP/2 counts name, value and 32 bytes for each field: 5 + 20000 + 32 = 20037, above the
    // 16384 that SessionSettings has as its default.
    o.metadata.emplace_back("x-big", std::string(20000, 'a'));
    auto r = co_await kUnary(ch, EchoReq(), o);
    EXPECT_EQ(rpc::StatusOf(r.error()).code, rpc::Code::ResourceExhausted);
    // The same channel has to carry on, so the refusal may end only the one call.
    auto after = co_await kUnary(ch, EchoReq(), {});
    EXPECT_TRUE(after.ok());
  }(ch));
}

TEST(Faults, ServerGoingAwayMidStream) {
  auto server = std::make_unique<TestServer>();
  auto ch = *rpc::Channel::New(server->Target(), {});
  runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch, TestServer* server) -> asio::awaitable<void> {
    EchoReq s;
    s.set_count(1000);
    s.set_delay_ms(20);
    auto reader = co_await kStream(ch, s, {});
    auto first = co_await reader->Read();
    EXPECT_TRUE(first.ok() && first->has_value());
    server->srv->Stop();
    errors::Error err;
    for (int i = 0; i < 1000; ++i) {
      // Messages that arrived before the stop may still be delivered, so reading goes on until an
      // error or a clean end, and a clean end leaves err empty.
      auto m = co_await reader->Read();
      if (!m) {
        err = m.error();
        break;
      }
      if (!*m) break;
    }
    EXPECT_EQ(rpc::StatusOf(err).code, rpc::Code::Unavailable) << err.Message();
  }(ch, server.get()));
}

TEST(Faults, GracefulStopLetsOpenCallsFinish) {
  TestServer server;
  auto ch = *rpc::Channel::New(server.Target(), {});
  runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch, TestServer* server) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<rpc::detail::Signal>();
    auto result = std::make_shared<errors::Result<EchoRes>>();
    EchoReq slow;
    slow.set_delay_ms(300);
    // Everything is passed as a parameter, which is copied into the coroutine's frame. Captures
    // would live in the lambda, a temporary that is gone while the coroutine still runs.
    asio::co_spawn(ex, [](std::shared_ptr<rpc::Channel> ch, EchoReq slow, std::shared_ptr<errors::Result<EchoRes>> out,
                          std::shared_ptr<rpc::detail::Signal> done) -> asio::awaitable<void> {
      *out = co_await kUnary(ch, slow, {});
      done->Fire();
    }(ch, slow, result, done), asio::detached);
    // Gives the slow call time to reach the server: at 100 ms of its 300 ms it is in flight when
    // GracefulStop begins.
    asio::steady_timer t(ex, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await server->srv->GracefulStop();
    // GracefulStop may return before the client has its reply. If done has already fired,
    // AsyncWait still completes, so the order of the two does not matter.
    co_await rpc::detail::AsyncWait(done, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(result->ok()) << result->error().Message();
    auto after = co_await kUnary(ch, EchoReq(), {});
    EXPECT_EQ(rpc::StatusOf(after.error()).code, rpc::Code::Unavailable);
  }(ch, &server));
}

TEST(Faults, SilentPeerHitsTheDeadline) {
  asio::ip::tcp::acceptor acc(runtime::Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system choose a free port; it is read here because acc is moved into the
  // coroutine below.
  auto port = acc.local_endpoint().port();
  auto held = std::make_shared<std::vector<asio::ip::tcp::socket>>();
  runtime::Spawn([](asio::ip::tcp::acceptor a, std::shared_ptr<std::vector<asio::ip::tcp::socket>> held)
                     -> asio::awaitable<void> {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) held->push_back(std::move(s));  // accepted, never read or answered
    // Outlasts the 200 ms deadline by far, so the acceptor stays open while the client waits.
    asio::steady_timer t(a.get_executor(), std::chrono::seconds(5));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }(std::move(acc), held));
  auto ch = *rpc::Channel::New("127.0.0.1:" + std::to_string(port), {});
  auto t0 = std::chrono::steady_clock::now();
  rpc::CallOptions o;
  o.WithTimeout(std::chrono::milliseconds(200));
  auto r = runtime::BlockOn(kUnary(ch, EchoReq(), o));
  EXPECT_EQ(rpc::StatusOf(r.error()).code, rpc::Code::DeadlineExceeded);
  // The wide margin over 200 ms allows for a slow machine, yet rules out a call that ended only
  // when the acceptor did, after 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace rpctest
