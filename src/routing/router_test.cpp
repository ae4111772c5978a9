#include "routing/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "routing/testing.h"

namespace routing {
namespace {

using namespace std::chrono_literals;

const ClientConfig kConfig{"corp.example", "198.18.0.0/15"};

// A router over a test session source; the teardown signs out and waits
// until the router's tasks have let go of it, so nothing outlives the test.
class RouterTest : public ::testing::Test {
 protected:
  void Make(RouterHooks hooks = {}) {
    if (!hooks.RetryUnit.count() || hooks.RetryUnit == std::chrono::seconds(1)) hooks.RetryUnit = 1ms;
    router = NewRouter(source, std::move(hooks));
  }

  void TearDown() override {
    source->SignOut();
    std::weak_ptr<Router> weak = router;
    router.reset();
    EXPECT_TRUE(TestSessionSource::WaitFor([&] { return weak.expired(); }));
  }

  void SignInAndWaitForStream() {
    int before = source->Opens();
    source->SignIn(kConfig);
    ASSERT_TRUE(
        TestSessionSource::WaitFor([&] { return source->Opens() > before && source->OpenStreams() == 1; }));
  }

  // Pushes a snapshot and waits until the router has applied it.
  UnmanagedIpsUpdatedEvent PushAndWait(const vyr::client::v1::Destinations& d) {
    auto q = events::MakeQueue<UnmanagedIpsUpdatedEvent>(4);
    auto sub = router->UnmanagedIpsUpdated().SubscribeChannel(q);
    EXPECT_TRUE(source->Push(d));
    std::optional<UnmanagedIpsUpdatedEvent> got;
    EXPECT_TRUE(TestSessionSource::WaitFor([&] {
      UnmanagedIpsUpdatedEvent ev;
      if (!q->try_receive(
              [&](boost::system::error_code, UnmanagedIpsUpdatedEvent e) { ev = std::move(e); })) {
        return false;
      }
      got = std::move(ev);
      return true;
    }));
    sub.Unsubscribe();
    return got.value_or(UnmanagedIpsUpdatedEvent{});
  }

  std::shared_ptr<TestSessionSource> source = std::make_shared<TestSessionSource>();
  std::shared_ptr<Router> router;
};

TEST_F(RouterTest, OptionsFollowTheAssignedSubnet) {
  struct Case {
    std::string subnet;
    std::string dnsIp, localIp;  // expected on success
    std::string error;           // expected error text on failure
  };
  const std::vector<Case> cases = {
      {"198.18.0.0/15", "198.18.0.1", "198.18.0.100", ""},
      {"10.8.0.0/16", "10.8.0.1", "10.8.0.100", ""},
      {"fd00:1::/64", "fd00:1::1", "fd00:1::64", ""},
      {"10.0.0.5/24", "10.0.0.6", "10.0.0.105", ""},  // counted from the address as written
      {"198.18.0.0/26", "", "", "failed to calculate fake local ip: ip out of cidr range"},
      {"255.255.255.200/24", "", "", "failed to calculate fake local ip: ip out of range"},
      {"not-a-subnet", "", "", "failed to parse fake ip subnet: invalid CIDR address: not-a-subnet"},
  };
  Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    LogCapture logs;
    auto before = router->GetOptions();
    int opens = source->Opens();
    source->SignIn({"corp.example", c.subnet});
    if (c.error.empty()) {
      ASSERT_TRUE(
          TestSessionSource::WaitFor([&] { return router->GetOptions().FakeDnsIp.to_string() == c.dnsIp; }));
      auto o = router->GetOptions();
      EXPECT_EQ(o.FakeLocalIp.to_string(), c.localIp);
      EXPECT_EQ(o.FakeIpSubnet.String(), c.subnet);
      EXPECT_EQ(o.ManagedDomain, "corp.example");
      EXPECT_EQ(router->Resolve(c.dnsIp, "53")->Redirect, "");  // the DNS server has not started
      EXPECT_EQ(router->Resolve(c.localIp, "8080")->Redirect, "127.0.0.1:8080");
    } else {
      ASSERT_TRUE(TestSessionSource::WaitFor(
          [&] { return !logs.WithMessage("failed to update route options").empty(); }));
      auto rec = logs.WithMessage("failed to update route options").front();
      EXPECT_EQ(rec["level"], "error");
      EXPECT_EQ(rec["error"], c.error);
      auto o = router->GetOptions();  // the previous options stay
      EXPECT_EQ(o.FakeIpSubnet, before.FakeIpSubnet);
      EXPECT_EQ(o.FakeLocalIp, before.FakeLocalIp);
      // The subscription starts all the same.
      EXPECT_TRUE(
          TestSessionSource::WaitFor([&] { return source->Opens() > opens && source->OpenStreams() == 1; }));
    }
  }
}

// A sign-in's announcement whose update of the options is held up (a busy
// machine) after reading its settings must not store them over options a
// later sign-in has already handed out. It shows when the latest settings
// cannot be used: nothing newer then replaces what is stored.
TEST_F(RouterTest, AnUpdateHeldUpAfterReadingDoesNotOverwriteANewerOne) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  RouterHooks hooks;
  hooks.OptionsRead = [&](const std::string& subnet) {
    if (subnet != "10.8.0.0/16") return;
    std::unique_lock l(mu);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  Make(hooks);
  int opens = source->Opens();
  source->SignIn({"corp.example", "10.8.0.0/16"});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return held; }));
  }
  // A newer sign-in whose options someone asks for while the first update
  // is held up, then settings that cannot be used.
  std::string handedOut;
  std::atomic<bool> asked{false};
  source->SignIn({"corp.example", "10.9.0.0/16"});
  std::thread newer([&] {
    handedOut = router->GetOptions().FakeIpSubnet.String();
    asked = true;
  });
  TestSessionSource::WaitFor([&] { return asked.load(); }, 300ms);
  LogCapture logs;
  source->SignIn({"corp.example", "198.18.0.0/26"});
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  newer.join();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->Opens() >= opens + 3; }));
  ASSERT_FALSE(logs.WithMessage("failed to update route options").empty());
  // What was handed out last stays: never the held-up, older settings after it.
  EXPECT_EQ(router->GetOptions().FakeIpSubnet.String(), handedOut);
}

