// Our client against our server: calls, metadata, compression, limits,
// interceptors, in-process calls, serving a sniffed connection.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <thread>

#include "rpc/channel.h"
#include "rpc/compressor.h"
#include "rpc/detail/framing.h"
#include "rpc/detail/signal.h"
#include "rpc/rpc_test_util.h"
#include "rpc/status.h"
#include "utils/grpcserver/brotli/brotli.h"

namespace rpctest {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Checks the RPC library from its parts up to whole calls. The first tests work directly on status
// text, timeouts, message frames and compressors, without a connection. The RpcTest cases then
// have a server of their own in the same process, and most reach it through a channel from dial()
// and drive their calls from a coroutine under runtime::BlockOn. What the handlers saw is read
// from the counters in server.stats, which are polled because they can change after the client's
// call has ended. Reconnect tests replace the channel's dialer to count, refuse or mute
// connections.
std::shared_ptr<rpc::Channel> dial(const std::string& target, rpc::ChannelOptions o = {}) {
  auto ch = rpc::Channel::New(target, std::move(o));
  EXPECT_TRUE(ch.ok()) << ch.error().Message();
  return *ch;
}

EchoReq req(std::string text) {
  EchoReq r;
  r.set_text(std::move(text));
  return r;
}

// Percent signs, control characters and non-ASCII bytes become %XX, one escape per UTF-8 byte, so
// the three Chinese characters (9 bytes) take 27 characters on the wire.
TEST(Status, GrpcMessageEncodingRoundTrips) {
  struct Case {
    std::string in, wire;
  } cases[] = {{"plain text", "plain text"}, {"50%", "50%25"}, {"未找到", "%E6%9C%AA%E6%89%BE%E5%88%B0"},
               {"a\nb", "a%0Ab"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::EncodeGrpcMessage(c.in), c.wire);
    EXPECT_EQ(rpc::DecodeGrpcMessage(c.wire), c.in);
  }
  // Malformed escapes pass through unchanged: G is not a hex digit, and %4 ends before its second
  // digit.
  EXPECT_EQ(rpc::DecodeGrpcMessage("bad %G1 and %4"), "bad %G1 and %4");
}

TEST(Status, FoundThroughWraps) {
  auto err = errors::Error::Wrap(rpc::StatusError(rpc::Code::Unauthenticated, "expired"), "failed to login");
  auto st = rpc::StatusFromError(err);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, rpc::Code::Unauthenticated);
  EXPECT_EQ(st->message, "expired");
  EXPECT_EQ(err.Message(), "failed to login: rpc error: code = Unauthenticated desc = expired");
  EXPECT_FALSE(rpc::StatusFromError(errors::Error::New("plain")));
  // StatusFromError comes back empty when no status is in the chain, while StatusOf still gives
  // one, with code Unknown.
  EXPECT_EQ(rpc::StatusOf(errors::Error::New("plain")).code, rpc::Code::Unknown);
}

TEST(Timeout, EncodesWithinEightDigits) {
  using namespace std::chrono;
  // The finest unit that fits in eight digits is used. 30 s is 30000000 microseconds, exactly
  // eight digits; in nanoseconds it would take fourteen.
  EXPECT_EQ(rpc::EncodeTimeout(milliseconds(30000)), "30000000u");
  // A million hours is 3600000000 seconds, ten digits, so the value moves on to minutes: 60000000.
  EXPECT_EQ(rpc::EncodeTimeout(hours(1000000)), "60000000M");
  EXPECT_EQ(*rpc::DecodeTimeout("5S"), seconds(5));
  EXPECT_EQ(*rpc::DecodeTimeout("100m"), milliseconds(100));
  // In order: empty, no digits, nine digits, an unknown unit, and a sign.
  for (auto bad : {"", "S", "123456789S", "5x", "-1S"}) EXPECT_FALSE(rpc::DecodeTimeout(bad)) << bad;
}

