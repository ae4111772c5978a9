/*
 * Drives the error interceptors two ways: through a channel to a test server whose handlers fail
 * in different manners, and by calling a unary interceptor directly with a hand-made call context.
 * Each test compares the status the caller gets with the JSON records that reached a capturing
 * sink. That sink is part of the installed logging configuration, which outlives a single test, so
 * a fresh configuration is installed again at the end.
 */
#include "utils/grpcserver/grpcserver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "rpc/rpc_test_util.h"

namespace grpcserver {
namespace {

using namespace rpctest;

// The mutex lets a handler write a record on one thread while the test body takes the records on
// another.
struct CaptureSink : logging::Sink {
  std::mutex mu;
  std::vector<logging::Json> records;
  void WriteLevel(logging::Level, std::string_view record) override {
    std::lock_guard lock(mu);
    records.push_back(logging::Json::parse(record));
  }
  // Leaves the list empty, so the next call returns only what was logged since; the loop over
  // cases relies on this to count one record per call.
  std::vector<logging::Json> Take() {
    std::lock_guard lock(mu);
    return std::exchange(records, {});
  }
};

class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    auto cfg = std::make_shared<logging::Config>();
    cfg->sinks = {sink};
    logging::Install(cfg);
    rpc::ServerOptions o;
    o.unary_interceptors = {ErrorUnaryServerInterceptor(DefaultLogger())};
    o.stream_interceptors = {ErrorStreamServerInterceptor(DefaultLogger())};
    server = std::make_unique<TestServer>(o);
    auto& srv = *server->srv;
    srv.RegisterUnary("/t.T/Plain", [](rpc::CallContext, std::string) -> asio::awaitable<errors::Result<std::string>> {
      co_return errors::Error::New("disk on fire");
    });
    srv.RegisterUnary("/t.T/Throw", [](rpc::CallContext, std::string) -> asio::awaitable<errors::Result<std::string>> {
      // The co_return below is never reached, but it makes the lambda a coroutine: the exception
      // then leaves when the handler is awaited, not when it is called.
      throw std::runtime_error("boom");
      co_return std::string();
    });
    srv.RegisterUnary("/t.T/ThrowErr", [](rpc::CallContext, std::string) -> asio::awaitable<errors::Result<std::string>> {
      // What is thrown here carries a status, so the caller should still see PermissionDenied and
      // not the generic Unknown of an ordinary exception.
      throw rpc::StatusError(rpc::Code::PermissionDenied, "no");
      co_return std::string();
    });
    srv.RegisterStream("/t.T/StreamThrow",
                       [](rpc::CallContext, std::string, rpc::MessageWriter) -> asio::awaitable<errors::Error> {
                         throw std::logic_error("stream boom");
                         co_return errors::Error();
                       });
    ch = *rpc::Channel::New(server->Target(), {});
  }
  // Replaces the configuration that holds this fixture's sink, so later tests do not log into it.
  void TearDown() override { logging::Install(std::make_shared<logging::Config>()); }

  // Sends the same request whatever the method. The handlers registered in SetUp ignore it; the
  // case for kUnary expects the 5 back as NotFound, together with the message.
  rpc::Status call(std::string method) {
    // Channel and method are passed as arguments, not captured, because parameters are copied into
    // the coroutine frame while captures stay in the lambda object.
    return runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch, std::string m) -> asio::awaitable<rpc::Status> {
      EchoReq r;
      r.set_fail_code(5);
      r.set_fail_message("未找到");
      auto res = co_await ch->Unary(m, r.SerializeAsString(), {});
      // The error is read without asking whether the call succeeded, so this helper suits only
      // methods that are expected to fail.
      co_return rpc::StatusOf(res.error());
    }(ch, std::move(method)));
  }

  std::shared_ptr<CaptureSink> sink;
  std::unique_ptr<TestServer> server;
  std::shared_ptr<rpc::Channel> ch;
};

