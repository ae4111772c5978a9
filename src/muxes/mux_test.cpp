#include "muxes/mux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "muxes/replay_stream.h"
#include "utils/runtime/runtime.h"

namespace muxes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

TEST(MatcherTest, Verdicts) {
  struct Case {
    std::string prefix;
    Verdict socks, http1, http2;
  };
  const Verdict M = Verdict::kMatch, N = Verdict::kNoMatch, W = Verdict::kNeedMore;
  const std::vector<Case> cases = {
      {std::string("\x05", 1), W, N, N},
      {std::string("\x05\x01", 2), M, N, N},
      {std::string("\x04\x01", 2), N, N, N},
      {"G", N, W, N},
      {"GE", N, W, N},
      {"GET", N, W, N},
      {"GET ", N, M, N},
      {"GETX", N, N, N},
      {"P", N, W, W},
      {"PO", N, W, N},
      {"PU", N, W, N},
      {"PR", N, N, W},
      {"PATCH", N, N, N},
      {"OPTIONS * HTTP/1.1", N, M, N},
      {"CONNECT a:1 HTTP/1.1", N, M, N},
      {"connect a:1", N, N, N},
      {kPreface.substr(0, 23), N, N, W},
      {kPreface, N, N, M},
      {"PRI * HTTP/1.1\r\n", N, N, N},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Socks5()(c.prefix), c.socks) << c.prefix;
    EXPECT_EQ(Http1Fast()(c.prefix), c.http1) << c.prefix;
    EXPECT_EQ(Http2()(c.prefix), c.http2) << c.prefix;
  }
}

// What reached a handler: the route and every byte read through a ReplayStream
// until the client's end of stream.
struct Delivery {
  std::string route;
  std::string sniffed;
  std::string all;
};

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_ = std::make_shared<tcp::acceptor>(runtime::Executor(),
                                                tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    mux_ = Mux::New(acceptor_);
    for (auto [name, m] : {std::pair{"socks5", Socks5()}, {"http1", Http1Fast()}, {"http2", Http2()}}) {
      mux_->Handle(m,
                   [this, route = std::string(name)](Conn c) { runtime::Spawn(drain(route, std::move(c))); });
    }
    served_ = asio::co_spawn(runtime::Executor(), mux_->Serve(), asio::use_future);
  }

  void TearDown() override {
    mux_->Close();
    EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
  }

  asio::awaitable<void> drain(std::string route, Conn c) {
    Delivery d{route, c.sniffed, ""};
    ReplayStream s(std::move(c));
    std::string buf(7, '\0');  // small reads exercise the replay boundary
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      d.all.append(buf.data(), n);
      if (ec) break;
    }
    std::string reply = "ok:" + route;
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    deliveries_.push_back(std::move(d));
    cv_.notify_all();
  }

  bool waitDeliveries(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return deliveries_.size() >= n; });
  }

  std::unique_ptr<tcp::socket> dial() {
    auto s = std::make_unique<tcp::socket>(client_ctx_);
    s->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    timeval tv{5, 0};
    setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  // Everything the server sends until it closes; "<timeout>" when it does not.
  static std::string readToEnd(tcp::socket& s) {
    std::string out;
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "<timeout>";
      return out;  // end of stream or reset
    }
  }

  asio::io_context client_ctx_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::shared_ptr<Mux> mux_;
  std::future<void> served_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
};

TEST_F(MuxTest, RoutesByFirstBytesAndReplaysThemUnchanged) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string route;  // "" = closed without a handler
  };
  const std::vector<Case> cases = {
      {"socks5 greeting", std::string("\x05\x01\x00\x05\x01\x00\x03\x0bexample.com\x01\xbb", 20), "socks5"},
      {"get with a path", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "http1"},
      {"get with an absolute url", "GET http://example.com/a?b=c HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "http1"},
      {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "http1"},
      {"http2 preface", kPreface + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9), "http2"},
      {"patch", "PATCH /x HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"lowercase get", "get / HTTP/1.1\r\n\r\n", ""},
      {"tls client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ""},
      {"socks4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8), ""},
      {"long junk", std::string(100, 'P'), ""},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = dial();
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(c.bytes), ec);  // may meet the mux's close early
    s->shutdown(tcp::socket::shutdown_send, ec);
    std::string reply = readToEnd(*s);
    if (c.route.empty()) {
      EXPECT_EQ(reply, "");
      continue;
    }
    EXPECT_EQ(reply, "ok:" + c.route);
    ASSERT_TRUE(waitDeliveries(++delivered));
    std::lock_guard lock(mu_);
    const Delivery& d = deliveries_.back();
    EXPECT_EQ(d.route, c.route);
    EXPECT_EQ(d.all, c.bytes);
    EXPECT_LE(d.sniffed.size(), kMaxSniffBytes);
    EXPECT_EQ(c.bytes.substr(0, d.sniffed.size()), d.sniffed);
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(deliveries_.size(), delivered);
}

TEST_F(MuxTest, SilentAndSlowConnectionsDoNotHoldUpOthers) {
  auto silent = dial();
  auto slow = dial();
  asio::write(*slow, asio::buffer(std::string("GE")));  // a method prefix: must wait for more

  auto socks = dial();
  asio::write(*socks, asio::buffer(std::string("\x05\x01\x00", 3)));
  socks->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(*socks), "ok:socks5");

  // Both are still sniffing, one byte-free and one with a partial method.
  for (int i = 0; i < 500 && mux_->Sniffing() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mux_->Sniffing(), 2u);

  asio::write(*slow, asio::buffer(std::string("T / HTTP/1.1\r\n\r\n")));
  slow->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(*slow), "ok:http1");
  ASSERT_TRUE(waitDeliveries(2));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(deliveries_.back().all, "GET / HTTP/1.1\r\n\r\n");
  }

  // Closing the mux also closes a connection that never spoke.
  mux_->Close();
  EXPECT_EQ(readToEnd(*silent), "");
}