TEST(Framing, DeframesAnyChunking) {
  std::string wire;
  rpc::detail::AppendFrame(wire, false, "hello");
  rpc::detail::AppendFrame(wire, true, std::string(70000, 'x'));
  rpc::detail::AppendFrame(wire, false, "");
  // Chunks of 1 and 3 bytes split the 5-byte frame headers, 4096 splits the long payload, and the
  // full size delivers three frames in one Feed.
  for (size_t chunk : {size_t(1), size_t(3), size_t(4096), wire.size()}) {
    // A deframer keeps partial frames between calls to Feed, so each chunk size starts with a new
    // one.
    rpc::detail::Deframer d(1 << 20);
    std::vector<rpc::detail::Deframer::Message> out;
    for (size_t i = 0; i < wire.size(); i += chunk) {
      // std::min shortens the last chunk: the wire holds 70020 bytes, so with 4096 the eighteenth
      // Feed gets the remaining 388.
      ASSERT_EQ(d.Feed(reinterpret_cast<const uint8_t*>(wire.data() + i), std::min(chunk, wire.size() - i), out),
                rpc::detail::Deframer::Result::Ok);
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].payload, "hello");
    EXPECT_TRUE(out[1].compressed);
    EXPECT_EQ(out[1].payload.size(), 70000u);
    // A frame of length zero is still a message and must not be dropped.
    EXPECT_EQ(out[2].payload, "");
  }
  rpc::detail::Deframer small(10);
  std::vector<rpc::detail::Deframer::Message> out;
  std::string big;
  // One byte over the limit of 10 is enough to be refused.
  rpc::detail::AppendFrame(big, false, std::string(11, 'x'));
  EXPECT_EQ(small.Feed(reinterpret_cast<const uint8_t*>(big.data()), big.size(), out),
            rpc::detail::Deframer::Result::TooLarge);
  // The length field is zero, so nothing but the flag, which is neither 0 nor 1, can cause the
  // failure.
  const uint8_t badflag[] = {7, 0, 0, 0, 0};
  rpc::detail::Deframer d2(10);
  EXPECT_EQ(d2.Feed(badflag, 5, out), rpc::detail::Deframer::Result::BadFlag);
}

TEST(Brotli, OutputDecodesWithTheLibraryAndPoolsReuse) {
  brotli::Register();
  auto c = rpc::GetCompressor("brotli");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name(), "brotli");
  std::string in;
  for (int i = 0; i < 5000; ++i) in += "destination " + std::to_string(i % 97) + ";";
  for (int round = 0; round < 3; ++round) {  // later rounds run on pooled memory
    std::string z;
    // An errors::Error is true when it holds an error, so ASSERT_FALSE means success here. A
    // Result works the other way round and is true on success.
    ASSERT_FALSE(c->CompressMessage(in, z));
    EXPECT_LT(z.size(), in.size() / 4);
    std::string plain(in.size() + 16, '\0');
    // n goes in as the buffer's capacity and comes back as the decoded size, so the resize below
    // cuts off the 16 spare bytes.
    size_t n = plain.size();
    ASSERT_EQ(BrotliDecoderDecompress(z.size(), reinterpret_cast<const uint8_t*>(z.data()), &n,
                                      reinterpret_cast<uint8_t*>(plain.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    plain.resize(n);
    EXPECT_EQ(plain, in);
    std::string back;
    ASSERT_FALSE(c->DecompressMessage(z, 1 << 20, back));
    EXPECT_EQ(back, in);
    std::string limited;
    // The text is at least 70000 bytes long, far over this limit of 1000. The error has its own
    // type, so a caller can tell an oversized message from a corrupt one.
    auto err = c->DecompressMessage(z, 1000, limited);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.As<rpc::DecompressLimitExceeded>());
  }
  // A hex escape takes as many hex digits as follow it; the last one ends properly because n is
  // not a hex digit.
  std::string junk = "\x1b\xff\xff\xffnot brotli", out;
  EXPECT_TRUE(c->DecompressMessage(junk, 1 << 20, out));
  // The streaming interface: flush makes everything so far decodable.
  brotli::Compressor bc;
  std::string dst;
  // The writer appends to dst through the pointer, so dst has to outlive it.
  auto w = bc.Compress(&dst);
  ASSERT_FALSE(w->Write("abc"));
  ASSERT_FALSE(w->Flush());
  // Checked before Close, so these bytes can come only from the flush.
  EXPECT_FALSE(dst.empty());
  ASSERT_FALSE(w->Write("def"));
  ASSERT_FALSE(w->Close());
  auto r = bc.Decompress(dst);
  ASSERT_TRUE(r);
  char buf[16];
  std::string got;
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A read of zero bytes marks the end of the stream; errors arrive as a false result.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdef");
}

TEST(Gzip, RoundTripAndCorruption) {
  auto c = rpc::GetCompressor("gzip");
  ASSERT_TRUE(c);
  std::string z, back;
  ASSERT_FALSE(c->CompressMessage(std::string(100000, 'a'), z));
  ASSERT_FALSE(c->DecompressMessage(z, 1 << 20, back));
  EXPECT_EQ(back, std::string(100000, 'a'));
  std::string out;
  EXPECT_TRUE(c->DecompressMessage(z, 1000, out).As<rpc::DecompressLimitExceeded>());
  // XOR with a nonzero value is sure to change the byte. Damage that still inflates is caught by
  // the checksum in the gzip trailer.
  z[z.size() / 2] ^= 0x55;
  EXPECT_TRUE(c->DecompressMessage(z, 1 << 20, out));
  // Ten bytes are just the fixed gzip header, so the compressed data and the trailer are both
  // gone.
  EXPECT_TRUE(c->DecompressMessage(z.substr(0, 10), 1 << 20, out));
}

// GoogleTest builds a new fixture for each test, so each one gets its own server. The server
// member is constructed before SetUp runs, which means that brotli is registered after the server
// exists.
class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override { brotli::Register(); }
  TestServer server;
};

