// Shared fixture of the runtime's tests: an Echo service on our server.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "rpc/server.h"
#include "rpc/testdata/echo.pb.h"
#include "rpc/typed.h"
#include "utils/runtime/runtime.h"

namespace rpctest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both paths live here so that the handlers registered below and the clients under test use the
// same string.
inline const rpc::UnaryMethod<EchoReq, EchoRes> kUnary{"/rpctest.Echo/Unary"};
inline const rpc::ServerStreamMethod<EchoReq, EchoRes> kStream{"/rpctest.Echo/Stream"};

// Atomic because handlers on the runtime bump these counters while a test reads them from its own
// thread.
struct EchoStats {
  std::atomic<int> unary_calls{0};
  std::atomic<int> cancelled_seen{0};
  std::atomic<int> streams_started{0};
};

// Both handlers capture their own copy of the stats pointer, so the counters outlive the caller's
// reference.
inline void RegisterEcho(rpc::Server& srv, std::shared_ptr<EchoStats> stats = std::make_shared<EchoStats>()) {
  rpc::RegisterUnary<EchoReq, EchoRes>(
      srv, kUnary.path, [stats](rpc::CallContext ctx, EchoReq req) -> asio::awaitable<errors::Result<EchoRes>> {
        stats->unary_calls++;
        if (req.delay_ms() > 0) {
          // Completes early when the call is cancelled; the timer is owned here.
          auto ex = co_await asio::this_coro::executor;
          // Held by shared_ptr because a posted cancel can still be queued after the handler has
          // returned.
          auto t = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(req.delay_ms()));
          uint64_t id = ctx.OnCancel([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
          co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
          ctx.RemoveOnCancel(id);
          if (ctx.Cancelled()) stats->cancelled_seen++;
        }
        if (req.fail_code() != 0) co_return rpc::StatusError(static_cast<rpc::Code>(req.fail_code()), req.fail_message());
        EchoRes res;
        res.set_text(req.text());
        res.set_blob(req.blob());
        for (const auto& [k, v] : ctx.IncomingMetadata()) res.add_metadata(k + "=" + v);
        ctx.AddTrailer("x-trailer", "t1");
        co_return res;
      });
  rpc::RegisterStream<EchoReq, EchoRes>(
      srv, kStream.path,
      [stats](rpc::CallContext ctx, EchoReq req, rpc::ServerWriter<EchoRes> w) -> asio::awaitable<errors::Error> {
        stats->streams_started++;
        for (int i = 0; i < req.count(); ++i) {
          // With count 5 and fail_after 2 the client gets indexes 0 and 1, then the error. A
          // fail_after of 0, or one not below count, lets the loop run to its end.
          if (req.fail_after() > 0 && i == req.fail_after()) {
            co_return rpc::StatusError(static_cast<rpc::Code>(req.fail_code()), req.fail_message());
          }
          EchoRes res;
          res.set_text(req.text());
          res.set_index(i);
          res.set_blob(req.blob());
          if (auto err = co_await w.Write(res)) co_return err;
          if (req.delay_ms() > 0) {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer t(ex, std::chrono::milliseconds(req.delay_ms()));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        }
        // With count 0, delay_ms serves only as a switch: the stream sends nothing and stays open
        // until it is cancelled.
        if (req.count() == 0 && req.delay_ms() > 0) {
          // Waits for the client to go away.
          co_await ctx.Done();
          stats->cancelled_seen++;
        }
        co_return errors::Error();
      });
}

// Our server on 127.0.0.1 with a free port, served until Stop.
struct TestServer {
  std::shared_ptr<rpc::Server> srv;
  std::shared_ptr<EchoStats> stats = std::make_shared<EchoStats>();
  unsigned short port = 0;

  explicit TestServer(rpc::ServerOptions opts = {}, unsigned short fixed_port = 0) {
    srv = rpc::Server::New(std::move(opts));
    RegisterEcho(*srv, stats);
    srv->RegisterHealthService();
    // The acceptor is bound and listening before the constructor returns, so clients may connect
    // before ServeTcp first runs. Port 0 lets the system choose, and the real number is read back
    // before the move.
    asio::ip::tcp::acceptor acc(runtime::Executor(), {asio::ip::make_address("127.0.0.1"), fixed_port});
    port = acc.local_endpoint().port();
    // Server and acceptor go in as parameters, which the coroutine frame keeps; captures would die
    // with the temporary lambda.
    runtime::Spawn([](std::shared_ptr<rpc::Server> s, asio::ip::tcp::acceptor a) -> asio::awaitable<void> {
      co_await s->ServeTcp(std::move(a));
    }(srv, std::move(acc)));
  }
  // The spawned coroutine holds its own reference to the server, so dropping srv alone would not
  // end the accept loop.
  ~TestServer() { srv->Stop(); }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace rpctest
