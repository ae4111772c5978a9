// Interop with an independent implementation: our channel against a
// python3-grpcio server, and a python3-grpcio client against our server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/detached.hpp>

#include "rpc/channel.h"
#include "rpc/detail/signal.h"
#include "rpc/rpc_test_util.h"
#include "rpc/testdata/py_peer.h"
#include "utils/grpcclient/grpcclient.h"
#include "utils/grpcserver/brotli/brotli.h"

namespace rpctest {
namespace {

// Runs the RPC channel and server against a Python peer process, and then the channel against a
// TLS listener inside the test. PyPeer starts the peer as server or client; as a server it reports
// its port, and a zero port ends the test. The client-side tests build a channel on that address
// and run their calls under runtime::BlockOn, so the test body goes on once the calls have
// finished. Interceptors, keepalive and backoff are given per channel, while a deadline,
// compressor or cancel handle belongs to one call.
std::string target(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

TEST(Interop, OurClientAgainstGrpcio) {
  PyPeer peer({"server", "--gzip"});
  auto port = peer.Port();
  ASSERT_NE(port, 0);
  auto token = std::make_shared<grpcclient::SharedToken>();
  token->Set("t0k");
  // Both interceptors report to this one counter, so it accumulates over the test: 1 after the
  // failed unary call, 2 after the failed stream.
  std::atomic<int> unauth{0};
  rpc::ChannelOptions o;
  o.unary_interceptors = {grpcclient::AuthUnaryClientInterceptor(token, [&] { unauth++; })};
  o.stream_interceptors = {grpcclient::AuthStreamClientInterceptor(token, [&] { unauth++; })};
  o.default_compressor = "gzip";
  auto ch = *rpc::Channel::New(target(port), o);
  runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch, std::atomic<int>* unauth) -> asio::awaitable<void> {
    // Unary with metadata the server reports back.
    EchoReq r;
    r.set_text("hello");
    rpc::CallOptions mo;
    mo.metadata.emplace_back("x-key", "v1");
    // The explicit length 3 keeps the leading zero byte; built from the literal alone, the string
    // would end there and be empty.
    mo.metadata.emplace_back("x-raw-bin", std::string("\0\x01\xfe", 3));
    auto res = co_await kUnary(ch, r, mo);
    // Coroutines here use EXPECT because ASSERT expands to a plain return, which a coroutine may
    // not contain. The if that follows guards the value instead.
    EXPECT_TRUE(res.ok()) << res.error().Message();
    if (res) {
      std::set<std::string> md(res->metadata().begin(), res->metadata().end());
      EXPECT_TRUE(md.count("x-key=v1"));
      // Length 13 is the 10 characters of "x-raw-bin=" plus the 3 raw bytes.
      EXPECT_TRUE(md.count(std::string("x-raw-bin=\0\x01\xfe", 13)));
      EXPECT_TRUE(md.count("authorization=bearer t0k"));
      EXPECT_EQ(res->text(), "hello");
    }
    // Server streaming.
    EchoReq s;
    s.set_count(200);
    auto reader = co_await kStream(ch, s, {});
    int n = 0;
    for (;;) {
      auto m = co_await reader->Read();
      EXPECT_TRUE(m.ok()) << m.error().Message();
      // There are two ways out: a false result is an error, and a good result holding nothing is
      // the normal end of the stream.
      if (!m || !*m) break;
      EXPECT_EQ((*m)->index(), n++);
    }
    EXPECT_EQ(n, 200);
    // Deadline.
    EchoReq slow;
    slow.set_delay_ms(5000);
    rpc::CallOptions d;
    d.WithTimeout(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    auto late = co_await kUnary(ch, slow, d);
    EXPECT_EQ(rpc::StatusOf(late.error()).code, rpc::Code::DeadlineExceeded);
    // The handler would take 5 s and the deadline is 300 ms, so ending within 3 s shows that the
    // client did not wait for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // UNAUTHENTICATED runs the handler once and still fails.
    EchoReq un;
    un.set_fail_code(16);
    un.set_fail_message("令牌过期");
    auto ur = co_await kUnary(ch, un, {});
    auto st = rpc::StatusFromError(ur.error());
    EXPECT_TRUE(st && st->code == rpc::Code::Unauthenticated && st->message == "令牌过期");
    EXPECT_EQ(unauth->load(), 1);
    // A stream failing on receive.
    EchoReq fs;
    fs.set_count(5);
    // Two of the five messages arrive before the failure, so got has to stop at 2.
    fs.set_fail_after(2);
    fs.set_fail_code(16);
    auto fr = co_await kStream(ch, fs, {});
    int got = 0;
    rpc::Status last;
    for (;;) {
      auto m = co_await fr->Read();
      if (!m) {
        last = rpc::StatusOf(m.error());
        break;
      }
      if (!*m) break;
      ++got;
    }
    EXPECT_EQ(got, 2);
    EXPECT_EQ(last.code, rpc::Code::Unauthenticated);
    EXPECT_EQ(unauth->load(), 2);
    // Cancellation.
    rpc::CancelHandle h;
    rpc::CallOptions co;
    co.cancel = h;
    // The thread holds its own copy of the handle, so it needs nothing from this coroutine's frame
    // after being detached.
    std::thread([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      h.Cancel();
    }).detach();
    auto cr = co_await kUnary(ch, slow, co);
    EXPECT_EQ(rpc::StatusOf(cr.error()).code, rpc::Code::Cancelled);
    // A 3 MiB message both ways (gzip on both legs).
    EchoReq big;
    big.set_blob(std::string(3 << 20, 'q'));
    rpc::CallOptions bo;
    bo.max_receive_message_size = 8 << 20;
    auto br = co_await kUnary(ch, big, bo);
    EXPECT_TRUE(br.ok()) << br.error().Message();
    if (br) {
      EXPECT_EQ(br->blob(), big.blob());
    }
    // Identity works as well.
    rpc::CallOptions io;
    // Overrides the channel's gzip default for this one call.
    io.compressor = "identity";
    auto ir = co_await kUnary(ch, r, io);
    EXPECT_TRUE(ir.ok());
  }(ch, &unauth));
}

TEST(Interop, TooManyPingsDoublesTheKeepaliveInterval) {
  PyPeer peer({"server", "--strict-pings"});
  auto port = peer.Port();
  ASSERT_NE(port, 0);
  rpc::ChannelOptions o;
  o.keepalive.interval = std::chrono::milliseconds(50);
  o.keepalive.timeout = std::chrono::milliseconds(2000);
  auto ch = *rpc::Channel::New(target(port), o);
  EXPECT_EQ(ch->KeepaliveInterval().count(), 50);
  runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch) -> asio::awaitable<void> {
    // An open call keeps the pings going (no pings without calls).
    EchoReq wait;
    wait.set_delay_ms(1);
    auto reader = co_await kStream(ch, wait, {});
    EXPECT_TRUE(reader.ok());
    auto ex = co_await asio::this_coro::executor;
    // Polls for up to 100 rounds of 50 ms, about 5 s, and stops at the first change, so the check
    // below sees a single doubling from 50 to 100.
    for (int i = 0; i < 100 && ch->KeepaliveInterval().count() == 50; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_EQ(ch->KeepaliveInterval().count(), 100);
    reader->Cancel();
  }(ch));
}

TEST(Interop, GracefulGoawayAndReconnectAfterRestart) {
  unsigned short port;
  rpc::ChannelOptions o;
  o.backoff.initial = std::chrono::milliseconds(100);
  o.backoff.max = std::chrono::milliseconds(200);
  // Declared outside the block, like port, because the same channel has to outlive the first peer
  // and find the second.
  std::shared_ptr<rpc::Channel> ch;
  {
    PyPeer peer({"server"});
    port = peer.Port();
    ASSERT_NE(port, 0);
    ch = *rpc::Channel::New(target(port), o);
    runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch, PyPeer* peer) -> asio::awaitable<void> {
      EchoReq slow;
      slow.set_delay_ms(600);
      // The in-flight call survives the server's graceful GOAWAY.
      auto ex = co_await asio::this_coro::executor;
      auto done = std::make_shared<rpc::detail::Signal>();
      auto result = std::make_shared<errors::Result<EchoRes>>();
      // The call runs in its own coroutine so that this one can stop the peer meanwhile. The
      // result is stored before the signal fires, so it is complete once the wait below returns.
      asio::co_spawn(ex, [](std::shared_ptr<rpc::Channel> ch, EchoReq slow, std::shared_ptr<errors::Result<EchoRes>> out,
                            std::shared_ptr<rpc::detail::Signal> done) -> asio::awaitable<void> {
        *out = co_await kUnary(ch, slow, {});
        done->Fire();
      }(ch, slow, result, done), asio::detached);
      // Stops the peer about 150 ms into a 600 ms call, when the request has had time to arrive
      // and the reply is still outstanding.
      asio::steady_timer t(ex, std::chrono::milliseconds(150));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      peer->Send("stop 5");
      co_await rpc::detail::AsyncWait(done, asio::as_tuple(asio::use_awaitable));
      EXPECT_TRUE(result->ok()) << result->error().Message();
    }(ch, &peer));
    EXPECT_EQ(peer.Wait(), 0);
  }
  // With the server gone, a call fails fast with UNAVAILABLE.
  runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch) -> asio::awaitable<void> {
    auto r = co_await kUnary(ch, EchoReq(), {});
    EXPECT_EQ(rpc::StatusOf(r.error()).code, rpc::Code::Unavailable);
  }(ch));
  // The port must be the old one, because the channel keeps the target it was created with.
  PyPeer again({"server", "--port=" + std::to_string(port)});
  ASSERT_EQ(again.Port(), port);
  runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch) -> asio::awaitable<void> {
    rpc::CallOptions w;
    // Holds the call until the channel has reconnected, where the call above failed instead; the
    // 10 s deadline bounds the wait.
    w.wait_for_ready = true;
    w.WithTimeout(std::chrono::seconds(10));
    EchoReq r;
    r.set_text("back");
    auto res = co_await kUnary(ch, r, w);
    EXPECT_TRUE(res.ok()) << res.error().Message();
  }(ch));
}