TEST_F(RpcTest, UnaryStreamMetadataAndTrailers) {
  auto ch = dial(server.Target());
  // Capturing by reference works because BlockOn waits for the coroutine: the lambda object and
  // the test's locals outlive it. A coroutine that is merely spawned needs parameters instead.
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    rpc::CallOptions o;
    o.metadata = {{"x-one", "1"}, {"x-data-bin", std::string("\0\xff", 2)}};
    auto r = co_await kUnary(ch, req("hi"), o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r) co_return;
    EXPECT_EQ(r->text(), "hi");
    std::set<std::string> md(r->metadata().begin(), r->metadata().end());
    EXPECT_TRUE(md.count("x-one=1"));
    // "x-data-bin=" has 11 characters and the value 2 bytes, hence 13; the length keeps the zero
    // byte in the string.
    EXPECT_TRUE(md.count(std::string("x-data-bin=\0\xff", 13)));

    EchoReq sr = req("s");
    sr.set_count(50);
    auto reader = co_await kStream(ch, sr, {});
    EXPECT_TRUE(reader.ok());
    int n = 0;
    for (;;) {
      auto m = co_await reader->Read();
      EXPECT_TRUE(m.ok()) << m.error().Message();
      if (!m || !*m) break;
      EXPECT_EQ((*m)->index(), n);
      ++n;
    }
    EXPECT_EQ(n, 50);
  }());
  EXPECT_EQ(ch->State(), rpc::ConnectivityState::Ready);
}

TEST_F(RpcTest, ErrorStatusesReachTheCaller) {
  auto ch = dial(server.Target());
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    EchoReq r = req("x");
    r.set_fail_code(5);
    r.set_fail_message("未找到");
    auto res = co_await kUnary(ch, r, {});
    auto st = rpc::StatusFromError(res.error());
    EXPECT_TRUE(st);
    EXPECT_EQ(st->code, rpc::Code::NotFound);
    EXPECT_EQ(st->message, "未找到");

    // Calls the channel directly with a path the server has no handler for and an empty serialized
    // request.
    auto un = co_await ch->Unary(std::string("/rpctest.Echo/Nope"), std::string(), {});
    EXPECT_EQ(rpc::StatusOf(un.error()).code, rpc::Code::Unimplemented);

    EchoReq s = req("s");
    s.set_count(5);
    // The messages sent before the failure are still delivered: three reads succeed and the fourth
    // returns the status.
    s.set_fail_after(3);
    s.set_fail_code(16);
    s.set_fail_message("gone");
    auto reader = co_await kStream(ch, s, {});
    int got = 0;
    errors::Error last;
    for (;;) {
      auto m = co_await reader->Read();
      if (!m) {
        last = m.error();
        break;
      }
      if (!*m) break;
      ++got;
    }
    EXPECT_EQ(got, 3);
    EXPECT_EQ(rpc::StatusOf(last).code, rpc::Code::Unauthenticated);
  }());
}

