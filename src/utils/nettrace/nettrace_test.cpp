/*
 * Runs Dial against loopback listeners and checks which trace sections get filled for a named
 * host, an address literal and a refused connect. The listeners never call accept: the system
 * completes the connection from the backlog, so one io_context on the test's own thread is enough.
 */
#include "utils/nettrace/nettrace.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace nettrace {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs one dial to its end. The run returns once the dial has no work left, and the restart lets
// the same context serve another dial. An exception from the coroutine leaves through ctx.run.
errors::Result<tcp::socket> dial(asio::io_context& ctx, std::string addr, std::shared_ptr<Trace> t) {
  std::optional<errors::Result<tcp::socket>> out;
  asio::co_spawn(ctx, Dial(addr, t), [&](std::exception_ptr e, errors::Result<tcp::socket> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  ctx.run();
  ctx.restart();
  return std::move(*out);
}

TEST(Trace, NamedDialRecordsEveryPhase) {
  asio::io_context ctx;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto t = std::make_shared<Trace>();
  auto port = std::to_string(acc.local_endpoint().port());
  auto s = dial(ctx, "localhost:" + port, t);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(t->Host, "localhost");
  EXPECT_NE(t->Dns.Start, TimePoint{});
  EXPECT_GE(t->Dns.Done, t->Dns.Start);
  EXPECT_FALSE(t->Dns.Err);
  EXPECT_EQ(t->Network, "tcp");
  // If localhost also resolves to ::1, that attempt may come first and be refused; Addr names the
  // last attempt, which is the IPv4 one the listener accepts.
  EXPECT_EQ(t->Addr, "127.0.0.1:" + port);
  EXPECT_FALSE(t->Connect.Err);
  EXPECT_EQ(t->Tls.Start, TimePoint{});

  // The TLS section runs from the end of the connect to TlsDone.
  auto connected = t->Connect.Done;
  // A fixed clock makes the TLS duration exactly 5 ms.
  t->Now = [connected] { return connected + 5ms; };
  t->TlsDone(errors::Error::New("certificate verify failed"));
  EXPECT_EQ(t->Tls.Start, connected);
  EXPECT_EQ(t->Tls.Duration, 5ms);
  EXPECT_EQ(t->Tls.Err.Message(), "certificate verify failed");
  EXPECT_EQ(t->TotalDuration(), t->Dns.Duration + t->Connect.Duration + 5ms);
}

TEST(Trace, LiteralDialHasNoLookupAndNoTls) {
  asio::io_context ctx;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto t = std::make_shared<Trace>();
  auto s = dial(ctx, "127.0.0.1:" + std::to_string(acc.local_endpoint().port()), t);
  ASSERT_TRUE(s);
  EXPECT_EQ(t->Dns.Start, TimePoint{});
  EXPECT_EQ(t->Dns.Duration, Duration{0});
  EXPECT_GT(t->Connect.Duration, Duration{0});
  // Dns never ended, so TlsDone returns before stamping anything.
  t->TlsDone({});
  EXPECT_EQ(t->Tls.Done, TimePoint{});
  EXPECT_EQ(t->TotalDuration(), t->Connect.Duration);
}

TEST(Trace, FailedConnectIsRecorded) {
  asio::io_context ctx;
  uint16_t port;
  {
    // Binding and then closing the acceptor yields a port with no listener, so the connect is
    // refused.
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acc.local_endpoint().port();
  }
  auto t = std::make_shared<Trace>();
  auto s = dial(ctx, "127.0.0.1:" + std::to_string(port), t);
  ASSERT_FALSE(s);
  EXPECT_TRUE(t->Connect.Err);
  EXPECT_NE(t->Connect.Done, TimePoint{});
  t->TlsDone({});
  EXPECT_EQ(t->Tls.Done, TimePoint{});

  // Both fail before a socket is opened: 99999 is above 65535, and "nocolon" does not split. They
  // also show that a null trace is accepted.
  EXPECT_FALSE(dial(ctx, "127.0.0.1:99999", nullptr));
  EXPECT_FALSE(dial(ctx, "nocolon", nullptr));
}

}  // namespace
}  // namespace nettrace
