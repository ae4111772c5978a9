// DashboardService in process (rpc::Server::Invoke, the bridge's path) with
// the real core State, controller client (never dialled), emitters and a
// VPN stand-in whose state the test sets.
#include "dashboards/dashboard_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "apikeys/apikeys.h"
#include "clients/client_service.h"
#include "core/status_messages.h"
#include "core/user_messages.h"
#include "dashboards/dashboards.h"
#include "dashboards/grpcweb.h"
#include "httpservers/server.h"
#include "rpc/server.h"
#include "utils/runtime/runtime.h"

namespace dashboards {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Start and Stop only set `state`; they publish nothing on `updated`, so a test that wants
// GetState to hear of a change must set `state` and call Publish itself. The fields are atomic
// because service calls run on the runtime's threads while the test thread reads and sets them.
class FakeVpn final : public vpn::IVpn {
 public:
  errors::Error Start() override {
    starts++;
    state = vpn::StateOn;
    return {};
  }
  vpn::State State() const override { return state.load(); }
  events::EventEmitter<vpn::State>& StateUpdated() override { return updated; }
  errors::Error Stop() override {
    stops++;
    state = vpn::StateOff;
    return {};
  }
  std::atomic<vpn::State> state{vpn::StateOff};
  std::atomic<int> starts{0}, stops{0};
  events::EventEmitter<vpn::State> updated;
};

// Every call succeeds and touches nothing, so SysProxyMgr can switch its own state without
// changing the proxy settings of the machine that runs the tests.
class NoTool final : public proxies::ISysProxyTool {
 public:
  errors::Error EnsurePresent(const std::string&) override { return {}; }
  errors::Error TurnOn(const std::string&) override { return {}; }
  errors::Error TurnOff(const std::string&) override { return {}; }
};

// What a stream sent, with the time each message came.
struct Received {
  // Guards `states`: the stream's writer appends on a runtime thread while the test thread polls.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, vyr::dashboard::State>> states;
  size_t size() {
    std::lock_guard l(mu);
    return states.size();
  }
  // Returns a copy, so the caller can inspect it after the lock is released while the stream keeps
  // appending. An index past the end throws.
  vyr::dashboard::State at(size_t i) {
    std::lock_guard l(mu);
    return states.at(i).second;
  }
};

class DashboardServerTest : public ::testing::Test {
 protected:
  // Builds a fresh service from the fixture's fields. `connections_` and `apiKey_` are copied into
  // the Deps here, so a test must set them before this call; `vpn_` is shared, so its state can be
  // changed at any time.
  void build(std::string mode, bool withVpn = true, std::chrono::milliseconds stateDelay = 100ms,
             std::string controllerSource = "") {
    state_ = std::make_unique<core::State>(
        core::StateSettings{".", ".", mode, "127.0.0.1:1", true, std::move(controllerSource)});
    state_->SetListenPort(10800);
    Deps d;
    d.state = state_.get();
    d.clientService = *clients::ClientService::New("127.0.0.1:1", true);
    // The lambda captures its own shared_ptr, not the fixture. Without a VPN `d.vpn` stays an
    // empty function, which DashboardServer reads as no VPN at all.
    auto vpn = vpn_;
    if (withVpn) d.vpn = [vpn] { return std::static_pointer_cast<vpn::IVpn>(vpn); };
    metrics::Metric::Deps md;
    md.StartReporter = false;
    d.sampler = metrics::Metric::New(md);
    // Takes a copy of `d.vpn`, so it must be set by now. Both toggles therefore act on the same
    // FakeVpn and SysProxyMgr that the test inspects.
    d.modeSwitch = std::make_shared<netmodes::ModeSwitch>(
        std::make_shared<proxies::SysProxyMgr>(std::make_shared<NoTool>()), d.vpn, [] { return 10800; });
    d.hostname = [] { return std::string("host"); };
    d.connections = connections_;
    // Short enough that a test can wait for several tables, where the default would take a second
    // for each.
    d.connectionsPeriod = 50ms;
    d.apiKey = apiKey_;
    d.stateDelay = stateDelay;
    handler_ = NewHttpHandler(std::move(d));
  }