TEST_F(RouterTest, DefaultsBeforeTheFirstSignInAndAppliedAtCreation) {
  Make();
  auto o = router->GetOptions();
  EXPECT_EQ(o.FakeIpSubnet.String(), "0.0.0.0/32");
  EXPECT_EQ(o.FakeLocalIp.to_string(), "0.0.0.0");
  EXPECT_EQ(o.FakeDnsIp.to_string(), "0.0.0.0");
  EXPECT_EQ(o.ManagedDomain, "");
  EXPECT_EQ(router->Resolve("0.0.0.0", "8080")->Redirect, "");

  // A client already signed in when the router is made is served at once.
  auto signedIn = std::make_shared<TestSessionSource>();
  signedIn->SetSignedIn(kConfig);
  auto r2 = NewRouter(signedIn);
  EXPECT_EQ(r2->GetOptions().FakeLocalIp.to_string(), "198.18.0.100");
  EXPECT_EQ(r2->Resolve("198.18.0.100", "22")->Redirect, "127.0.0.1:22");

  // A sign-in whose announcement has not reached the router yet: a VPN
  // started on the strength of the client's status gets its options.
  source->SetSignedIn({"corp.example", "10.8.0.0/16"});
  EXPECT_EQ(router->GetOptions().FakeDnsIp.to_string(), "10.8.0.1");
  source->SetSignedIn({"corp.example", "10.9.0.0/16"});  // signed in again elsewhere
  EXPECT_EQ(router->GetOptions().FakeDnsIp.to_string(), "10.9.0.1");
}

TEST_F(RouterTest, SpecialAddressRedirects) {
  Make();
  router->SetDnsPort(5353);
  EXPECT_EQ(router->GetDNSAddress(), "127.0.0.1:5353");
  SignInAndWaitForStream();
  PushAndWait(MakeDestinations({{{"198.18.0.1", "dns.corp.example"}, "198.18.3.3", {0}}}, {"gw:443"}));

  struct Case {
    std::string host, port, redirect;
    bool gateways;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host + " " + c.port);
      auto r = router->Resolve(c.host, c.port);
      EXPECT_EQ(r->Redirect, c.redirect);
      EXPECT_EQ(!r->Gateways.empty(), c.gateways);
    }
  };
  check({
      {"198.18.0.1", "53", "127.0.0.1:5353", false},
      {"198.18.0.1", "443", "", true},  // any other port goes to the table like any host
      {"198.18.0.1", "053", "", true},
      {"198.18.0.100", "8080", "127.0.0.1:8080", false},
      {"198.18.0.100", "53", "127.0.0.1:53", false},
      {"dns.corp.example", "53", "", true},
  });
  source->SignOut();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->OpenStreams() == 0; }));
  // Signed out: only the two special addresses are served.
  check({
      {"198.18.0.1", "53", "127.0.0.1:5353", false},
      {"198.18.0.100", "8080", "127.0.0.1:8080", false},
      {"198.18.0.1", "443", "", false},
      {"dns.corp.example", "", "", false},
  });
}

