// The router and the DNS server as a user meets them: the real ClientService
// signed in to the sandbox controller on loopback, whose settings file the
// tests rewrite to change the destinations, and dig asking the DNS server.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <thread>

#include "clients/client_service.h"
#include "clients/routing_session.h"
#include "dns/dns.h"
#include "dns/testing.h"
#include "routing/router.h"
#include "routing/testing.h"
#include "sandbox/controller/testing.h"
#include "utils/runtime/runtime.h"

namespace routing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A TCP relay in front of the controller. Cut drops every connection it
// carries, as a controller going away or a broken network would; new
// connections are relayed as before.
class TcpRelay {
 public:
  explicit TcpRelay(int targetPort)
      : target_(asio::ip::address_v4::loopback(), static_cast<unsigned short>(targetPort)),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpRelay() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      closeAll();
    });
    work_.reset();
    thread_.join();
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void Cut() {
    asio::post(io_, [this] { closeAll(); });
  }

 private:
  using Socket = std::shared_ptr<tcp::socket>;

  static asio::awaitable<void> accept(TcpRelay* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto down = std::make_shared<tcp::socket>(std::move(sock));
      auto up = std::make_shared<tcp::socket>(self->io_);
      auto [cec] = co_await up->async_connect(self->target_, asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      self->live_.push_back(down);
      self->live_.push_back(up);
      asio::co_spawn(self->io_, pump(down, up), asio::detached);
      asio::co_spawn(self->io_, pump(up, down), asio::detached);
    }
  }
  static asio::awaitable<void> pump(Socket from, Socket to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }
  void closeAll() {
    for (auto& s : live_) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
    live_.clear();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::endpoint target_;
  tcp::acceptor acceptor_;
  std::vector<Socket> live_;  // touched only on io_'s thread
  std::thread thread_;
};

// Settings of the sandbox: besides its own destination web.corp.internal
// (100.80.0.10 through gw1), a destination app reached through two gateways
// and under address literals, whose names and addresses a second version
// changes.
std::string settings(const std::vector<int>& callbackPorts, bool changed) {
  std::string extra =
      "[gateway gw2]\n"
      "address = 127.0.0.1:4443\n"
      "[destination app]\n";
  // The changed address comes in its 16-byte form, as some controllers send it.
  extra += changed ? "aliases = app2.corp.internal, 10.1.2.4, 127.0.0.5\n"
                     "fake_ip = ::ffff:100.80.0.21\n"
                     "gateways = gw1\n"
                   : "aliases = app.corp.internal, 10.1.2.3, 127.0.0.5, 100.80.0.77\n"
                     "fake_ip = 100.80.0.20\n"
                     "gateways = gw2, gw1\n";
  return sandbox::testing::ConfigText(callbackPorts, extra);
}

std::vector<std::string> gatewaysOf(const Route& r) {
  std::vector<std::string> out;
  for (const auto& g : r.Gateways) out.push_back(g.address());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class RouterSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    callbackPorts_ = sandbox::testing::FreePorts(1);
    sandbox_ = std::make_unique<sandbox::testing::SandboxController>(settings(callbackPorts_, false));
    relay_ = std::make_unique<TcpRelay>(sandbox_->running->GrpcPort());
    clients::Seams seams;
    seams.deviceInfo = [] {
      vyr::client::v1::DeviceInfoV2 d;
      d.set_hostname("test-host");
      return d;
    };
    seams.attributes = []() -> std::pair<std::optional<google::protobuf::Struct>, bool> { return {{}, false}; };
    auto svc = clients::ClientService::NewWithSeams(relay_->Address(), true, std::move(seams));
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    svc_ = svc.value();
    RouterHooks hooks;
    hooks.RandIntn = [this](int n) {
      ++retries_;
      if (n != 45) ++badRandArgs_;
      return 0;
    };
    hooks.RetryUnit = 10ms;  // a retry 15 "seconds" later comes after 150 ms
    router_ = NewRouter(std::make_shared<clients::RoutingSession>(svc_), std::move(hooks));
  }

  void TearDown() override {
    if (dns_) dns_->Close();
    if (svc_) svc_->LogoutLocal();
    std::weak_ptr<Router> weakRouter = router_;
    std::weak_ptr<dns::Dns> weakDns = dns_;
    dns_.reset();
    router_.reset();
    // Nothing of the router (its subscription task least of all) may
    // outlive the sign-out.
    EXPECT_TRUE(TestSessionSource::WaitFor([&] { return weakRouter.expired() && weakDns.expired(); }));
  }

  void signIn() {
    auto err = runtime::BlockOn(svc_->DevLogin("alice"));
    ASSERT_FALSE(err) << err.Message();
  }
  bool resolvesThroughGateways(const std::string& host) { return !router_->Resolve(host, "")->Gateways.empty(); }
  // Rewrites the settings file and waits for the snapshot it causes.
  void changeSettings() {
    sandbox_->Write(settings(callbackPorts_, true));
    ASSERT_TRUE(TestSessionSource::WaitFor([&] { return resolvesThroughGateways("app2.corp.internal"); }));
  }

  std::vector<int> callbackPorts_;
  std::unique_ptr<sandbox::testing::SandboxController> sandbox_;
  std::unique_ptr<TcpRelay> relay_;
  std::shared_ptr<clients::ClientService> svc_;
  std::atomic<int> retries_{0};
  std::atomic<int> badRandArgs_{0};
  std::shared_ptr<Router> router_;
  std::shared_ptr<dns::Dns> dns_;
};