  // Runs one call to its end on the test thread, straight through Invoke and without HTTP. The
  // empty body parses as Empty, and also as a LoginCodeReq with no field set. The writer drops
  // what it gets, since unary results come back in the InvokeResult.
  rpc::InvokeResult unary(const std::string& method) {
    return runtime::BlockOn(handler_.server->Invoke("/vyr.dashboard.DashboardService/" + method, {}, "",
                                                    rpc::MessageWriter([](std::string) -> asio::awaitable<errors::Error> {
                                                      co_return errors::Error();
                                                    }),
                                                    rpc::InvokeOptions()));
  }

  // Opens GetState; returns the future of the call's end. `during` runs
  // inside the write of each State, while the stream is busy sending it.
  std::future<rpc::InvokeResult> openState(Received& got, rpc::CancelHandle cancel,
                                           std::function<void(size_t)> during = nullptr) {
    rpc::InvokeOptions opts;
    opts.cancel = cancel;
    // `got` is held by reference, so the Received must outlive the call: cancel and wait on the
    // future before it goes out of scope.
    rpc::MessageWriter w([&got, during](std::string bytes) -> asio::awaitable<errors::Error> {
      vyr::dashboard::State s;
      s.ParseFromString(bytes);
      size_t index;
      {
        // The lock covers only the append and ends before `during` runs, so the hook may take its
        // time or read `got` itself. The index is read before the append, so the first State has
        // index 0.
        std::lock_guard l(got.mu);
        index = got.states.size();
        got.states.emplace_back(Clock::now(), std::move(s));
      }
      if (during) during(index);
      co_return errors::Error();
    });
    // Runs the stream on the runtime and hands back a future, leaving the test thread free to make
    // changes while the stream is open.
    return asio::co_spawn(runtime::Executor(),
                          handler_.server->Invoke("/vyr.dashboard.DashboardService/GetState", {}, "", w, opts),
                          asio::use_future);
  }

  // Polls every 2 ms for up to 10 seconds, then evaluates the condition once more, so `cond` must
  // bear repeated calls. A failed ASSERT returns from this helper only; the test itself goes on.
  static void waitFor(const std::function<bool()>& cond) {
    auto end = Clock::now() + 10s;
    while (!cond() && Clock::now() < end) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(cond());
  }

  std::shared_ptr<FakeVpn> vpn_ = std::make_shared<FakeVpn>();
  std::function<std::vector<tunnel::ConnInfo>()> connections_;
  std::unique_ptr<core::State> state_;
  std::string apiKey_;  // default: the run's key
  // Declared after `state_` so that it is destroyed first: the Deps inside hold a raw pointer to
  // that State.
  HttpHandler handler_;
};

TEST_F(DashboardServerTest, StateStreamShowsEveryBurstAndEveryMessage) {
  build("standalone", true, 50ms);
  Received got;
  rpc::CancelHandle cancel;
  // Taken before the call starts, so the gap to the first State can't come out shorter than the
  // delay the stream really kept.
  auto opened = Clock::now();
  // While the first State is being written: a burst of changes from every
  // source, and a sign-in failure. Neither may be lost because the stream
  // was busy.
  constexpr int kChanges = 24;
  // The changes to be folded: 20 SetMsg, one VPN event, SetStatus, SetDetail and one system-proxy
  // event make the 24 of kChanges. The user message is counted apart.
  auto done = openState(got, cancel, [&](size_t index) {
    if (index != 0) return;
    for (int i = 0; i < 20; ++i) state_->SetMsg("m" + std::to_string(i));
    // Set by hand before the event, because Publish doesn't alter what FakeVpn::State() returns.
    vpn_->state = vpn::StateOn;
    vpn_->updated.Publish(vpn::StateOn);
    // Comes after the loop, so the final text must be the status's own and not "m19".
    state_->SetStatus(core::kStatusSucceed);
    state_->SetDetail("gateway 10.0.0.1:443 refused the ticket");
    core::UserMessages().Publish(core::UserMessage{"critical", "登录失败"});
    handler_.dashboard->SysProxyMgr()->UpdatedEvent.Publish("on");
  });
  auto isFinal = [](const vyr::dashboard::State& s) {
    return s.ok() && s.vpn() == vyr::dashboard::VpnStateOn && s.msg() == core::StatusMessage(core::kStatusSucceed) &&
           s.detail() == "gateway 10.0.0.1:443 refused the ticket";
  };
  // Counts from index 1, since the first State was built before the burst. It takes the lock, so
  // it can't be called while `got.mu` is held.
  auto count = [&](const std::function<bool(const vyr::dashboard::State&)>& pred) {
    std::lock_guard l(got.mu);
    size_t n = 0;
    for (size_t i = 1; i < got.states.size(); ++i) n += pred(got.states[i].second);
    return n;
  };
  auto isMessage = [](const vyr::dashboard::State& s) { return s.has_message(); };
  // Waits for both kinds: exactly one State that carries the user message, and at least one
  // without it that shows the changes.
  waitFor([&] { return count(isMessage) == 1 && count([&](auto& s) { return !isMessage(s); }) >= 1; });
  {
    std::lock_guard l(got.mu);
    EXPECT_GE(got.states[0].first - opened, 50ms);  // the first one waits for the delay
  }
  auto first = got.at(0);
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first.port(), 10800);
  EXPECT_EQ(first.vpn(), vyr::dashboard::VpnStateOff);
  EXPECT_FALSE(first.has_message());