TEST_F(GrpcServerTest, StatusErrorsPlainErrorsAndCrashes) {
  struct Case {
    std::string method;
    rpc::Code code;
    std::string status_message;
    std::string log_message;
    // True for the handlers that throw, even when the thrown error carries a status; a returned
    // error is logged without a stack trace.
    bool has_stack;
  } cases[] = {
      {kUnary.path, rpc::Code::NotFound, "未找到", "grpc status error", false},
      {"/t.T/Plain", rpc::Code::Unknown, "disk on fire", "unhandled error", false},
      {"/t.T/Throw", rpc::Code::Unknown, "未知错误", "unhandled panic", true},
      {"/t.T/ThrowErr", rpc::Code::PermissionDenied, "no", "grpc status error", true},
  };
  for (const auto& c : cases) {
    auto st = call(c.method);
    EXPECT_EQ(st.code, c.code) << c.method;
    EXPECT_EQ(st.message, c.status_message) << c.method;
    auto recs = sink->Take();
    ASSERT_EQ(recs.size(), 1u) << c.method;
    const auto& rec = recs[0];
    EXPECT_EQ(rec["message"], c.log_message);
    EXPECT_EQ(rec["level"], "error");
    EXPECT_EQ(rec["grpcMethod"], c.method);
    EXPECT_EQ(rec["ip"], "127.0.0.1");
    EXPECT_EQ(rec.contains("stacktrace"), c.has_stack) << c.method;
  }
  // Each case took its own record, so anything found here was logged in addition to the one
  // expected per call.
  auto recs = sink->Take();
  EXPECT_TRUE(recs.empty());
}

TEST_F(GrpcServerTest, StreamCrashIsLoggedAndAnswered) {
  auto st = runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch) -> asio::awaitable<rpc::Status> {
    auto s = co_await ch->ServerStream(std::string("/t.T/StreamThrow"), std::string(), {});
    // The failure may show up when the stream is opened or at the first read; either way its
    // status is what the test checks.
    if (!s) co_return rpc::StatusOf(s.error());
    auto m = co_await (*s)->Read();
    co_return rpc::StatusOf(m.error());
  }(ch));
  EXPECT_EQ(st.code, rpc::Code::Unknown);
  auto recs = sink->Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["message"], "unhandled panic");
  // The exception's own text goes into the record.
  EXPECT_EQ(recs[0]["panic"], "stream boom");
  EXPECT_TRUE(recs[0].contains("stacktrace"));
}

TEST(GrpcServerOptions, SwitchesAndClassifier) {
  auto sink = std::make_shared<CaptureSink>();
  auto cfg = std::make_shared<logging::Config>();
  cfg->sinks = {sink};
  logging::Install(cfg);
  ErrorInterceptorOptions opts;
  opts.passthrough_unhandled = false;
  opts.log_status_errors = false;
  // Stands in for a storage layer's classifier: it recognises one message and leaves every other
  // error to the interceptor's normal handling.
  opts.classify = [](const errors::Error& e) -> std::optional<errors::Error> {
    if (e.Message() == "ent: not found") return rpc::StatusError(rpc::Code::NotFound, "未找到");
    return std::nullopt;
  };
  auto ic = ErrorUnaryServerInterceptor(DefaultLogger(), opts);
  // Wraps the error in a handler that returns it and runs the interceptor around that handler,
  // with no server or channel involved.
  auto run = [&](errors::Error e) {
    rpc::UnaryHandler h = [e](rpc::CallContext, std::string) -> asio::awaitable<errors::Result<std::string>> {
      co_return e;
    };
    // The peer is the unspecified address "::", for which the record is expected to have no ip
    // field.
    return runtime::BlockOn(ic(rpc::CallContext::New("/t.T/M", {}, rpc::Peer{"::", boost::asio::ip::make_address("::")}),
                               std::string(), h));
  };
  auto r1 = run(errors::Error::New("ent: not found"));
  EXPECT_EQ(rpc::StatusOf(r1.error()).message, "未找到");
  // With passthrough off, the caller gets the generic message in place of the error's own text.
  auto r2 = run(errors::Error::New("secret detail"));
  EXPECT_EQ(rpc::StatusOf(r2.error()).message, "未知错误");
  auto r3 = run(rpc::StatusError(rpc::Code::Aborted, "a"));
  EXPECT_EQ(rpc::StatusOf(r3.error()).code, rpc::Code::Aborted);
  // Of the three runs, the classified error is replaced without a record and the Aborted one is
  // silent because log_status_errors is off, which leaves one.
  auto recs = sink->Take();
  ASSERT_EQ(recs.size(), 1u);  // only the unhandled error
  EXPECT_EQ(recs[0]["message"], "unhandled error");
  EXPECT_FALSE(recs[0].contains("ip"));
  logging::Install(std::make_shared<logging::Config>());
}

}  // namespace
}  // namespace grpcserver