TEST_F(RouterTest, SnapshotsReplaceTheTableWhole) {
  Make();
  SignInAndWaitForStream();
  PushAndWait(MakeDestinations(
      {
          {{"app.corp.example", "app"}, "198.18.0.10", {1, 0}},
          {{"db.corp.example", "shared.corp.example"}, "198.18.0.11", {7, 0}},  // 7: no such gateway
          {{"shared.corp.example"}, "198.18.0.12", {1}},                        // later host wins
          {{"v6.corp.example"}, "fd00::5", {0}},
      },
      {"gw-a:443", "gw-b:443"}));

  auto app = router->Resolve("app.corp.example", "");
  ASSERT_EQ(app->Gateways.size(), 2u);
  EXPECT_EQ(app->Gateways[0].address(), "gw-b:443");
  EXPECT_EQ(app->Gateways[1].address(), "gw-a:443");
  EXPECT_EQ(app->FakeIp.to_string(), "198.18.0.10");
  EXPECT_EQ(app->Alias, (std::vector<std::string>{"app.corp.example", "app"}));
  EXPECT_EQ(app->Redirect, "");
  // Aliases and the fake address text all share one route.
  EXPECT_EQ(router->Resolve("app", "443"), app);
  EXPECT_EQ(router->Resolve("198.18.0.10", "443"), app);

  auto db = router->Resolve("db.corp.example", "");
  ASSERT_EQ(db->Gateways.size(), 1u);
  EXPECT_EQ(db->Gateways[0].address(), "gw-a:443");
  EXPECT_EQ(router->Resolve("shared.corp.example", "")->FakeIp.to_string(), "198.18.0.12");
  EXPECT_EQ(router->Resolve("v6.corp.example", "")->FakeIp.to_string(), "fd00::5");
  EXPECT_EQ(router->Resolve("fd00::5", "")->Alias, (std::vector<std::string>{"v6.corp.example"}));

  // The next snapshot drops app and moves db at once.
  PushAndWait(MakeDestinations({{{"db.corp.example"}, "198.18.0.20", {0}}}, {"gw-c:443"}));
  EXPECT_TRUE(router->Resolve("app.corp.example", "")->Gateways.empty());
  EXPECT_TRUE(router->Resolve("198.18.0.10", "")->Gateways.empty());
  EXPECT_EQ(router->Resolve("db.corp.example", "")->FakeIp.to_string(), "198.18.0.20");
  EXPECT_EQ(router->Resolve("db.corp.example", "")->Gateways.at(0).address(), "gw-c:443");
  // The route handed out before stays as it was.
  EXPECT_EQ(app->FakeIp.to_string(), "198.18.0.10");
}