  // Made before the first write ended, every change is in whatever came
  // after it; the burst was folded, not sent once per change.
  for (size_t i = 1; i < got.size(); ++i) {
    auto s = got.at(i);
    EXPECT_TRUE(isFinal(s)) << i << ": " << s.ShortDebugString();
    if (s.has_message()) {
      EXPECT_EQ(s.message().type(), "critical");
      EXPECT_EQ(s.message().message(), "登录失败");
    }
  }
  // Folding is checked loosely, as timing may split the burst: fewer than 12 plain States for 24
  // changes.
  EXPECT_LT(count([&](auto& s) { return !isMessage(s); }), size_t(kChanges / 2));

  // A user message while the stream waits: sent with the State of now.
  core::UserMessages().Publish(core::UserMessage{"info", "x"});
  waitFor([&] { return count(isMessage) == 2; });
  // States without a message pass the filter harmlessly, because protobuf then returns a default
  // message whose type is "".
  for (size_t i = 1; i < got.size(); ++i) {
    auto s = got.at(i);
    if (s.message().type() == "info") {
      EXPECT_EQ(s.message().message(), "x");
      EXPECT_TRUE(isFinal(s));
    }
  }

  // Ending the call removes every subscription.
  cancel.Cancel();
  // Waiting for the call's end comes first; before that the stream may still hold its listeners
  // and the checks below would race with it.
  EXPECT_TRUE(done.get().status.ok());
  EXPECT_FALSE(state_->UpdatedEvent.HasListeners());
  EXPECT_FALSE(vpn_->updated.HasListeners());
  EXPECT_FALSE(core::UserMessages().HasListeners());
  EXPECT_FALSE(handler_.dashboard->SysProxyMgr()->UpdatedEvent.HasListeners());
}

// The fake starts off, so the first toggle starts it and the second stops it. While busy the call
// is refused, and the sum of starts and stops stays at 2.
TEST_F(DashboardServerTest, ToggleVpnFollowsTheVpnState) {
  build("standalone");
  EXPECT_TRUE(unary("ToggleVpn").status.ok());
  EXPECT_EQ(vpn_->starts.load(), 1);
  EXPECT_TRUE(unary("ToggleVpn").status.ok());
  EXPECT_EQ(vpn_->stops.load(), 1);
  vpn_->state = vpn::StateBusy;
  auto busy = unary("ToggleVpn").status;
  EXPECT_EQ(busy.code, rpc::Code::FailedPrecondition);
  EXPECT_EQ(busy.message, "VPN切换中，请稍后再试");
  EXPECT_EQ(vpn_->starts.load() + vpn_->stops.load(), 2);
}

TEST_F(DashboardServerTest, WithoutVpnToggleIsRefusedAndStateReadsOff) {
  build("standalone", false);
  EXPECT_EQ(unary("ToggleVpn").status.code, rpc::Code::Unavailable);
  EXPECT_EQ(handler_.dashboard->BuildState().vpn(), vyr::dashboard::VpnStateOff);
}

// The host application owns the sign-in in plugin mode: no call of the
// local API signs in or out behind its back.
TEST_F(DashboardServerTest, PluginModeLoginIsRefused) {
  build("plugin");
  // The same empty LoginWithCode request gives InvalidArgument in standalone mode, so here the
  // mode is checked before the code.
  for (const char* method : {"Login", "LoginWithCode", "Logout"}) {
    auto st = unary(method).status;
    EXPECT_EQ(st.code, rpc::Code::Unavailable) << method;
    EXPECT_EQ(st.message, "请在岚信中登录") << method;
  }
}

