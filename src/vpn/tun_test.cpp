// The Tun's state machine over a fake device, platform, router and DNS
// server: no network namespace needed. The stack is the real one; its
// listener binds the fake local address without it existing (IP_FREEBIND).
#include "vpn/tun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "logging/log.h"
#include "vpn/testing/fakes.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeDns;
using testing::FakePlatform;
using testing::FakeRouter;

// Polls cond every 5 ms until it holds or the limit has passed, then asks once more, so a
// condition that turned true during the last sleep still counts. It is for effects that arrive on
// other threads; cond runs repeatedly and must tolerate that.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Keeps log records in memory for the tests to search. The mutex is needed because records can be
// written by the Tun's background work while the test thread reads them.
class RecordSink final : public logging::Sink {
 public:
  void WriteLevel(logging::Level, std::string_view record) override {
    std::lock_guard lock(mu);
    records.emplace_back(record);
  }
  // True when one single record contains both texts; two records with one text each do not match.
  // The default b is found in every string, so a call with one argument tests a alone.
  bool Has(const std::string& a, const std::string& b = "") {
    std::lock_guard lock(mu);
    for (const auto& r : records) {
      if (r.find(a) != std::string::npos && r.find(b) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> records;
};

// The members are public because the failure table below changes the fakes through a plain
// TunTest&, which protected members would not allow from a derived test's body.
class TunTest : public ::testing::Test {
 public:
  // Builds a fresh set of fakes and a Tun that has not been started. Besides the test framework,
  // the failure table calls it by hand for each row, so it must be able to run again on the same
  // object.
  void SetUp() override {
    sink = std::make_shared<RecordSink>();
    auto cfg = std::make_shared<logging::Config>();
    cfg->threshold = logging::Level::Debug;
    cfg->sinks.push_back(sink);
    logging::Install(cfg);

    platform = std::make_shared<FakePlatform>();
    router = std::make_shared<FakeRouter>();
    dns = std::make_shared<FakeDns>();
    TunOptions o;
    o.platform = platform;
    o.networkChanged = &networkChanged;
    tun = NewTun(10800, router, dns, o);
    // Publications recorded on the caller's thread, in order.
    tun->StateUpdated().Hook([this](vpn::State s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    });
  }

  // The order matters: Stop still publishes states through the hook, which writes to members of
  // this fixture, so the Tun goes before the list is cleared. The null check lets this run twice
  // in a row, as it does after the failure table.
  void TearDown() override {
    if (tun) (void)tun->Stop();
    tun.reset();
    takeStates();
    logging::Install(std::make_shared<logging::Config>());
  }

  // Hands over the recorded states and empties the list, so each comparison covers just what was
  // published since the previous call.
  std::vector<vpn::State> takeStates() {
    std::lock_guard lock(mu);
    auto out = states;
    states.clear();
    return out;
  }

  std::shared_ptr<RecordSink> sink;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<FakeRouter> router;
  std::shared_ptr<FakeDns> dns;
  // Declared before tun, which is given its address: members are destroyed in reverse order, so
  // the emitter outlives the Tun. SetUp does not replace it, so a subscription left by one row of
  // the failure table would still be there in the next.
  events::EventEmitter<bool> networkChanged;
  std::shared_ptr<Tun> tun;
  // Guards states, since a network change publishes from a background task and not from the test
  // thread.
  std::mutex mu;
  std::vector<vpn::State> states;
};

using States = std::vector<vpn::State>;

TEST_F(TunTest, StartBuildsEverythingInOrderAndPublishesBusyBusyOn) {
  router->SetUnmanaged({"10.1.2.3", "fd00::5"});
  EXPECT_EQ(tun->State(), StateOff);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the start
  // succeeded.
  ASSERT_FALSE(tun->Start()) << "start";
  // The first busy comes with the call itself, the second once the start goes on to open the
  // device. A start that fails earlier, or finds the VPN on, shows one busy only.
  EXPECT_EQ(takeStates(), (States{StateBusy, StateBusy, StateOn}));
  EXPECT_EQ(tun->State(), StateOn);
  EXPECT_EQ(tun->Socks5Addr(), "127.0.0.1:10800");
  EXPECT_EQ(dns->starts(), 1);
  const std::string n = kTunName;
  // The full list is compared, so an extra, missing or reordered call fails. Host routes come
  // last, one per unmanaged IP, each with metric 1.
  EXPECT_EQ(platform->Calls(), (std::vector<std::string>{
                                   "OpenDevice " + n,
                                   "InterfaceLuid " + n,
                                   "SetUnicastAddress 7 100.80.0.100/16",
                                   "SetDns 7 100.80.0.1 corp.internal",
                                   "ConfigureInterface 7",
                                   "AllowListener 7 100.80.0.100",
                                   "FlushDnsCache",
                                   "AddRoute 7 10.1.2.3 1",
                                   "AddRoute 7 fd00::5 1",
                               }));
  EXPECT_TRUE(router->UnmanagedIpsUpdated().HasListeners());
  EXPECT_TRUE(networkChanged.HasListeners());
  ASSERT_NE(tun->CurrentStack(), nullptr);
  EXPECT_NE(tun->CurrentStack()->ListenPort(), 0);
}

TEST_F(TunTest, StartWhileOnOnlyPublishesBusyOn) {
  ASSERT_FALSE(tun->Start());
  takeStates();
  platform->ClearCalls();
  ASSERT_FALSE(tun->Start());
  EXPECT_EQ(takeStates(), (States{StateBusy, StateOn}));
  // No platform call at all: the second start leaves the device, its address and its routes alone.
  EXPECT_TRUE(platform->Calls().empty());
  EXPECT_EQ(dns->starts(), 1);
}

TEST_F(TunTest, StopTearsDownAndPublishesBusyBusyOffAndStopWhileOffBusyOff) {
  ASSERT_FALSE(tun->Start());
  // Fetched before Stop so that the closed flag can be read afterwards.
  auto device = platform->LastDevice();
  takeStates();
  platform->ClearCalls();
  ASSERT_FALSE(tun->Stop());
  EXPECT_EQ(takeStates(), (States{StateBusy, StateBusy, StateOff}));
  EXPECT_TRUE(device->Closed());
  // No DeleteRoute is expected: at stop the host routes are not taken down one by one, and the DNS
  // flush is the only platform call.
  EXPECT_EQ(platform->Calls(), std::vector<std::string>{"FlushDnsCache"});
  EXPECT_FALSE(router->UnmanagedIpsUpdated().HasListeners());
  EXPECT_FALSE(networkChanged.HasListeners());
  EXPECT_EQ(tun->CurrentStack(), nullptr);
  EXPECT_EQ(tun->State(), StateOff);

  ASSERT_FALSE(tun->Stop());
  EXPECT_EQ(takeStates(), (States{StateBusy, StateOff}));
}

TEST_F(TunTest, DeviceCloseErrorIsReportedAndStopStillFinishes) {
  ASSERT_FALSE(tun->Start());
  platform->LastDevice()->closeError = errors::Error::New("handle invalid");
  takeStates();
  auto err = tun->Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to close tun device: handle invalid");
  EXPECT_EQ(takeStates(), (States{StateBusy, StateBusy, StateOff}));
  // One flush from the start and one from the stop, as the calls were not cleared in between. The
  // second shows that the teardown went on past the failed close.
  EXPECT_EQ(platform->Count("FlushDnsCache"), 2u);
  EXPECT_FALSE(networkChanged.HasListeners());
}

// Each row breaks one step of the start. The expected states tell how far it got: busy, off for a
// failure before the device step, busy, busy, off from the device step on.
TEST_F(TunTest, FailuresBeforeAndAfterStepSixEndOffWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(TunTest&)> arrange;
    std::string message;
    States states;
    bool deviceOpened;
  };
  const Case cases[] = {
      {"dns", [](TunTest& t) { t.dns->startError = errors::Error::New("bind: address in use"); },
       "failed to start dns: bind: address in use", States{StateBusy, StateOff}, false},
      {"no route options",
       [](TunTest& t) { t.router->SetOptions(routing::RouteOptions{}); },
       "no route options: no fake ip subnet (0.0.0.0/32), sign in first", States{StateBusy, StateOff}, false},
      {"device", [](TunTest& t) { t.platform->openError = errors::Error::New("open /dev/net/tun: no such device"); },
       "failed to open tun device: open /dev/net/tun: no such device", States{StateBusy, StateBusy, StateOff},
       false},
      {"stack: local ip is the subnet's last usable address",
       [](TunTest& t) {
         auto o = FakeRouter::SandboxOptions();
         o.FakeIpSubnet = *nets::ParsePrefix("100.80.0.0/25");
         o.FakeLocalIp = boost::asio::ip::make_address("100.80.0.127");
         t.router->SetOptions(o);
       },
       "failed to create tun stack: no spare address after 100.80.0.127 in 100.80.0.0/25",
       States{StateBusy, StateBusy, StateOff}, true},
      {"post-start", [](TunTest& t) { t.platform->luidError = errors::Error::New("interface varnell not found"); },
       "failed to execute post-start commands: interface varnell not found", States{StateBusy, StateBusy, StateOff},
       true},
      {"interface row", [](TunTest& t) { t.platform->configureError = errors::Error::New("access denied"); },
       "failed to execute post-start commands: access denied", States{StateBusy, StateBusy, StateOff}, true},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp once; the Tun it made was never started and is simply
    // replaced here. Each row thus gets new fakes without the errors set by the row before.
    SetUp();
    c.arrange(*this);
    auto err = tun->Start();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_EQ(takeStates(), c.states) << c.name;
    EXPECT_EQ(tun->State(), StateOff) << c.name;
    // Nothing left behind: no subscription, no open device, no stack.
    EXPECT_FALSE(router->UnmanagedIpsUpdated().HasListeners()) << c.name;
    EXPECT_FALSE(networkChanged.HasListeners()) << c.name;
    EXPECT_EQ(tun->CurrentStack(), nullptr) << c.name;
    // Rows that fail before a device exists have none to look at; in the others the failed start
    // must have closed the one it opened.
    if (c.deviceOpened) {
      ASSERT_NE(platform->LastDevice(), nullptr) << c.name;
      EXPECT_TRUE(platform->LastDevice()->Closed()) << c.name;
    }
    TearDown();
  }
}

TEST_F(TunTest, AFirewallRefusalIsLoggedAndTheStartGoesOn) {
  platform->allowError = errors::Error::New("netsh failed");
  ASSERT_FALSE(tun->Start());
  EXPECT_TRUE(sink->Has("failed to allow the tun listener through the firewall", "netsh failed"));
}

TEST_F(TunTest, AddRoutesSkipsWhatDoesNotParseOrIsRefusedAndTheStartGoesOn) {
  router->SetUnmanaged({"10.1.2.3", "not an ip", "10.1.2.4", "10.1.2.5", "::ffff:10.1.2.6"});
  platform->refusedRoutes = {"10.1.2.4"};
  ASSERT_FALSE(tun->Start());
  EXPECT_EQ(platform->Count("AddRoute"), 4u);
  for (auto ip : {"10.1.2.3", "10.1.2.4", "10.1.2.5", "10.1.2.6"})
    EXPECT_EQ(platform->Count(std::string("AddRoute 7 ") + ip + " 1"), 1u) << ip;
  EXPECT_FALSE(sink->Has("failed to sync system routing table"));
}

// The list of unmanaged IPs comes from the parent: the child routes only
// unicast addresses outside the fake subnet (100.80.0.0/16 here), at start
// and on every update.
TEST_F(TunTest, OnlyUnicastAddressesOutsideTheFakeSubnetAreRouted) {
  // Includes the last address of the fake /16 and IPv4-mapped forms, which are judged by the IPv4
  // address inside them.
  const std::vector<std::string> refused = {
      "100.80.0.5",  "100.80.255.255", "127.0.0.1", "0.0.0.0",  "0.1.2.3", "224.0.0.251",
      "239.1.2.3",   "240.0.0.1",      "255.255.255.255",        "169.254.1.1", "::",  "::1",
      "ff02::1",     "fe80::1",        "::ffff:100.80.0.9",      "::ffff:127.0.0.1"};
  const std::vector<std::string> routed = {"10.1.2.3", "100.79.255.255", "100.81.0.0", "8.8.8.8",
                                           "223.255.255.255", "fd00::5", "2001:db8::1"};
  std::vector<std::string> all = refused;
  all.insert(all.end(), routed.begin(), routed.end());
  router->SetUnmanaged(all);
  ASSERT_FALSE(tun->Start());
  EXPECT_EQ(platform->Count("AddRoute"), routed.size());
  for (const auto& ip : routed) EXPECT_EQ(platform->Count("AddRoute 7 " + ip + " 1"), 1u) << ip;
  EXPECT_TRUE(sink->Has("unmanaged ip not routed", "inside the fake ip subnet"));

  platform->ClearCalls();
  // The three lists are all, added and removed. The refused addresses are offered as added and
  // must cause no AddRoute; the seven routed ones are removed and give seven DeleteRoute calls.
  router->UnmanagedIpsUpdated().Publish({all, refused, routed});
  // The flush ends an update, so once it is seen the route calls before it are complete. The calls
  // were cleared first because the start flushes too.
  ASSERT_TRUE(eventually([&] { return platform->Count("FlushDnsCache") == 1; }));
  EXPECT_EQ(platform->Count("AddRoute"), 0u);
  EXPECT_EQ(platform->Count("DeleteRoute"), routed.size());
}

TEST_F(TunTest, UnmanagedIpUpdatesAddRemoveFlushAndLogFailures) {
  ASSERT_FALSE(tun->Start());
  platform->ClearCalls();
  router->UnmanagedIpsUpdated().Publish({{"10.9.9.9"}, {"10.9.9.9"}, {"10.1.2.3"}});
  ASSERT_TRUE(eventually([&] { return platform->Count("FlushDnsCache") == 1; }));
  EXPECT_EQ(platform->Calls(), (std::vector<std::string>{"AddRoute 7 10.9.9.9 1", "DeleteRoute 7 10.1.2.3 1",
                                                         "FlushDnsCache"}));
  EXPECT_FALSE(sink->Has("failed to sync system routing table"));

  // A removed text that does not parse, and a delete the system refuses:
  // every element is still tried, the last failure is logged, the VPN stays on.
  platform->ClearCalls();
  platform->refusedRoutes = {"10.4.4.4"};
  router->UnmanagedIpsUpdated().Publish({{}, {}, {"bogus", "10.3.3.3", "10.4.4.4", "also bogus"}});
  ASSERT_TRUE(eventually([&] { return platform->Count("FlushDnsCache") == 1; }));
  EXPECT_EQ(platform->Count("DeleteRoute"), 2u);
  // "also bogus" stands behind the refused delete, so finding it shows that the loop went on to
  // the end. The backslashes are part of the record, where the quotes inside the error text are
  // escaped.
  EXPECT_TRUE(sink->Has("failed to sync system routing table", "ParseAddr(\\\"also bogus\\\"): unable to parse IP"));
  EXPECT_EQ(tun->State(), StateOn);
}

TEST_F(TunTest, StartTwiceAndRestartLeaveOneSubscriptionOfEachKind) {
  ASSERT_FALSE(tun->Start());
  ASSERT_FALSE(tun->Start());
  ASSERT_FALSE(tun->Stop());
  ASSERT_FALSE(tun->Start());
  ASSERT_FALSE(tun->Start());
  platform->ClearCalls();
  router->UnmanagedIpsUpdated().Publish({{"10.9.9.9"}, {"10.9.9.9"}, {}});
  // Waits for at least one flush, not exactly one: with a doubled subscription the count could
  // jump past one between polls. The sleep then gives a second handler time to show itself in the
  // AddRoute count.
  ASSERT_TRUE(eventually([&] { return platform->Count("FlushDnsCache") >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(platform->Count("AddRoute"), 1u);

  takeStates();
  networkChanged.Publish(true);
  ASSERT_TRUE(eventually([&] { return dns->configures() >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dns->configures(), 1);
}

TEST_F(TunTest, NetworkChangeWhileOnRereadsDnsAndPublishesBusyOn) {
  ASSERT_FALSE(tun->Start());
  takeStates();
  networkChanged.Publish(true);
  ASSERT_TRUE(eventually([&] { return dns->configures() == 1; }));
  // DNS is reread between busy and on, so the count above can be reached before the on is
  // published. The size is read without taking the states, which would lose a busy that came
  // alone.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return states.size() == 2;
  }));
  EXPECT_EQ(takeStates(), (States{StateBusy, StateOn}));

  ASSERT_FALSE(tun->Stop());
  takeStates();
  networkChanged.Publish(true);  // off: no subscription, nothing happens
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dns->configures(), 1);
  EXPECT_TRUE(takeStates().empty());
}

TEST_F(TunTest, NetworkChangeWhileTheLockIsHeldIsSkipped) {
  ASSERT_FALSE(tun->Start());
  // A second start holds the VPN lock while it publishes busy; park it
  // there and let a network change arrive meanwhile.
  std::mutex gate;
  // Held by the test thread until the network change has been tried; the hook below blocks on it.
  gate.lock();
  std::atomic<bool> parked{false};
  std::atomic<bool> park{true};
  // This hook takes the place of the fixture's recorder and so records too; with both running, the
  // states expected at the end would each appear twice.
  tun->StateUpdated().Hook([&](vpn::State s) {
    {
      // Released before the wait on the gate, so that a parked start does not keep others from the
      // state list.
      std::lock_guard lock(mu);
      states.push_back(s);
    }
    if (s == StateBusy && park.exchange(false)) {
      parked = true;
      std::lock_guard wait(gate);
    }
  });
  takeStates();
  // Start runs the hook on its caller's thread and blocks there, so it needs a thread other than
  // the one that opens the gate.
  std::thread starter([&] { EXPECT_FALSE(tun->Start()); });
  ASSERT_TRUE(eventually([&] { return parked.load(); }));
  networkChanged.Publish(true);
  std::this_thread::sleep_for(200ms);  // the callback's task has run and given up
  gate.unlock();
  starter.join();
  // Still zero after the start has finished: the change was dropped, not queued until the lock
  // came free. The single busy, on pair below belongs to the start.
  EXPECT_EQ(dns->configures(), 0);
  EXPECT_EQ(takeStates(), (States{StateBusy, StateOn}));
}

}  // namespace
}  // namespace vpn