TEST(Interop, GrpcioClientAgainstOurServer) {
  brotli::Register();
  TestServer server;
  PyPeer client({"client", server.Target()});
  std::string out = client.ReadAll();
  // The output is read first so that it can explain a bad exit status.
  EXPECT_EQ(client.Wait(), 0) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
}

}  // namespace
}  // namespace rpctest

#include <boost/asio/ssl.hpp>

namespace rpctest {
namespace {

// TLS with ALPN "h2" and the server name checked against our own test CA.
TEST(Tls, VerifiesTheServerAndNegotiatesH2) {
  auto dir = std::filesystem::temp_directory_path() / ("rpc-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string d = dir.string();
  // Makes a CA and a server key, then signs a certificate whose alternative name is DNS:localhost.
  // The steps are joined by &&, so one failing step makes the whole command return nonzero.
  std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost "
      ">/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost' > ext && openssl x509 -req -in srv.csr -CA ca.pem "
      "-CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  auto sctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  sctx->use_certificate_chain_file(d + "/srv.pem");
  sctx->use_private_key_file(d + "/srv.key", asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(
      sctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        // ALPN names are length-prefixed: the byte 2, then "h2", 3 bytes in all. A client whose
        // list lacks h2 is refused with a fatal alert.
        return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen,
                                     reinterpret_cast<const unsigned char*>("\x02h2"), 3, in, inlen) ==
                       OPENSSL_NPN_NEGOTIATED
                   ? SSL_TLSEXT_ERR_OK
                   : SSL_TLSEXT_ERR_ALERT_FATAL;
      },
      nullptr);
  auto srv = rpc::Server::New();
  RegisterEcho(*srv);
  asio::ip::tcp::acceptor acc(runtime::Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  // The coroutine outlives this statement and the lambda object with it, so server, acceptor and
  // context are passed as parameters, which live in the coroutine frame.
  runtime::Spawn([](std::shared_ptr<rpc::Server> srv, asio::ip::tcp::acceptor a,
                    std::shared_ptr<asio::ssl::context> ctx) -> asio::awaitable<void> {
    // One turn for each of the two channels below; a failed handshake uses up its turn without
    // ending the loop.
    for (int i = 0; i < 2; ++i) {
      auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(s), *ctx);
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (hec) continue;
      // Served in a coroutine of its own, so the first connection can stay open while the loop
      // accepts the second.
      asio::co_spawn(a.get_executor(), srv->ServeConnection(rpc::WrapStream(std::move(tls)), ""), asio::detached);
    }
  }(srv, std::move(acc), sctx));

  rpc::ChannelOptions good;
  good.tls = certpool::CertPool::FromPems({read(d + "/ca.pem")});
  auto ch = *rpc::Channel::New("localhost:" + std::to_string(port), good);
  EchoReq r;
  r.set_text("tls");
  auto res = runtime::BlockOn(kUnary(ch, r, {}));
  EXPECT_TRUE(res.ok()) << res.error().Message();
  // The same server under a name its certificate does not carry.
  rpc::ChannelOptions wrong;
  wrong.tls = certpool::CertPool::FromPems({read(d + "/ca.pem")});
  // This name takes the place of the dialled address in the certificate check. The certificate
  // carries localhost, so the connection fails although its CA is accepted.
  wrong.server_name = "controller.example";
  auto bad = *rpc::Channel::New("127.0.0.1:" + std::to_string(port), wrong);
  auto res2 = runtime::BlockOn(kUnary(bad, r, {}));
  EXPECT_EQ(rpc::StatusOf(res2.error()).code, rpc::Code::Unavailable);
  srv->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rpctest