// Names compare as DNS compares them, for every caller of Resolve (DNS
// server, SOCKS5 and HTTP proxy, the VPN's answers): case folded, one
// trailing dot ignored; aliases keep the text the controller sent.
TEST_F(RouterTest, NamesAreLookedUpCaseInsensitivelyWithOneTrailingDot) {
  Make();
  SignInAndWaitForStream();
  PushAndWait(MakeDestinations(
      {
          {{"App.Corp.Example", "fd00::A"}, "198.18.0.10", {0}},
          {{"db.corp.example"}, "198.18.0.11", {0}},
          {{"DB.corp.example."}, "198.18.0.12", {0}},  // the same name as db's: the later host wins
      },
      {"gw:443"}));
  struct Case {
    std::string_view host;
    std::string_view fakeIp;  // empty: not managed
  } cases[] = {
      {"app.corp.example", "198.18.0.10"},
      {"APP.CORP.EXAMPLE", "198.18.0.10"},
      {"aPp.CoRp.ExAmPlE", "198.18.0.10"},
      {"app.corp.example.", "198.18.0.10"},
      {"APP.corp.example.", "198.18.0.10"},
      {"app.corp.example..", ""},
      {".app.corp.example", ""},
      {"app.corp.exampl", ""},
      {"FD00::a", "198.18.0.10"},
      {"198.18.0.10", "198.18.0.10"},
      {"db.corp.example", "198.18.0.12"},
      {"Db.Corp.Example.", "198.18.0.12"},
      {"198.18.0.11", "198.18.0.11"},
  };
  for (const auto& c : cases) {
    auto route = router->Resolve(c.host, "443");
    EXPECT_EQ(route->Gateways.empty(), c.fakeIp.empty()) << c.host;
    if (!c.fakeIp.empty()) {
      EXPECT_EQ(route->FakeIp.to_string(), c.fakeIp) << c.host;
    }
  }
  EXPECT_EQ(router->Resolve("app.corp.example", "")->Alias,
            (std::vector<std::string>{"App.Corp.Example", "fd00::A"}));
  // The address literal is one unmanaged route in its own form.
  EXPECT_EQ(router->GetUnmanagedIps(), (std::vector<std::string>{"fd00::a"}));
}

TEST_F(RouterTest, UnmanagedIpsAndTheirUpdates) {
  Make();
  SignInAndWaitForStream();
  auto snap = MakeDestinations(
      {
          {{"app", "10.1.2.3", "127.0.0.5", "::1", "198.18.0.9", "2001:db8::7"}, "198.18.0.10", {0}},
          {{"10.9.9.9"}, "198.18.0.11", {0}},
      },
      {"gw:443"});
  auto ev = PushAndWait(snap);
  EXPECT_EQ(ev.All, (std::vector<std::string>{"10.1.2.3", "10.9.9.9", "2001:db8::7"}));
  EXPECT_EQ(ev.Added, ev.All);
  EXPECT_TRUE(ev.Removed.empty());
  auto ips = router->GetUnmanagedIps();
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, ev.All);

  // The same snapshot again: still announced, with nothing added or removed.
  ev = PushAndWait(snap);
  EXPECT_EQ(ev.All.size(), 3u);
  EXPECT_TRUE(ev.Added.empty());
  EXPECT_TRUE(ev.Removed.empty());

  ev = PushAndWait(MakeDestinations({{{"10.9.9.9", "172.16.0.1"}, "198.18.0.11", {0}}}, {"gw:443"}));
  EXPECT_EQ(ev.All, (std::vector<std::string>{"10.9.9.9", "172.16.0.1"}));
  EXPECT_EQ(ev.Added, (std::vector<std::string>{"172.16.0.1"}));
  EXPECT_EQ(ev.Removed, (std::vector<std::string>{"10.1.2.3", "2001:db8::7"}));
}

TEST_F(RouterTest, EndedStreamIsLoggedAndRetriedAfterTheDelay) {
  std::atomic<int> askedFor{0};
  RouterHooks hooks;
  hooks.RandIntn = [&](int n) {
    askedFor = n;
    return 5;
  };
  hooks.RetryUnit = 10ms;  // 15 + 5 "seconds" = 200 ms
  Make(hooks);
  LogCapture logs;
  SignInAndWaitForStream();
  PushAndWait(MakeDestinations({{{"app"}, "198.18.0.10", {0}}}, {"gw:443"}));

  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(source->EndStream(errors::Error::New("EOF")));
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->Opens() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 200ms);
  EXPECT_EQ(askedFor, 45);
  auto recs = logs.WithMessage("failed to get destinations");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["error"], "EOF");
  // Meanwhile, and after, the last table stays in use.
  EXPECT_FALSE(router->Resolve("app", "")->Gateways.empty());

  // A failed open is logged and retried too; a stream the server ends with
  // CANCELLED is retried without a record.
  source->FailNextOpen(rpc::StatusError(rpc::Code::Unavailable, "connection refused"));
  ASSERT_TRUE(source->EndStream(rpc::StatusError(rpc::Code::Cancelled, "server cancelled")));
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->Opens() == 4 && source->OpenStreams() == 1; }));
  recs = logs.WithMessage("failed to get destinations");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["error"], "rpc error: code = Unavailable desc = connection refused");
}

