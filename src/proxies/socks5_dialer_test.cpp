/*
 * Checks the SOCKS5 client at two levels. The wire tests feed byte strings to the pure functions
 * and compare bytes, sizes and error texts. The dialer test runs Dial against a small in-process
 * server on the shared runtime, which records what it was sent and answers with a chosen code.
 * Acceptors listen before the dial starts, so no waiting is needed.
 */
#include "proxies/socks5_dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "utils/runtime/runtime.h"

namespace proxies {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Takes ints so that values such as 0xbb can be listed without a narrowing error, and appends them
// singly so that zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(Socks5WireTest, ConnectRequestKeepsNamesUnresolved) {
  struct Case {
    std::string host;
    uint16_t port;
    std::string want;  // "" = refused
  };
  // Both sides of the length limit are covered: 255 bytes fit the one-byte length, 256 do not.
  // Ports are high byte first, so 443 is 1, 0xbb and 8080 is 0x1f, 0x90.
  const std::vector<Case> cases = {
      {"example.com", 443, bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xbb})},
      {"10.1.2.3", 80, bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
      {"::1", 8080, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
      {"1.2.3", 1, bytes({5, 1, 0, 3, 5}) + "1.2.3" + bytes({0, 1})},  // not a literal: a name
      {std::string(255, 'a'), 1, bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 1})},
      {std::string(256, 'a'), 1, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    auto got = socks5::ConnectRequest(c.host, c.port);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.host;
    } else {
      ASSERT_TRUE(got.ok()) << c.host;
      EXPECT_EQ(*got, c.want) << c.host;
    }
  }
}

TEST(Socks5WireTest, RepliesParseIncrementally) {
  struct Case {
    std::string data;
    size_t need;
    std::string err;    // substring, "" = none
    std::string bound;  // when complete
  };
  // Incomplete rows expect the size to ask for next: 5 until the address type and length are
  // known, then the full total. That is 10 for IPv4, 4 + 1 + 3 + 2 = 10 for the name "abc", and 22
  // for IPv6. The refusals are cut short on purpose, since the code alone must be enough.
  const std::vector<Case> cases = {
      {"", 5, "", ""},
      {bytes({5, 0, 0}), 5, "", ""},
      {bytes({5, 0, 0, 1, 127}), 10, "", ""},
      {bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), 10, "", "127.0.0.1:8080"},
      {bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 80}), 10, "", "abc:80"},
      {bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 53}), 22, "", "[::1]:53"},
      {bytes({5, 5}), 0, "connection refused", ""},
      {bytes({5, 4, 0, 1}), 0, "host unreachable", ""},
      {bytes({5, 0x42}), 0, "unknown code: 66", ""},
      {bytes({4, 0}), 0, "unexpected protocol version 4", ""},
      {bytes({5, 0, 0, 9, 0}), 0, "unknown address type 9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    auto p = socks5::ParseReply(c.data);
    if (!c.err.empty()) {
      ASSERT_TRUE(p.err);
      EXPECT_NE(p.err.Message().find(c.err), std::string::npos) << p.err.Message();
      // `need` is not compared for errors, so the 0 in those rows is just a filler.
      continue;
    }
    EXPECT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.need, c.need);
    // An empty `bound` marks an incomplete reply, for which there is no address to compare.
    if (!c.bound.empty()) {
      EXPECT_EQ(p.reply.bound, c.bound);
    }
  }
  EXPECT_TRUE(socks5::CheckMethodReply(bytes({5, 0})).ok());
  // 0xff is the server's way of saying that none of the offered methods suits it.
  EXPECT_FALSE(socks5::CheckMethodReply(bytes({5, 0xff})).ok());
  EXPECT_FALSE(socks5::CheckMethodReply(bytes({4, 0})).ok());
}

// A one-shot SOCKS5 server that records the request and answers with `code`,
// sending its reply in single bytes to exercise partial reads.
asio::awaitable<std::string> oneShotServer(std::shared_ptr<tcp::acceptor> acc, uint8_t code) {
  // (byte strings are built outside co_await expressions: GCC 12 miscompiles
  // braced lists there)
  const std::string method = bytes({5, 0});
  const std::string reply = bytes({5, code, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
  auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "";
  std::string greeting(3, '\0');
  co_await asio::async_read(s, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
  co_await asio::async_write(s, asio::buffer(method), asio::as_tuple(asio::use_awaitable));
  std::string head(5, '\0');
  co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  // The fifth byte of the request is the name's length, and two port bytes follow:
  // "intranet.example" gives 16 + 2 = 18. This works for requests by name; an IP literal has no
  // length byte there.
  std::string rest(static_cast<uint8_t>(head[4]) + 2, '\0');
  co_await asio::async_read(s, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
  // Stops at the first failed write: the dialer hangs up as soon as it has
  // read a refusal, and asio may never complete a write queued after a
  // socket has failed.
  for (char ch : reply) {
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(&ch, 1), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  // Follows directly on the reply, so a dialer that read too far would lose the start of it.
  if (code == 0)
    co_await asio::async_write(s, asio::buffer(std::string("hello")), asio::as_tuple(asio::use_awaitable));
  co_return greeting + head + rest;
}

TEST(Socks5DialerTest, DialsThroughTheServerAndReportsItsRefusal) {
  // Code 0 is success and 5 is "connection refused", one pass for each outcome.
  for (uint8_t code : {0, 5}) {
    auto acc = std::make_shared<tcp::acceptor>(runtime::Executor(),
                                               tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string addr = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
    // Started before the dial, which blocks this thread; the future later hands over the recorded
    // bytes.
    auto server = asio::co_spawn(runtime::Executor(), oneShotServer(acc, code), asio::use_future);
    auto dialer = Socks5Dialer::New(addr);
    ASSERT_TRUE(dialer.ok());
    auto conn = runtime::BlockOn(dialer->Dial("intranet.example", 8443));
    // Greeting and request in one string: three greeting bytes, the request header, name length
    // 16, the name, and port 8443 as 0x20, 0xfb. It is checked for both codes, because the client
    // sends the same bytes before it learns the outcome.
    EXPECT_EQ(server.get(), bytes({5, 1, 0, 5, 1, 0, 3, 16}) + "intranet.example" + bytes({0x20, 0xfb}));
    if (code == 0) {
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      std::string got(5, '\0');
      asio::read(*conn, asio::buffer(got));
      EXPECT_EQ(got, "hello");  // nothing of the reply leaks into the stream
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Message(),
                "socks connect tcp " + addr + "->intranet.example:8443: connection refused");
    }
  }
  // No server at all.
  auto acc = std::make_shared<tcp::acceptor>(runtime::Executor(),
                                             tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string addr = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
  // Closing the acceptor after reading its port leaves an address with no listener, so the connect
  // itself fails.
  acc->close();
  // The temporary dialer lives until the end of this full expression, and so outlasts the
  // coroutine BlockOn waits for.
  auto conn = runtime::BlockOn(Socks5Dialer::New(addr)->Dial("a.example", 80));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Message().find("dial tcp " + addr), std::string::npos) << conn.error().Message();

  EXPECT_FALSE(Socks5Dialer::New("127.0.0.1").ok());
  // Port 0 splits and parses well, so this reaches the range check, while the line above fails for
  // want of a port.
  EXPECT_FALSE(Socks5Dialer::New("127.0.0.1:0").ok());
}

}  // namespace
}  // namespace proxies
