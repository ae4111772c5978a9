// The generated stubs against their server bases: paths, streaming, and the
// UNIMPLEMENTED default.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "rpc/services/client_service.h"
#include "rpc/services/ipc_service.h"
#include "utils/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using google::protobuf::Empty;
namespace cv1 = vyr::client::v1;

// Overrides only the methods the test expects to succeed; Logout is left to the generated base.
struct Controller : cv1::ClientServiceServer {
  asio::awaitable<errors::Result<cv1::LoginRes>> Login(rpc::CallContext ctx, cv1::LoginReq req) override {
    cv1::LoginRes res;
    // Joins a request field and a metadata value, so one comparison checks that both arrived:
    // credential "code" and x-k "v" give "tok:code:v".
    res.set_token("tok:" + req.credential() + ":" + rpc::MetadataGet(ctx.IncomingMetadata(), "x-k").value_or(std::string()));
    co_return res;
  }
  asio::awaitable<errors::Error> GetDestinations(rpc::CallContext, Empty, rpc::ServerWriter<cv1::Destinations> w) override {
    for (int i = 0; i < 3; ++i) {
      cv1::Destinations d;
      d.add_gateways()->set_address("gw" + std::to_string(i) + ":443");
      // A failed write ends the stream early and its error becomes the call's result.
      if (auto err = co_await w.Write(d)) co_return err;
    }
    co_return errors::Error();
  }
  asio::awaitable<errors::Result<cv1::SMSCodeRes>> GetSMSCode(rpc::CallContext, cv1::SMSCodeReq) override {
    cv1::SMSCodeRes r;
    r.set_exp(42);
    co_return r;
  }
};

TEST(Services, StubsReachTheirServerBases) {
  auto srv = rpc::Server::New();
  cv1::RegisterClientService(*srv, std::make_shared<Controller>());
  // The server base is registered as it is, with no overrides, so VpnState below reaches its
  // default answer.
  vyr::ipc::RegisterIpcChildService(*srv, std::make_shared<vyr::ipc::IpcChildServiceServer>());
  EXPECT_TRUE(srv->HasMethod("/vyr.client.v1.ClientService/Login"));
  EXPECT_TRUE(srv->HasMethod("/vyr.ipc.IpcChildService/Connect"));
  // Port 0 lets the system pick a free port, which is read before the acceptor is moved away. The
  // acceptor listens from construction, so a client may connect before ServeTcp first runs.
  asio::ip::tcp::acceptor acc(runtime::Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  runtime::Spawn([](std::shared_ptr<rpc::Server> s, asio::ip::tcp::acceptor a) -> asio::awaitable<void> {
    co_await s->ServeTcp(std::move(a));
  }(srv, std::move(acc)));
  auto ch = *rpc::Channel::New("127.0.0.1:" + std::to_string(port), {});
  // The channel is passed as a parameter because a coroutine's parameters are kept in its frame,
  // while captures would stay in the lambda object.
  runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch) -> asio::awaitable<void> {
    cv1::ClientServiceClient c(ch);
    cv1::LoginReq req;
    req.set_credential("code");
    rpc::CallOptions o;
    o.metadata.emplace_back("x-k", "v");
    auto res = co_await c.Login(req, o);
    // EXPECT is used rather than ASSERT, whose plain return does not compile in a coroutine; the
    // value is therefore checked again before use.
    EXPECT_TRUE(res.ok()) << res.error().Message();
    if (res) {
      EXPECT_EQ(res->token(), "tok:code:v");
    }
    auto sms = co_await c.GetSMSCode(cv1::SMSCodeReq());
    EXPECT_TRUE(sms.ok());
    if (sms) {
      EXPECT_EQ(sms->exp(), 42);
    }
    auto reader = co_await c.GetDestinations(Empty());
    EXPECT_TRUE(reader.ok());
    int n = 0;
    for (;;) {
      auto m = co_await reader->Read();
      EXPECT_TRUE(m.ok());
      // Read has three outcomes: an error, an ok result holding no message at the end of the
      // stream, or a message. The first two end the loop, and n then shows whether all three
      // messages came.
      if (!m || !*m) break;
      EXPECT_EQ((*m)->gateways(0).address(), "gw" + std::to_string(n) + ":443");
      ++n;
    }
    EXPECT_EQ(n, 3);
    auto un = co_await c.Logout(Empty());
    EXPECT_EQ(rpc::StatusOf(un.error()).code, rpc::Code::Unimplemented);
    vyr::ipc::IpcChildServiceClient child(ch);
    auto st = co_await child.VpnState(Empty());
    EXPECT_EQ(rpc::StatusOf(st.error()).code, rpc::Code::Unimplemented);
  }(ch));
  // Ends the accept loop spawned above.
  srv->Stop();
}

}  // namespace