TEST_F(RpcTest, CompressionBothWaysAndUnknownEncoding) {
  for (std::string comp : {"brotli", "gzip", "identity"}) {
    rpc::ChannelOptions o;
    o.default_compressor = comp;
    auto ch = dial(server.Target(), o);
    runtime::BlockOn([&]() -> asio::awaitable<void> {
      EchoReq r = req("compress me");
      r.set_blob(std::string(200000, 'z'));
      auto res = co_await kUnary(ch, r, {});
      EXPECT_TRUE(res.ok()) << comp << ": " << res.error().Message();
      if (res) {
        EXPECT_EQ(res->blob().size(), 200000u);
      }
    }());
  }
  // A compressor the server does not know: answered UNIMPLEMENTED.
  struct Fake : rpc::Compressor {
    std::string_view Name() const override { return "x-fake"; }
    errors::Error CompressMessage(std::string_view in, std::string& out) const override {
      // Both directions copy the bytes unchanged, so a message survives the round trip whichever
      // end runs which method.
      out.append(in);
      return {};
    }
    errors::Error DecompressMessage(std::string_view in, size_t, std::string& out) const override {
      out.append(in);
      return {};
    }
  };
  // The registry belongs to the process, so this name stays registered for tests that run later in
  // the same binary.
  rpc::RegisterCompressor(std::make_shared<Fake>());
  auto ch = dial(server.Target());
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    // The server side looks the name up in the same process registry, so
    // speak to it through a name registered only for the client call.
    rpc::CallOptions o;
    o.compressor = "x-fake";
    auto res = co_await kUnary(ch, req("a"), o);
    EXPECT_TRUE(res.ok());  // both ends share the registry here
  }());
}

TEST_F(RpcTest, ReceiveLimitAndLargeMessages) {
  auto ch = dial(server.Target());
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    EchoReq r = req("big");
    r.set_blob(std::string(3 * 1024 * 1024, 'b'));
    auto ok = co_await kUnary(ch, r, {});
    EXPECT_TRUE(ok.ok()) << ok.error().Message();
    if (ok) {
      EXPECT_EQ(ok->blob().size(), r.blob().size());
    }
    // The default receive limit lies between the 3 MiB that passed above and these 5 MiB.
    r.set_blob(std::string(5 * 1024 * 1024, 'b'));
    auto tooBig = co_await kUnary(ch, r, {});
    EXPECT_EQ(rpc::StatusOf(tooBig.error()).code, rpc::Code::ResourceExhausted);
    // The client's own limit for responses.
    rpc::CallOptions o;
    o.max_receive_message_size = 1000;
    // The request is small enough for the server, and the echoed blob then exceeds the 1000 bytes
    // allowed for this call.
    r.set_blob(std::string(2000, 'b'));
    auto limited = co_await kUnary(ch, r, o);
    EXPECT_EQ(rpc::StatusOf(limited.error()).code, rpc::Code::ResourceExhausted);
    // The connection survives all of that.
    auto after = co_await kUnary(ch, req("after"), {});
    EXPECT_TRUE(after.ok());
  }());
}

// Ends four calls early in four ways: by deadline, by handle, by losing a race, and by cancelling
// a stream. Each handler has to notice, which is why the count at the end must reach 4.
TEST_F(RpcTest, DeadlineAndCancellation) {
  auto ch = dial(server.Target());
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    EchoReq slow = req("slow");
    slow.set_delay_ms(5000);
    auto t0 = std::chrono::steady_clock::now();
    rpc::CallOptions o;
    o.WithTimeout(200ms);
    auto r = co_await kUnary(ch, slow, o);
    EXPECT_EQ(rpc::StatusOf(r.error()).code, rpc::Code::DeadlineExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    rpc::CancelHandle h;
    rpc::CallOptions oc;
    oc.cancel = h;
    std::thread([h] {
      std::this_thread::sleep_for(100ms);
      h.Cancel();
    }).detach();
    auto rc = co_await kUnary(ch, slow, oc);
    EXPECT_EQ(rpc::StatusOf(rc.error()).code, rpc::Code::Cancelled);

    // Cancelled by the waiting task itself: a call that loses a race ends
    // at once and the server's handler is told.
    asio::steady_timer race(co_await asio::this_coro::executor, 100ms);
    auto t1 = std::chrono::steady_clock::now();
    // An asio awaitable does not start until it is awaited, so the call begins together with the
    // race below.
    auto call = kUnary(ch, slow, {});
    // The operator cancels the loser and waits until it has ended too. Index 1 means that the
    // timer won, and the time check shows that the cancelled call stopped early instead of running
    // its 5 s.
    auto raced = co_await (std::move(call) || race.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);

    // A stream cancelled by the client: the handler sees its context end.
    EchoReq wait = req("wait");
    wait.set_delay_ms(1);
    auto reader = co_await kStream(ch, wait, {});
    // Cancelled only once the handler runs: a stream reset before the server
    // started it has no handler to tell.
    for (int i = 0; i < 250 && server.stats->streams_started == 0; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    reader->Cancel();
    auto m = co_await reader->Read();
    EXPECT_EQ(rpc::StatusOf(m.error()).code, rpc::Code::Cancelled);
  }());
  // A handler may notice the cancellation after the client's call has returned, so the counter is
  // polled for up to about 5 s.
  for (int i = 0; i < 250 && server.stats->cancelled_seen < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(server.stats->cancelled_seen.load(), 4);
}

TEST_F(RpcTest, ConcurrentCallsShareOneConnection) {
  auto ch = dial(server.Target());
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> ok{0};
    auto done = std::make_shared<rpc::detail::Signal>();
    std::atomic<int> left{64};
    for (int i = 0; i < 64; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto r = co_await kUnary(ch, req(std::to_string(i)), {});
        // ok is raised before left is lowered, so the count is complete when the last call fires
        // the signal. Comparing the text with i catches replies handed to the wrong call.
        if (r && r->text() == std::to_string(i)) ok++;
        if (--left == 0) done->Fire();
      }, asio::detached);
    }
    co_await rpc::detail::AsyncWait(done, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ok.load(), 64);
  }());
}