TEST_F(RouterTest, SignOutCancelsWithoutALogRecord) {
  Make();  // retries after 15..59 ms if the cancellation were taken for a failure
  LogCapture logs;
  SignInAndWaitForStream();
  PushAndWait(MakeDestinations({{{"app"}, "198.18.0.10", {0}}}, {"gw:443"}));
  source->SignOut();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->OpenStreams() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source->Opens(), 1);
  EXPECT_TRUE(logs.WithMessage("failed to get destinations").empty());
  EXPECT_TRUE(router->Resolve("app", "")->Gateways.empty());

  // Signing in again starts one new subscription on the old table; signing
  // in while signed in replaces the running one.
  SignInAndWaitForStream();
  EXPECT_FALSE(router->Resolve("app", "")->Gateways.empty());
  source->SignIn(kConfig);
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->Opens() == 3; }));
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->OpenStreams() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source->Opens(), 3);
  EXPECT_EQ(source->OpenStreams(), 1);
  EXPECT_TRUE(logs.WithMessage("failed to get destinations").empty());
}

TEST_F(RouterTest, StreamEndedWithTheSessionIsPartOfTheSignOut) {
  std::atomic<int> retries{0};
  RouterHooks hooks;
  hooks.RandIntn = [&](int) {
    ++retries;
    return 0;
  };
  Make(hooks);
  LogCapture logs;
  SignInAndWaitForStream();
  // The user's Logout ended the session at the controller, which ends the
  // stream; the refusal has signed the client out, but its "false" has not
  // reached the router yet.
  source->SetSignedOut();
  ASSERT_TRUE(source->EndStream(rpc::StatusError(rpc::Code::Unauthenticated, "session ended")));
  // The task ends of itself (it holds the router while it runs).
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return router.use_count() == 1; }));
  EXPECT_TRUE(logs.WithMessage("failed to get destinations").empty());
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(source->Opens(), 1);
}

TEST_F(RouterTest, SignInChangesDeliveredOutOfOrderFollowTheClientState) {
  Make();
  // A sign-in whose "true" is handled before the "false" of the sign-out
  // that preceded it: the client is signed in, so a subscription must run.
  source->SetSignedIn(kConfig);
  source->IsAuthedChanged().Publish(true);
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->OpenStreams() == 1; }));
  source->IsAuthedChanged().Publish(false);
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->Opens() == 2 && source->OpenStreams() == 1; }));

  // And the reverse: a stale "true" handled after the sign-out starts nothing.
  source->SignOut();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->OpenStreams() == 0; }));
  source->IsAuthedChanged().Publish(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source->Opens(), 2);
  EXPECT_EQ(source->OpenStreams(), 0);
}

TEST_F(RouterTest, SignOutDuringTheRetryWaitEndsTheTask) {
  RouterHooks hooks;
  hooks.RetryUnit = 1s;  // a real wait: only the cancellation can end it in time
  hooks.RandIntn = [](int) { return 0; };
  router = NewRouter(source, hooks);
  LogCapture logs;
  SignInAndWaitForStream();
  ASSERT_TRUE(source->EndStream(errors::Error::New("EOF")));
  ASSERT_TRUE(
      TestSessionSource::WaitFor([&] { return !logs.WithMessage("failed to get destinations").empty(); }));
  source->SignOut();
  std::weak_ptr<Router> weak = router;
  router.reset();
  // The waiting task held the router; it lets go well before its 15 s.
  EXPECT_TRUE(TestSessionSource::WaitFor([&] { return weak.expired(); }, 2000ms));
  EXPECT_EQ(source->Opens(), 1);
}