TEST_F(RouterSandboxTest, SnapshotsFillTheTableAndSettingsChangesReplaceIt) {
  auto updates = events::MakeQueue<UnmanagedIpsUpdatedEvent>(8);
  auto sub = router_->UnmanagedIpsUpdated().SubscribeChannel(updates);
  auto nextUpdate = [&] {
    std::optional<UnmanagedIpsUpdatedEvent> got;
    EXPECT_TRUE(TestSessionSource::WaitFor([&] {
      return updates->try_receive([&](boost::system::error_code, UnmanagedIpsUpdatedEvent e) { got = std::move(e); });
    }));
    return got.value_or(UnmanagedIpsUpdatedEvent{});
  };

  signIn();
  auto first = nextUpdate();
  EXPECT_EQ(router_->GetOptions().FakeDnsIp.to_string(), "100.80.0.1");
  EXPECT_EQ(router_->GetOptions().ManagedDomain, "corp.internal");
  // 127.0.0.5 is loopback and 100.80.0.77 lies in the fake subnet: neither
  // needs the adapter.
  EXPECT_EQ(first.All, (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_EQ(first.Added, (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_TRUE(first.Removed.empty());
  EXPECT_EQ(sorted(router_->GetUnmanagedIps()), (std::vector<std::string>{"10.1.2.3"}));

  struct Case {
    std::string host;
    std::string fakeIp;                 // "" for no route
    std::vector<std::string> gateways;  // preferred first
  };
  const std::vector<std::string> appGateways = {"127.0.0.1:4443", "127.0.0.1:3443"};
  const std::vector<std::string> webGateways = {"127.0.0.1:3443"};
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      auto r = router_->Resolve(c.host, "443");
      EXPECT_EQ(gatewaysOf(*r), c.gateways);
      EXPECT_EQ(r->FakeIp.is_unspecified() ? "" : r->FakeIp.to_string(), c.fakeIp);
      EXPECT_EQ(r->Redirect, "");
    }
  };
  check({
      {"web.corp.internal", "100.80.0.10", webGateways},
      {"app.corp.internal", "100.80.0.20", appGateways},
      {"10.1.2.3", "100.80.0.20", appGateways},
      {"127.0.0.5", "100.80.0.20", appGateways},
      {"100.80.0.77", "100.80.0.20", appGateways},
      {"100.80.0.20", "100.80.0.20", appGateways},  // the fake address is a key too
      {"APP.corp.internal", "100.80.0.20", appGateways},  // names compare as DNS compares them
      {"app.corp.internal.", "100.80.0.20", appGateways},
      {"other.corp.internal", "", {}},
      {"10.1.2.4", "", {}},
  });
  EXPECT_EQ(router_->Resolve("app.corp.internal", "")->Alias,
            (std::vector<std::string>{"app.corp.internal", "10.1.2.3", "127.0.0.5", "100.80.0.77"}));

  changeSettings();
  // One snapshot replaced the table whole: the old names went with it.
  check({
      {"app2.corp.internal", "100.80.0.21", webGateways},
      {"10.1.2.4", "100.80.0.21", webGateways},
      {"100.80.0.21", "100.80.0.21", webGateways},
      {"web.corp.internal", "100.80.0.10", webGateways},
      {"app.corp.internal", "", {}},
      {"10.1.2.3", "", {}},
      {"100.80.0.77", "", {}},
      {"100.80.0.20", "", {}},
  });
  auto second = nextUpdate();
  EXPECT_EQ(second.All, (std::vector<std::string>{"10.1.2.4"}));
  EXPECT_EQ(second.Added, (std::vector<std::string>{"10.1.2.4"}));
  EXPECT_EQ(second.Removed, (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_EQ(sorted(router_->GetUnmanagedIps()), (std::vector<std::string>{"10.1.2.4"}));
  sub.Unsubscribe();
}

TEST_F(RouterSandboxTest, ClosedStreamIsLoggedAndSubscribedAgain) {
  LogCapture logs;
  signIn();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return logs.WithMessage("destinations updated").size() == 1; }));

  relay_->Cut();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return !logs.WithMessage("failed to get destinations").empty(); }));
  auto failed = logs.WithMessage("failed to get destinations").front();
  EXPECT_EQ(failed["level"], "error");
  EXPECT_TRUE(failed.contains("error")) << failed.dump();
  // The last table serves while the subscription waits.
  EXPECT_TRUE(resolvesThroughGateways("app.corp.internal"));

  // The new subscription gets the snapshot as it is now.
  changeSettings();
  EXPECT_TRUE(TestSessionSource::WaitFor([&] { return logs.WithMessage("destinations updated").size() == 2; }));
  EXPECT_FALSE(resolvesThroughGateways("app.corp.internal"));
  EXPECT_TRUE(svc_->IsAuthed());  // a lost stream signs nobody out

  // Every retry waited 15 + a random whole number below 45 seconds.
  EXPECT_GE(retries_.load(), 1);
  EXPECT_EQ(badRandArgs_.load(), 0);
}