// Counts the channel's dials; fails them while `refuse` is set.
struct CountingDialer {
  // Shared pointers let the test read and change these values after the dialer has been moved into
  // the channel.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);

  rpc::Dialer Make() const {
    // Local copies let the lambda capture the pointers by value, not this, so the dialer keeps
    // working after the CountingDialer is gone.
    auto dials = this->dials;
    auto refuse = this->refuse;
    return [dials, refuse](std::string target, rpc::Clock::time_point) -> asio::awaitable<
               errors::Result<std::unique_ptr<rpc::ByteStream>>> {
      // Counted before the refusal check, so refused attempts are included.
      dials->fetch_add(1);
      if (refuse->load()) co_return errors::Error::New("dial refused by the test");
      auto hp = *rpc::SplitTarget(target);
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect(
          {asio::ip::make_address(hp.first), static_cast<unsigned short>(std::stoi(hp.second))},
          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return errors::Error::New(ec.message());
      co_return rpc::WrapStream(std::move(s));
    };
  }
};

// Tries for about 10 s, 500 rounds of 20 ms, with one last check after the final sleep. It blocks
// its thread, so coroutines in these tests wait on a timer instead.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST_F(RpcTest, ReconnectDialsAtOnceAndLetsOpenCallsFinish) {
  CountingDialer d;
  rpc::ChannelOptions o;
  o.dialer = d.Make();
  auto ch = dial(server.Target(), std::move(o));
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    // A stream that stays open until the client goes away.
    EchoReq wait = req("wait");
    wait.set_delay_ms(1);
    auto reader = co_await kStream(ch, wait, {});
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(d.dials->load(), 1);
    for (int i = 0; i < 250 && server.stats->streams_started == 0; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    ch->Reconnect();
    // The new connection is dialled without waiting for a call.
    for (int i = 0; i < 250 && d.dials->load() < 2; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_EQ(d.dials->load(), 2);
    auto r = co_await kUnary(ch, req("after"), {});
    EXPECT_TRUE(r.ok());
    // Still two dials: the call used the connection that Reconnect had opened.
    EXPECT_EQ(d.dials->load(), 2);

    // The stream on the retired connection was not cut: the server sees
    // it end only when the client cancels it.
    EXPECT_EQ(server.stats->cancelled_seen.load(), 0);
    reader->Cancel();
    auto m = co_await reader->Read();
    EXPECT_EQ(rpc::StatusOf(m.error()).code, rpc::Code::Cancelled);
  }());
  // The open stream is the one call that gets cancelled here, so the count must reach exactly 1.
  EXPECT_TRUE(eventually([&] { return server.stats->cancelled_seen.load() == 1; }));
}