TEST_F(DashboardServerTest, SessionNamesTheControllerAndItsSource) {
  // The starter's word on the source stands; without it, an address other
  // than the build's came from the command line.
  for (const char* source : {"managed", ""}) {
    build("standalone", true, 100ms, source);
    auto s = handler_.dashboard->BuildSession();
    EXPECT_EQ(s.controlleraddr(), "127.0.0.1:1");
    EXPECT_EQ(s.controllersource(), *source ? source : "command line");
  }
  auto s = handler_.dashboard->BuildSession();
  EXPECT_TRUE(s.insecure());
  // Signed out: no end of a session, no destinations.
  EXPECT_FALSE(s.has_expiresat());
  EXPECT_EQ(s.destinations_size(), 0);
  EXPECT_EQ(unary("LoginWithCode").status.code, rpc::Code::InvalidArgument);
}

TEST_F(DashboardServerTest, SysProxyToggleFlipsTheStateAndTheStream) {
  build("standalone");
  Received got;
  rpc::CancelHandle cancel;
  auto done = openState(got, cancel);
  // The first State must be out before the toggle, or the change could be folded into it and no
  // second State would come.
  waitFor([&] { return got.size() == 1; });
  EXPECT_TRUE(unary("SysProxyToggle").status.ok());
  waitFor([&] { return got.size() == 2; });
  EXPECT_EQ(got.at(1).sysproxy(), 1);
  cancel.Cancel();
  // Ends the call before `got`, which the writer refers to, is destroyed.
  done.get();
}

TEST_F(DashboardServerTest, ConnectionTableIsReadOnlyWhileAStreamIsOpen) {
  std::atomic<int> reads{0};
  connections_ = [&reads] {
    // The nth read reports 100n bytes up and 2000n down, so the numbers tell which read a message
    // came from: the first has 2000 down, the third 6000.
    int n = ++reads;
    tunnel::ConnInfo tcp{false, 40001, "app.corp.internal", 443, "gw:8443", 100 * n, 2000 * n, 1500ms};
    tunnel::ConnInfo udp{true, 40002, "8.8.8.8", 53, "", 40, 80, 250ms};
    return std::vector<tunnel::ConnInfo>{tcp, udp};
  };
  build("standalone");
  // Three periods of 50 ms: a timer that ran without a stream would have read the table by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(reads.load(), 0);  // no stream, no work

  std::mutex mu;
  std::vector<vyr::dashboard::Connections> got;
  rpc::CancelHandle cancel;
  rpc::InvokeOptions opts;
  opts.cancel = cancel;
  rpc::MessageWriter w([&](std::string bytes) -> asio::awaitable<errors::Error> {
    vyr::dashboard::Connections c;
    c.ParseFromString(bytes);
    std::lock_guard l(mu);
    got.push_back(std::move(c));
    co_return errors::Error();
  });
  auto done = asio::co_spawn(runtime::Executor(),
                             handler_.server->Invoke("/vyr.dashboard.DashboardService/GetConnections", {}, "", w, opts),
                             asio::use_future);
  auto count = [&] {
    std::lock_guard l(mu);
    return got.size();
  };
  waitFor([&] { return count() >= 3; });
  cancel.Cancel();
  EXPECT_TRUE(done.get().status.ok());
  // Taken after the call has ended, so a read still under way at the cancel isn't mistaken for a
  // later one.
  int afterEnd = reads.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(reads.load(), afterEnd);

  std::lock_guard l(mu);
  const auto& first = got[0];
  ASSERT_EQ(first.connections_size(), 2);
  const auto& row = first.connections(0);
  EXPECT_EQ(row.protocol(), "tcp");
  EXPECT_EQ(row.clientport(), 40001);
  EXPECT_EQ(row.host(), "app.corp.internal");
  EXPECT_EQ(row.port(), 443);
  EXPECT_TRUE(row.isproxy());
  EXPECT_EQ(row.gateway(), "gw:8443");
  EXPECT_EQ(row.bytesup(), 100);
  EXPECT_EQ(row.bytesdown(), 2000);
  // An age of 1500 ms is split into 1 second and 500000000 nanoseconds.
  EXPECT_EQ(row.age().seconds(), 1);
  EXPECT_EQ(row.age().nanos(), 500000000);
  EXPECT_EQ(first.connections(1).protocol(), "udp");
  // The UDP row has an empty gateway and so counts as not proxied.
  EXPECT_FALSE(first.connections(1).isproxy());
  // Each message is read afresh.
  EXPECT_GT(got[2].connections(0).bytesdown(), got[0].connections(0).bytesdown());
}