// Signing out (telling the controller or not) ends the subscription quietly;
// the next sign-in subscribes afresh.
TEST_F(RouterSandboxTest, SignOutCancelsTheSubscriptionWithoutAnErrorRecord) {
  struct Case {
    std::string name;
    std::function<void()> signOut;
  };
  const std::vector<Case> cases = {
      {"Logout", [&] { EXPECT_FALSE(runtime::BlockOn(svc_->Logout())); }},
      {"LogoutLocal", [&] { svc_->LogoutLocal(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    signIn();
    ASSERT_TRUE(TestSessionSource::WaitFor([&] { return logs.WithMessage("destinations updated").size() == 1; }));
    c.signOut();
    EXPECT_FALSE(resolvesThroughGateways("web.corp.internal"));
    // The subscription task holds the router while it runs, and logs a
    // failure before it waits: once only this test holds the router, every
    // record the subscription could write is in.
    ASSERT_TRUE(TestSessionSource::WaitFor([&] { return router_.use_count() == 1; }));
    for (const auto& rec : logs.Records()) {
      EXPECT_NE(rec["level"], "error") << rec.dump();
    }
    EXPECT_EQ(logs.WithMessage("destinations updated").size(), 1u);
    EXPECT_EQ(retries_.load(), 0);
  }
}

TEST_F(RouterSandboxTest, DnsAnswersTheSandboxDestinations) {
  dns::TestUpstream upstream("127.0.0.2", dns::TestUpstream::Mode::kAnswer);
  dns::DnsOptions opts;
  opts.ReadSystemConfig = [] { return errors::Result<dns::SystemDnsConfig>(dns::SystemDnsConfig{}); };
  opts.Timeout = 2s;
  dns_ = dns::New(router_, opts);
  ASSERT_FALSE(dns_->Start());
  dns_->SetSystemServers({upstream.Addr()});
  EXPECT_EQ(router_->GetDNSAddress(), "127.0.0.1:" + std::to_string(dns_->Port()));

  signIn();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return resolvesThroughGateways("app.corp.internal"); }));

  struct Case {
    std::string name;
    std::string answer;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = dns::Dig(dns_->Port(), c.name + " A");
      EXPECT_EQ(r.status, "NOERROR") << r.output;
      EXPECT_EQ(r.answers, (std::vector<std::string>{c.answer})) << r.output;
    }
  };
  // Managed names come from the table; anything else from the upstream
  // (TTL 123, address 192.0.2.55).
  check({
      {"web.corp.internal", "web.corp.internal. 86400 IN A 100.80.0.10"},
      {"app.corp.internal", "app.corp.internal. 86400 IN A 100.80.0.20"},
      {"app2.corp.internal", "app2.corp.internal. 123 IN A 192.0.2.55"},
  });
  EXPECT_EQ(upstream.Received().size(), 1u);

  changeSettings();
  // A connection to the answered address finds the destination.
  EXPECT_TRUE(resolvesThroughGateways("100.80.0.21"));
  check({
      {"app2.corp.internal", "app2.corp.internal. 86400 IN A 100.80.0.21"},
      {"web.corp.internal", "web.corp.internal. 86400 IN A 100.80.0.10"},
      {"app.corp.internal", "app.corp.internal. 123 IN A 192.0.2.55"},
  });
  EXPECT_EQ(upstream.Received().size(), 2u);
}

}  // namespace
}  // namespace routing