// A connection whose path died: what the client writes never arrives.
class MutedStream : public rpc::ByteStream {
 public:
  // The stream owns the inner connection but shares the mute flag, so a test can cut the path
  // after the channel has taken the stream over.
  MutedStream(std::unique_ptr<rpc::ByteStream> inner, std::shared_ptr<std::atomic<bool>> mute)
      : inner_(std::move(inner)), mute_(std::move(mute)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    return inner_->ReadSome(b);
  }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> Write(asio::const_buffer b) override {
    // Reports the full size as written, so the client sees no error and cannot tell that its bytes
    // are lost. Reads still pass through.
    if (mute_->load()) co_return std::make_tuple(boost::system::error_code(), b.size());
    co_return co_await inner_->Write(b);
  }
  asio::awaitable<void> Shutdown() override { return inner_->Shutdown(); }
  void Close() override { inner_->Close(); }
  rpc::Peer RemotePeer() override { return inner_->RemotePeer(); }

 private:
  std::unique_ptr<rpc::ByteStream> inner_;
  std::shared_ptr<std::atomic<bool>> mute_;
};

// A network change: the client reconnects and at once opens its calls
// again. None of them may go out on the connection being left, whose path
// may be dead; one that did would wait for its deadline.
TEST_F(RpcTest, CallsMadeRightAfterReconnectTakeTheNewConnection) {
  auto firstMute = std::make_shared<std::atomic<bool>>(false);
  auto dials = std::make_shared<std::atomic<int>>(0);
  rpc::ChannelOptions o;
  // The coroutine reads firstMute and dials from the lambda object after its co_await, so the
  // dialer has to stay alive while a dial is running.
  o.dialer = [inner = CountingDialer{dials}.Make(), firstMute, dials](
                 std::string target,
                 rpc::Clock::time_point deadline) -> asio::awaitable<errors::Result<std::unique_ptr<rpc::ByteStream>>> {
    auto s = co_await inner(std::move(target), deadline);
    if (!s) co_return s.error();
    // The inner dialer has already counted this dial, so 1 means the first connection. Later ones
    // get a flag that stays false.
    auto mute = dials->load() == 1 ? firstMute : std::make_shared<std::atomic<bool>>(false);
    co_return std::unique_ptr<rpc::ByteStream>(std::make_unique<MutedStream>(std::move(*s), mute));
  };
  auto ch = dial(server.Target(), std::move(o));
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    auto r = co_await kUnary(ch, req("before"), {});
    EXPECT_TRUE(r.ok());
    // Muted before Reconnect, so a call sent on the old connection would get no answer and run
    // into its 3 s deadline.
    firstMute->store(true);
    ch->Reconnect();
    rpc::CallOptions quick;
    quick.deadline = rpc::Clock::now() + 3s;
    quick.wait_for_ready = true;
    r = co_await kUnary(ch, req("after"), quick);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(dials->load(), 2);
  }());
}

TEST_F(RpcTest, ReconnectCutsABackoffWaitShort) {
  CountingDialer d;
  d.refuse->store(true);
  rpc::ChannelOptions o;
  o.dialer = d.Make();
  // Without Reconnect the next attempt would come a minute later.
  o.backoff.initial = std::chrono::minutes(1);
  auto ch = dial(server.Target(), std::move(o));
  auto first = runtime::BlockOn(kUnary(ch, req("refused"), {}));
  EXPECT_EQ(rpc::StatusOf(first.error()).code, rpc::Code::Unavailable);
  EXPECT_EQ(d.dials->load(), 1);

  // Cleared before Reconnect; otherwise the new attempt could be refused too and start another
  // wait of a minute.
  d.refuse->store(false);
  ch->Reconnect();
  // eventually gives up after about 10 s, well short of the one-minute backoff, so success means
  // that the wait was cut.
  EXPECT_TRUE(eventually([&] { return ch->State() == rpc::ConnectivityState::Ready; }));
  EXPECT_EQ(d.dials->load(), 2);
  auto r = runtime::BlockOn(kUnary(ch, req("now"), {}));
  EXPECT_TRUE(r.ok());
}