TEST(UuidText, SixteenBytesOnly) {
  // The explicit length makes the id exactly 16 bytes, which print in groups of 4, 2, 2, 2 and 6.
  std::string id("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  EXPECT_EQ(UuidText(id), "12345678-9abc-def0-0123-456789abcdef");
  EXPECT_EQ(UuidText("short"), "");
}

}  // namespace
}  // namespace dashboards

namespace dashboards {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// The whole handler on a loopback port, as the service core serves it.
class DashboardHttpTest : public DashboardServerTest {
 protected:
  // Port 0 lets the system pick a free port, so test runs don't collide. The acceptor already
  // listens here, so its port is known before serve().
  void SetUp() override {
    acceptor_ = std::make_shared<tcp::acceptor>(runtime::Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  // Closing makes the pending accept finish with an error, which ends the loop in serve().
  void TearDown() override { acceptor_->close(); }
  // Call after build(), which makes the State and the handler used here. It replaces the State's
  // port of 10800 with the real one.
  void serve() {
    state_->SetListenPort(acceptor_->local_endpoint().port());
    auto server = httpservers::Server::New(handler_.handler);
    // The acceptor and server are passed as parameters, which live in the coroutine's frame.
    // Captures would die with the temporary lambda while the loop still runs.
    runtime::Spawn([](std::shared_ptr<tcp::acceptor> a, std::shared_ptr<httpservers::Server> srv) -> asio::awaitable<void> {
      for (;;) {
        auto [ec, sock] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        srv->ServeConn(std::move(sock), "");
      }
    }(acceptor_, server));
  }
  // Sends one blocking request on a new connection and returns the HTTP status. An empty `key`
  // leaves the header out altogether, so a missing key and a wrong one can be tested apart.
  int request(http::verb verb, const std::string& path, const std::string& key, std::string body = "") {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(acceptor_->local_endpoint());
    // Host and Origin name the same address, as in a request from the served page itself.
    std::string host = "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
    http::request<http::string_body> req(verb, path, 11);
    req.set(http::field::host, host);
    req.set(http::field::origin, "http://" + host);
    if (!body.empty()) req.set(http::field::content_type, "application/grpc-web+proto");
    if (!key.empty()) req.set(apikeys::kHeader, key);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.result_int();
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// The key that NewHttpHandler takes by default is the run's; a call without
// it changes nothing.
TEST_F(DashboardHttpTest, CallsAndTheBundleNeedTheRunsKey) {
  build("standalone");
  serve();
  // Even an empty message is framed with a header, so the body isn't empty and request() sets the
  // gRPC-Web content type.
  const std::string call = grpcweb::EncodeMessage("");
  const std::string toggle = "/vyr.dashboard.DashboardService/ToggleVpn";
  EXPECT_EQ(request(http::verb::post, toggle, "", call), 401);
  EXPECT_EQ(request(http::verb::post, toggle, apikeys::NewKey(), call), 401);
  EXPECT_EQ(request(http::verb::post, "/vyr.dashboard.DashboardService/SysProxyToggle", "", call), 401);
  // A 401 alone wouldn't prove that nothing ran, so the refused toggles are also checked for
  // effects.
  EXPECT_EQ(vpn_->starts.load(), 0);
  EXPECT_EQ(handler_.dashboard->SysProxyMgr()->GetState(), 0);
  // Only the key differs from the refused calls. gRPC-Web can report a failed call under HTTP 200,
  // so the count of starts shows that the toggle really ran.
  EXPECT_EQ(request(http::verb::post, toggle, apikeys::Key(), call), 200);
  EXPECT_EQ(vpn_->starts.load(), 1);

  EXPECT_EQ(request(http::verb::post, kDiagnosticsPath, ""), 401);
  EXPECT_EQ(request(http::verb::post, kDiagnosticsPath, "wrong"), 401);
  // With the key the bundle's own rules answer (it takes POST only).
  EXPECT_EQ(request(http::verb::get, kDiagnosticsPath, apikeys::Key()), 405);
  // The page itself loads without a key.
  EXPECT_EQ(request(http::verb::get, "/", ""), 200);
}

}  // namespace
}  // namespace dashboards