TEST_F(MuxTest, HalfOpenConnectionsAreClosedCleanly) {
  for (std::string partial :
       {std::string(""), std::string("GE"), std::string("\x05", 1), kPreface.substr(0, 10)}) {
    SCOPED_TRACE(partial);
    auto s = dial();
    if (!partial.empty()) asio::write(*s, asio::buffer(partial));
    s->shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(*s), "");
  }
  for (int i = 0; i < 500 && mux_->Sniffing() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mux_->Sniffing(), 0u);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(deliveries_.empty());
}

TEST(MuxListenerTest, SubListenerQueuesConnectionsInOrder) {
  auto acceptor = std::make_shared<tcp::acceptor>(runtime::Executor(),
                                                  tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor->local_endpoint().port();
  auto mux = Mux::New(acceptor);
  auto socks = mux->Match(Socks5());
  auto http = mux->Match(Http1Fast());
  auto served = asio::co_spawn(runtime::Executor(), mux->Serve(), asio::use_future);

  asio::io_context ctx;
  tcp::socket a(ctx), b(ctx);
  a.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(a, asio::buffer(std::string("HEAD / HTTP/1.0\r\n\r\n")));
  auto first = runtime::BlockOn(http->Accept());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->sniffed.substr(0, 5), "HEAD ");
  // Each connection comes with its own peer's address, as accept saw it.
  EXPECT_EQ(first->peer, a.local_endpoint());

  b.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(b, asio::buffer(std::string("\x05\x02\x00\x02", 4)));
  auto second = runtime::BlockOn(socks->Accept());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->sniffed, std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(second->peer, b.local_endpoint());

  mux->Close();
  EXPECT_FALSE(runtime::BlockOn(http->Accept()).ok());
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
}

// A consumer that falls behind: the mux holds at most its bound of sniffed
// connections and leaves the rest in the kernel's queue; a silent connection
// does not count against the bound. Once the consumer takes them, every one
// arrives.
TEST(MuxListenerTest, ConsumerBehindPausesTheAcceptLoop) {
  auto acceptor = std::make_shared<tcp::acceptor>(runtime::Executor(),
                                                  tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor->local_endpoint().port();
  auto mux = Mux::New(acceptor, 2);
  // Without room: every sniffed connection waits for the consumer, and counts.
  auto socks = mux->Match(Socks5(), 0);
  auto served = asio::co_spawn(runtime::Executor(), mux->Serve(), asio::use_future);

  asio::io_context ctx;
  std::vector<std::unique_ptr<tcp::socket>> conns;
  auto open = [&](const std::string& first) {
    conns.push_back(std::make_unique<tcp::socket>(ctx));
    conns.back()->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!first.empty()) asio::write(*conns.back(), asio::buffer(first));
  };
  auto until = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    return cond();
  };
  open("");  // silent: sniffed for ever, never counted
  ASSERT_TRUE(until([&] { return mux->Sniffing() == 1; }));
  // One at a time, each sniffed before the next arrives: the bound counts
  // connections once sniffed, so a burst accepted at once may pass it by the
  // few still being sniffed.
  open(std::string("\x05\x01", 2) + 'a');
  ASSERT_TRUE(until([&] { return mux->Waiting() == 1; }));
  open(std::string("\x05\x01", 2) + 'b');
  ASSERT_TRUE(until([&] { return mux->Waiting() == 2; }));
  EXPECT_FALSE(mux->Paused());
  // The next one is accepted and held unsniffed; the loop then waits, and
  // the others stay in the kernel's queue.
  for (char id : {'c', 'd', 'e', 'f'}) open(std::string("\x05\x01", 2) + id);
  ASSERT_TRUE(until([&] { return mux->Paused(); }));
  EXPECT_EQ(mux->Waiting(), 2u);
  EXPECT_EQ(mux->Sniffing(), 1u);  // the silent one

  std::string got;
  for (int i = 0; i < 6; ++i) {
    auto c = runtime::BlockOn(socks->Accept());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_EQ(c->sniffed.size(), 3u);
    got += c->sniffed[2];
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, "abcdef");
  // The count drops just after a connection is handed over.
  EXPECT_TRUE(until([&] { return mux->Waiting() == 0; }));
  EXPECT_FALSE(mux->Paused());
  mux->Close();
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace muxes