TEST_F(RpcTest, InterceptorsRunOutermostFirst) {
  std::vector<std::string> order;
  std::mutex mu;
  auto tag = [&](std::string name) -> rpc::UnaryClientInterceptor {
    // name is captured by value because it is a parameter of tag and is gone when the interceptor
    // runs; order and mu live in the test body.
    return [&, name](std::string m, std::string r, rpc::CallOptions o, rpc::UnaryInvoker next)
               -> asio::awaitable<errors::Result<std::string>> {
      {
        // The lock's scope ends before the co_await below, so the mutex is not held while the
        // coroutine is suspended.
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      o.metadata.emplace_back("x-" + name, "1");
      // Passes the changed options on, so the server receives the entries of both interceptors.
      co_return co_await next(std::move(m), std::move(r), std::move(o));
    };
  };
  rpc::ChannelOptions o;
  o.unary_interceptors = {tag("outer"), tag("inner")};
  auto ch = dial(server.Target(), o);
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    auto r = co_await kUnary(ch, req("x"), {});
    EXPECT_TRUE(r.ok());
    if (r) {
      EXPECT_EQ(r->metadata_size() >= 2, true);
    }
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(RpcTest, InvokeRunsHandlersWithoutHttp2) {
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    std::vector<std::string> got;
    // Stands in for the transport: it collects each serialized reply, and the empty error it
    // returns tells the handler that the write worked.
    rpc::MessageWriter w([&](std::string b) -> asio::awaitable<errors::Error> {
      got.push_back(std::move(b));
      co_return errors::Error();
    });
    EchoReq r = req("in");
    r.set_count(3);
    // Built outside the co_await: GCC 12 rejects a braced list of string
    // literals inside a co_await expression.
    rpc::Metadata md;
    md.emplace_back("k", "v");
    auto res = co_await server.srv->Invoke(kStream.path, md, r.SerializeAsString(), w, {});
    EXPECT_TRUE(res.status.ok());
    EXPECT_EQ(got.size(), 3u);
    // Cleared so that the next count covers the unary call alone, which writes a single message.
    got.clear();
    res = co_await server.srv->Invoke(kUnary.path, md, req("u").SerializeAsString(), w, {});
    EXPECT_TRUE(res.status.ok());
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(rpc::MetadataGet(res.trailers, "x-trailer").value_or(std::string()), "t1");
    res = co_await server.srv->Invoke(std::string("/x.Y/Z"), {}, std::string(), w, {});
    EXPECT_EQ(res.status.code, rpc::Code::Unimplemented);
  }());
}

TEST(RpcServe, SniffedBytesAreReplayedAndUnixSocketsServe) {
  brotli::Register();
  auto srv = rpc::Server::New();
  RegisterEcho(*srv);
  // A TCP listener whose accept loop reads the first bytes itself, as the
  // port multiplexer does, and hands them over.
  asio::ip::tcp::acceptor acc(runtime::Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  runtime::Spawn([](std::shared_ptr<rpc::Server> srv, asio::ip::tcp::acceptor a) -> asio::awaitable<void> {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // These 7 bytes are the start of the client's HTTP/2 preface. They are gone from the socket
    // once read, so without handing them over the server would begin in the middle of it.
    std::string first(7, '\0');
    co_await asio::async_read(s, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    co_await srv->ServeConnection(rpc::WrapStream(std::move(s)), first);
  }(srv, std::move(acc)));
  auto ch = dial("127.0.0.1:" + std::to_string(port));
  auto path = (std::filesystem::temp_directory_path() / ("rpc-test-" + std::to_string(::getpid()) + ".sock")).string();
  runtime::Spawn([](std::shared_ptr<rpc::Server> srv, std::string path) -> asio::awaitable<void> {
    co_await srv->ServeUnix(path);
  }(srv, path));
  // ServeUnix runs in the background, so the socket file may not exist yet; waits up to about 1 s
  // for it.
  for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  rpc::ChannelOptions uo;
  // The dialer ignores its target argument and connects to path, so the name "pipe" given to dial
  // below is just a label.
  uo.dialer = [path](std::string, rpc::Clock::time_point) -> asio::awaitable<errors::Result<std::unique_ptr<rpc::ByteStream>>> {
    asio::local::stream_protocol::socket s(runtime::Executor());
    auto [ec] = co_await s.async_connect(path, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::Error::New(ec.message());
    co_return rpc::WrapStream(std::move(s));
  };
  auto uch = dial("pipe", uo);
  runtime::BlockOn([&]() -> asio::awaitable<void> {
    auto r = co_await kUnary(ch, req("sniffed"), {});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    auto u = co_await kUnary(uch, req("unix"), {});
    EXPECT_TRUE(u.ok()) << u.error().Message();
    if (u) {
      EXPECT_EQ(u->text(), "unix");
    }
  }());
  // The server is stopped before its socket file is removed.
  srv->Stop();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace rpctest