TEST_F(RouterTest, RefreshResubscribesAtOnceFromAStreamOrARetryWait) {
  RouterHooks hooks;
  hooks.RetryUnit = 1s;  // a real wait: only the refresh can end it in time
  hooks.RandIntn = [](int) { return 0; };
  router = NewRouter(source, hooks);
  LogCapture logs;
  router->Refresh();  // signed out: nothing to refresh
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source->Opens(), 0);

  SignInAndWaitForStream();
  PushAndWait(MakeDestinations({{{"app"}, "198.18.0.10", {0}}}, {"gw:443"}));
  // An open stream (perhaps on a dead path) is replaced by a new one.
  router->Refresh();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->Opens() == 2 && source->OpenStreams() == 1; }));
  PushAndWait(MakeDestinations({{{"late"}, "198.18.0.11", {0}}}, {"gw:443"}));
  EXPECT_FALSE(router->Resolve("late", "")->Gateways.empty());
  EXPECT_TRUE(router->Resolve("app", "")->Gateways.empty());

  // A subscription waiting out its 15 s retry opens again at once.
  ASSERT_TRUE(source->EndStream(errors::Error::New("EOF")));
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return logs.WithMessage("failed to get destinations").size() == 1; }));
  EXPECT_EQ(source->Opens(), 2);
  router->Refresh();
  ASSERT_TRUE(
      TestSessionSource::WaitFor([&] { return source->Opens() == 3 && source->OpenStreams() == 1; }, 2000ms));
  // Replacing the subscription is no failure of it.
  EXPECT_EQ(logs.WithMessage("failed to get destinations").size(), 1u);
  EXPECT_EQ(logs.WithMessage("refreshing destinations").size(), 2u);
}

TEST_F(RouterTest, ResolvedHostsAreAnnouncedOncePerWindow) {
  std::atomic<int64_t> nowSec{1000};
  std::atomic<int> clockReads{0};
  RouterHooks hooks;
  hooks.Now = [&] {
    ++clockReads;
    return std::chrono::system_clock::time_point(std::chrono::seconds(nowSec.load()));
  };
  Make(hooks);
  SignInAndWaitForStream();
  PushAndWait(MakeDestinations({{{"app"}, "198.18.0.10", {0}}}, {"gw:443"}));

  std::mutex mu;
  std::vector<ResolvedEvent> seen;
  router->Resolved().Hook([&](ResolvedEvent e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  // Nobody listens yet: Resolve does no announcement work at all.
  int reads = clockReads;
  router->Resolve("app", "");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clockReads, reads);

  router->Resolved().SubscribeCallback([](ResolvedEvent) {});
  // Each announcement reads the clock at least twice (start, sweep check);
  // wait for that and a little more for its sweep.
  auto resolveAt = [&](int64_t t, const std::string& host) {
    nowSec = t;
    int before = clockReads;
    router->Resolve(host, "");
    EXPECT_TRUE(TestSessionSource::WaitFor([&] { return clockReads >= before + 2; }));
    std::this_thread::sleep_for(10ms);
  };
  resolveAt(1000, "app");
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(seen[0].Hostname, "app");
  EXPECT_TRUE(seen[0].IsProxy);
  EXPECT_EQ(seen[0].CreateTime, std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  resolveAt(1030, "app");    // sweeps (30 s since the last), removes nothing
  resolveAt(1040, "other");  // unmanaged names are announced too
  ASSERT_EQ(count(), 2u);
  EXPECT_FALSE(seen[1].IsProxy);
  resolveAt(1061, "app");  // sweeps entries before 1001: app goes
  EXPECT_EQ(count(), 2u);
  resolveAt(1062, "app");
  ASSERT_EQ(count(), 3u);
  EXPECT_EQ(seen[2].Hostname, "app");
  resolveAt(1063, "other");  // first announced at 1040: still inside its window
  EXPECT_EQ(count(), 3u);

  // Signed out: no table lookup, so no announcement.
  source->SignOut();
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return !source->IsAuthed(); }));
  nowSec = 2000;
  reads = clockReads;
  router->Resolve("new-host", "");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clockReads, reads);
}

TEST_F(RouterTest, ConcurrentResolveSeesWholeTables) {
  Make();
  SignInAndWaitForStream();
  auto a = MakeDestinations({{{"x", "y"}, "198.18.0.10", {0}}}, {"gw-a:443"});
  auto b = MakeDestinations({{{"x", "y"}, "198.18.0.20", {0}}}, {"gw-b:443"});
  PushAndWait(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = router->Resolve("x", "443");
        if (r->Gateways.empty()) {
          ++torn;
          continue;
        }
        bool isA = r->FakeIp.to_string() == "198.18.0.10";
        if (r->Gateways[0].address() != (isA ? "gw-a:443" : "gw-b:443")) ++torn;
      }
    });
  }
  for (int i = 0; i < 20; ++i) PushAndWait(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace routing
