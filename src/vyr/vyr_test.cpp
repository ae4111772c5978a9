// The service core against the sandbox controller (and gateway) on loopback,
// with an injected clock and fast ticks for the expiry check, and the plugin
// host on a pair of pipes.
#include "vyr/vyr.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <thread>

#include "apikeys/api_file.h"
#include "apikeys/apikeys.h"
#include "clients/client_service.h"
#include "core/user_messages.h"
#include "plugin/client/client.h"
#include "plugin/client/frames.h"
#include "plugin/v1/plugin.pb.h"
#include "routing/router.h"
#include "sandbox/controller/testing.h"
#include "sandbox/gateway/gateway.h"
#include "tunnel/tunnel_client.h"
#include "utils/runtime/runtime.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using sandbox::testing::SandboxController;
using sandbox::testing::Waiter;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A clock the test moves by hand, shared by the controller and the core.
struct FakeClock {
  std::atomic<int64_t> offsetNs{0};
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(offsetNs.load());
  }
  void Advance(std::chrono::nanoseconds d) { offsetNs.fetch_add(d.count()); }
};

// The host's end of the plugin pipes: every "state" push, decoded.
class PluginHost {
 public:
  PluginHost() {
    EXPECT_EQ(::pipe(toClient_), 0);
    EXPECT_EQ(::pipe(fromClient_), 0);
    client_ = ::plugin::client::Client::NewWithFds(toClient_[0], fromClient_[1], 5ms);
    reader_ = std::thread([this] { read(); });
  }
  ~PluginHost() {
    client_.reset();  // flushes and stops the flusher
    ::close(fromClient_[1]);
    reader_.join();
    ::close(fromClient_[0]);
    ::close(toClient_[0]);
    ::close(toClient_[1]);
  }
  std::shared_ptr<::plugin::client::Client> Client() const { return client_; }
  Waiter<::plugin::Status> States;
  std::atomic<int> Frames{0};

 private:
  void read() {
    ::plugin::client::FrameDecoder dec;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fromClient_[0], buf, sizeof buf);
      if (n <= 0) return;
      dec.Feed(std::string_view(buf, static_cast<size_t>(n)));
      while (auto payload = dec.Next()) {
        Frames.fetch_add(1);
        vyr::plugin::v1::Payload p;
        ASSERT_TRUE(p.ParseFromString(*payload));
        ASSERT_EQ(p.type(), vyr::plugin::v1::Command);
        ::plugin::CommandData cmd;
        ASSERT_FALSE(::plugin::FromJson(p.data(), cmd));
        ASSERT_EQ(cmd.Type, "state");
        ::plugin::Status st;
        ASSERT_FALSE(::plugin::FromJson(cmd.Data, st));
        States.Push(st);
      }
    }
  }

  int toClient_[2];
  int fromClient_[2];
  std::shared_ptr<::plugin::client::Client> client_;
  std::thread reader_;
};

class VyrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The API file goes to a folder of the test's own.
    char tmpl[] = "/tmp/vyr-test-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    runtimeDir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    ctl_ = std::make_unique<SandboxController>(
        sandbox::testing::ConfigText(sandbox::testing::FreePorts(2), extraConfig()),
        [clock = clock_] { return clock->Now(); });
  }
  // The services go first, then the plugin hosts whose pipes they write to.
  void TearDown() override {
    for (auto& svc : services_) svc->Close();
    services_.clear();
    svc_.reset();
    hosts_.clear();
    std::filesystem::remove_all(runtimeDir_);
  }
  std::string apiFile() const { return runtimeDir_ + "/varnell/api.json"; }
  std::string runtimeDir_;
  PluginHost& newHost() { return *hosts_.emplace_back(std::make_unique<PluginHost>()); }
  std::shared_ptr<Service> newService(Options o) {
    return services_.emplace_back(Service::New(std::move(o)));
  }
  virtual std::string extraConfig() const { return ""; }

  Options options(std::vector<int64_t> ports = {}) {
    Options o;
    o.ports = ports.empty() ? std::vector<int64_t>{sandbox::testing::FreePorts(1)[0]} : ports;
    // Shared with the lambdas: the controller's and the core's tasks may
    // still run for a moment after the test.
    o.now = [clock = clock_] { return clock->Now(); };
    o.expirationTick = 20ms;
    o.notify = [toasts = toasts_](notifications::Notification n) { toasts->Push(std::move(n)); };
    o.openUrl = [opened = opened_](std::string url) { opened->Push(std::move(url)); };
    o.listenSystemEvents = [] {};
    o.isElevated = [] { return false; };
    return o;
  }

  errors::Result<int> init(std::string mode, std::shared_ptr<::plugin::client::Client> client = nullptr,
                           Options o = {}) {
    if (o.ports.empty()) o = options();
    svc_ = newService(std::move(o));
    return svc_->InitVyr(
        InitParams{"./logs", "./", ctl_->Address(), true, std::move(mode), std::move(client)});
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<SandboxController> ctl_;
  std::vector<std::unique_ptr<PluginHost>> hosts_;
  std::vector<std::shared_ptr<Service>> services_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<Waiter<notifications::Notification>> toasts_ =
      std::make_shared<Waiter<notifications::Notification>>();
  std::shared_ptr<Waiter<std::string>> opened_ = std::make_shared<Waiter<std::string>>();
};

TEST_F(VyrTest, CodeSignInSetsTicketThenStatusOneAndPushesEveryChange) {
  PluginHost& host = newHost();
  auto port = init("plugin", host.Client());
  ASSERT_TRUE(port.ok()) << port.error().Message();
  EXPECT_EQ(svc_->State()->GetListenPort(), *port);
  EXPECT_EQ(svc_->State()->GetStatus(), 0);
  // The sign-out, the IPC parent, the VPN's stop, the API file's removal;
  // unelevated, the VPN is the elevated child's proxy, off until a start
  // launches the child.
  EXPECT_EQ(svc_->HostServices(), 4u);
  ASSERT_NE(svc_->Vpn(), nullptr);
  EXPECT_EQ(svc_->Vpn()->State(), vpn::StateOff);
  EXPECT_TRUE(svc_->GrpcServer()->HasMethod("/vyr.ipc.IpcParentService/RouterGetOptions"));
  // The dashboard is served only behind the bridge's account and key checks,
  // never as plain gRPC on the port's HTTP/2 side.
  EXPECT_FALSE(svc_->GrpcServer()->HasMethod("/vyr.dashboard.DashboardService/ToggleVpn"));
  EXPECT_FALSE(svc_->GrpcServer()->HasMethod("/vyr.dashboard.DashboardService/GetState"));

  // A bad code first: the sign-in fails, the host hears 1003 with no port yet.
  svc_->StartVyr(kLoginMethodCode, "no-such-code", false);
  auto failed = host.States.Next();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, 1003);
  EXPECT_EQ(failed->ListenPort, 0);
  EXPECT_EQ(failed->Msg, "login failed please try again");
  // The reason goes to the dashboard only: the host's record keeps its three fields.
  EXPECT_EQ(svc_->State()->GetDetail().rfind("sign-in at controller " + ctl_->Address() + " failed: ", 0), 0u)
      << svc_->State()->GetDetail();

  // The status change listener reads the ticket as the status becomes 1.
  std::atomic<bool> ticketSetFirst{false};
  svc_->State()->UpdatedEvent.SubscribeCallback([&](std::string field) {
    if (field == "status" && svc_->State()->GetStatus() == 1) {
      auto t = svc_->TunnelClient()->Ticket();
      ticketSetFirst = t && !t->empty() && *t == svc_->ClientService()->GetToken();
    }
  });
  svc_->StartVyr(kLoginMethodCode, "code-alice", false);
  auto ok = host.States.Next();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 1);
  EXPECT_EQ(ok->ListenPort, *port);
  EXPECT_EQ(ok->Msg, "succeed");
  EXPECT_EQ(svc_->State()->GetMsg(), "succeed");
  EXPECT_EQ(svc_->State()->GetDetail(), "");
  EXPECT_TRUE(eventually([&] { return ticketSetFirst.load(); }));

  // Later changes without a port keep the last one.
  svc_->changeState(1002, 0, "x");
  auto later = host.States.Next();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->ListenPort, *port);
  EXPECT_FALSE(host.States.Next(100ms));  // exactly one push per change

  // Stop signs out last, with the listeners gone: no 1003 follows.
  svc_->StopVyr();
  EXPECT_FALSE(svc_->ClientService()->IsAuthed());
  EXPECT_FALSE(host.States.Next(200ms));
  EXPECT_EQ(svc_->State()->GetStatus(), 1002);
}

// The administrator's start mode, switched to after the first sign-in: a
// global mode the user may not have (the elevation is refused) is shown as
// the page shows a failed switch, and the client stays in the mode it was in.
TEST_F(VyrTest, AStartModeThatCannotBeReachedIsShownAndTheModeStays) {
  Options o = options();
  auto launches = std::make_shared<std::atomic<int>>(0);
  o.ipcParent.runAsAdmin = [launches](const std::string&, const std::vector<std::string>&) {
    ++*launches;
    return errors::Error::New("the elevation was refused");
  };
  svc_ = newService(std::move(o));
  auto shown = std::make_shared<Waiter<core::UserMessage>>();
  auto sub = core::UserMessages().SubscribeCallbackWithId(
      [shown](core::UserMessage m) { shown->Push(std::move(m)); }, "vyr-test");
  InitParams p{"./logs", "./", ctl_->Address(), true, "standalone", nullptr};
  p.startMode = "global";
  ASSERT_TRUE(svc_->InitVyr(p).ok());
  EXPECT_EQ(*launches, 0);

  svc_->StartVyr(kLoginMethodCode, "code-alice", false);
  auto m = shown->Next();
  sub.Unsubscribe();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "critical");
  EXPECT_NE(m->message.find("the elevation was refused"), std::string::npos) << m->message;
  EXPECT_EQ(*launches, 1);
  EXPECT_EQ(netmodes::CurrentMode(svc_->ModeSwitch()->State()), netmodes::Mode::Off);
  EXPECT_EQ(svc_->State()->GetStatus(), 1);
}

TEST_F(VyrTest, ElevatedProcessRunsTheTunAndStopsItBeforeSigningOut) {
  auto o = options();
  o.isElevated = [] { return true; };
  ASSERT_TRUE(init("standalone", nullptr, std::move(o)).ok());
  EXPECT_EQ(svc_->HostServices(), 3u);  // the sign-out, the VPN's stop, the API file's removal
  ASSERT_NE(svc_->Vpn(), nullptr);
  EXPECT_EQ(svc_->Vpn()->State(), vpn::StateOff);
  // The user's tools find the port and the key.
  std::ifstream f(apiFile());
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto info = apikeys::DecodeApiInfo(text);
  ASSERT_TRUE(info.ok()) << text;
  EXPECT_EQ(info->port, svc_->State()->GetListenPort());
  EXPECT_EQ(info->secret, apikeys::Key());
  svc_->StopVyr();  // stopping a VPN that is off touches nothing
  EXPECT_EQ(svc_->Vpn()->State(), vpn::StateOff);
  EXPECT_FALSE(std::filesystem::exists(apiFile()));
}

TEST_F(VyrTest, StaleSignInAnnouncementDoesNotClaimStatusOne) {
  ASSERT_TRUE(init("standalone").ok());
  // A "true" that arrives after the sign-out it preceded.
  svc_->ClientService()->IsAuthedChanged.Publish(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc_->State()->GetStatus(), 0);

  svc_->StartVyr(kLoginMethodCode, "code-alice", false);
  ASSERT_TRUE(eventually([&] { return svc_->State()->GetStatus() == 1; }));
  svc_->ClientService()->LogoutLocal();
  ASSERT_TRUE(eventually([&] { return svc_->State()->GetStatus() == 1003; }));
  EXPECT_EQ(svc_->State()->GetMsg(), "token expired");
  svc_->ClientService()->IsAuthedChanged.Publish(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc_->State()->GetStatus(), 1003);
}

TEST_F(VyrTest, BrowserSignInOpensTheAuthorizePage) {
  ASSERT_TRUE(init("standalone").ok());
  svc_->StartVyr(kLoginMethodOAuth, "", true);
  auto url = opened_->Next();
  ASSERT_TRUE(url);
  // The sandbox page redirects the browser to the callback with a code.
  auto page = sandbox::testing::HttpGet(*url);
  ASSERT_EQ(page.status, 302) << page.error << page.body;
  auto cb = sandbox::testing::HttpGet(page.headers["location"]);
  EXPECT_TRUE(cb.error.empty()) << cb.error;
  ASSERT_TRUE(eventually([&] { return svc_->State()->GetStatus() == 1; }));
  EXPECT_EQ(svc_->State()->GetMsg(), "succeed");
}

TEST_F(VyrTest, AppIdIsTheOAuthClientIdOr1001) {
  PluginHost& host = newHost();
  ASSERT_TRUE(init("plugin", host.Client()).ok());
  EXPECT_EQ(svc_->GetAppId(), "sandbox-test");
  EXPECT_FALSE(host.States.Next(50ms));

  // A controller that is gone.
  auto o = options();
  auto dead = newService(o);
  PluginHost& host2 = newHost();
  auto gone = sandbox::testing::FreePorts(1)[0];
  ASSERT_TRUE(dead->InitVyr(InitParams{"./logs", "./", "127.0.0.1:" + std::to_string(gone), true, "plugin",
                                       host2.Client()})
                  .ok());
  EXPECT_EQ(dead->GetAppId(), "");
  auto st = host2.States.Next();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, 1001);
  EXPECT_EQ(st->Msg.rfind("init failed, load oauth config error:", 0), 0u) << st->Msg;
  EXPECT_EQ(dead->State()->GetDetail().rfind("controller 127.0.0.1:" + std::to_string(gone) + " unavailable: ", 0), 0u)
      << dead->State()->GetDetail();
}

TEST_F(VyrTest, PortRangeTakenGives1000AndTakenPortsAreSkipped) {
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  tcp::acceptor held(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  held.listen();
  int taken = held.local_endpoint().port();
  int free = sandbox::testing::FreePorts(1)[0];

  // The first candidate is taken: the next one is used.
  auto port = init("standalone", nullptr, options({taken, free}));
  ASSERT_TRUE(port.ok()) << port.error().Message();
  EXPECT_EQ(*port, free);

  // Every candidate taken.
  PluginHost& host = newHost();
  port = init("plugin", host.Client(), options({taken, taken}));
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(), "no free port in range to listen");
  EXPECT_EQ(svc_->State()->GetStatus(), 1000);
  EXPECT_EQ(svc_->State()->GetMsg(), "local listen error");
  EXPECT_EQ(svc_->State()->GetDetail(),
            "no free port in range to listen: 127.0.0.1:" + std::to_string(taken));
  auto st = host.States.Next();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, 1000);
  EXPECT_EQ(st->ListenPort, 0);
}

class VyrExpiryTest : public VyrTest {
 protected:
  void signIn() {
    svc_->StartVyr(kLoginMethodCode, "code-alice", false);
    ASSERT_TRUE(eventually([&] { return svc_->State()->GetStatus() == 1; }));
    auto session = svc_->ClientService()->GetSession();
    ASSERT_TRUE(session);
    // The sandbox's session lifetime is one hour.
    EXPECT_NEAR(std::chrono::duration<double>(session->Lifetime).count(), 3600, 5);
  }
};

TEST_F(VyrExpiryTest, WarnsAtAThirdLeftThenSignsOutTenSecondsBeforeTheEnd) {
  auto port = init("standalone");
  ASSERT_TRUE(port.ok());
  signIn();
  auto expiry = svc_->ClientService()->GetSession()->ExpirationTime;

  // Just over half the lifetime: nothing yet.
  clock_->Advance(30min);
  EXPECT_FALSE(toasts_->Next(150ms));
  EXPECT_EQ(svc_->State()->GetStatus(), 1);

  // Less than a third left: status 1003 and one toast, still signed in.
  clock_->Advance(10min + 2s);
  auto first = toasts_->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Title, "翎渡会话过期提醒");
  EXPECT_EQ(first->Message, "您的翎渡会话即将过期，请重新登录");
  // The page it opens takes the run's key from the fragment.
  EXPECT_EQ(first->ActivationURL, "http://127.0.0.1:" + std::to_string(*port) + "/?login#k=" + apikeys::Key());
  EXPECT_EQ(svc_->State()->GetStatus(), 1003);
  EXPECT_EQ(svc_->State()->GetMsg(), "token expired");
  EXPECT_TRUE(svc_->ClientService()->IsAuthed());
  EXPECT_FALSE(toasts_->Next(150ms));

  // Ten seconds before the end: local sign-out and the second toast.
  clock_->offsetNs = (expiry - std::chrono::system_clock::now() - 9s).count();
  auto second = toasts_->Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Title, "翎渡会话过期提醒");
  EXPECT_FALSE(svc_->ClientService()->IsAuthed());
  EXPECT_FALSE(svc_->ClientService()->GetSession());
  EXPECT_EQ(svc_->State()->GetStatus(), 1003);

  // Signed out: no more toasts.
  clock_->Advance(1h);
  EXPECT_FALSE(toasts_->Next(200ms));
}

TEST_F(VyrExpiryTest, PluginModeGetsStateChangesWithoutToasts) {
  PluginHost& host = newHost();
  ASSERT_TRUE(init("plugin", host.Client()).ok());
  signIn();
  ASSERT_TRUE(host.States.Next());  // status 1
  auto expiry = svc_->ClientService()->GetSession()->ExpirationTime;
  clock_->Advance(40min + 2s);
  auto warned = host.States.Next();
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->Status, 1003);
  EXPECT_EQ(warned->Msg, "token expired");
  EXPECT_TRUE(svc_->ClientService()->IsAuthed());
  EXPECT_FALSE(host.States.Next(150ms));

  clock_->offsetNs = (expiry - std::chrono::system_clock::now() - 9s).count();
  auto signedOut = host.States.Next();
  ASSERT_TRUE(signedOut);
  EXPECT_EQ(signedOut->Status, 1003);
  EXPECT_FALSE(svc_->ClientService()->IsAuthed());
  EXPECT_FALSE(toasts_->Next(150ms));
}

// A gateway that does not accept the controller's tokens: the tunnel's state
// message reaches the status.
TEST_F(VyrTest, RefusedTicketReachesTheStatusThroughTheTunnelQueue) {
  auto dir = ctl_->dir / "gw";
  std::filesystem::create_directories(dir);
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=gw "
      "-keyout " +
      (dir / "gw.key").string() + " -out " + (dir / "gw.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  sandbox::gateway::Options gopts;
  gopts.Listen = {boost::asio::ip::address_v4::loopback(), 0};
  gopts.CertFile = (dir / "gw.pem").string();
  gopts.KeyFile = (dir / "gw.key").string();
  gopts.SigningKey = "some-other-signing-key-0123";
  auto gw = sandbox::gateway::Start(gopts);
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  ctl_->Write(
      sandbox::testing::ConfigText({8000}) +
      "[gateway gw2]\naddress = 127.0.0.1:" + std::to_string((*gw)->Endpoint().port()) +
      "\n[destination refused]\naliases = refused.corp.internal\nfake_ip = 100.80.0.11\ngateways = gw2\n");

  auto port = init("standalone");
  ASSERT_TRUE(port.ok());
  svc_->StartVyr(kLoginMethodCode, "code-alice", false);
  ASSERT_TRUE(eventually([&] { return svc_->State()->GetStatus() == 1; }));
  ASSERT_TRUE(eventually(
      [&] { return svc_->Router()->Resolve("refused.corp.internal", "80")->Gateways.size() == 1; }));

  std::string curl = "curl -s -o /dev/null -m 5 --socks5-hostname 127.0.0.1:" + std::to_string(*port) +
                     " http://refused.corp.internal/";
  (void)std::system(curl.c_str());
  ASSERT_TRUE(eventually([&] { return svc_->State()->GetStatus() == 1003; }));
  EXPECT_EQ(svc_->State()->GetMsg(), "invalid or expired ticket");
  EXPECT_EQ(svc_->State()->GetDetail(), "gateway 127.0.0.1:" + std::to_string((*gw)->Endpoint().port()) + " refused the ticket");
  EXPECT_GE((*gw)->TicketsSeen(), 1);
  (*gw)->Close();
}


// The tunnel's UDP relay cannot open (another program holds the UDP port):
// the status says so and stays so after a sign-in, SOCKS5 connections are
// closed at once and the HTTP proxy answers 503.
TEST_F(VyrTest, DeadUdpRelayKeeps1000AndTurnsConnectionsAway) {
  auto o = options();
  boost::asio::io_context io;
  boost::asio::ip::udp::socket squatter(
      io, {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(o.ports[0])});
  auto port = init("standalone", nullptr, o);
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(eventually([&] { return svc_->State()->GetStatus() == 1000; }));
  EXPECT_EQ(svc_->State()->GetMsg(), "udp listen failed");
  EXPECT_EQ(svc_->State()->GetDetail().rfind("udp 127.0.0.1:" + std::to_string(o.ports[0]) + ": ", 0), 0u)
      << svc_->State()->GetDetail();
  svc_->StartVyr(kLoginMethodCode, "code-alice", false);
  EXPECT_TRUE(svc_->ClientService()->IsAuthed());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc_->State()->GetStatus(), 1000);

  for (int i = 0; i < 20; ++i) {  // more than the hand-over queue holds
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(*port)});
    timeval tv{5, 0};
    ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    const unsigned char greeting[] = {5, 1, 0};
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(greeting), ec);
    char c;
    s.read_some(boost::asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  }
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -m 5 -x http://127.0.0.1:" + std::to_string(*port) +
                    " http://127.0.0.1:9/";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[16] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), "503");
}

// Status changes come from pool tasks; a plugin host that has stopped
// reading its input must not hold them, and with them every connection.
TEST_F(VyrTest, AHostThatStopsReadingHoldsNoPoolThread) {
  std::signal(SIGPIPE, SIG_IGN);
  int toClient[2], fromClient[2];
  ASSERT_EQ(::pipe(toClient), 0);
  ASSERT_EQ(::pipe(fromClient), 0);
  (void)::fcntl(fromClient[1], F_SETPIPE_SZ, 4096);  // fills sooner
  auto client = ::plugin::client::Client::NewWithFds(toClient[0], fromClient[1], 5ms);
  auto port = init("plugin", client);
  ASSERT_TRUE(port.ok());

  // Far more than the pipe and the client's buffer hold.
  constexpr int kChanges = 3000;
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kChanges; ++i) {
    runtime::Post([svc = svc_, done] {
      svc->changeState(1002, 0, std::string(100, 'x'));
      done->fetch_add(1);
    });
  }
  EXPECT_TRUE(eventually([&] { return done->load() == kChanges; }));

  // A SOCKS5 connection through the port to a local listener still gets its
  // answer from the pool.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor target(io, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(*port)});
  timeval tv{5, 0};
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  const unsigned short tp = target.local_endpoint().port();
  const unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(tp >> 8),
                               static_cast<unsigned char>(tp & 0xff)};
  boost::asio::write(s, boost::asio::buffer(req));
  unsigned char reply[12] = {};
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::buffer(reply), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(reply[0], 5);  // method reply
  EXPECT_EQ(reply[2], 5);
  EXPECT_EQ(reply[3], 0);  // connect succeeded

  ::close(fromClient[0]);  // the stuck write ends with EPIPE, the rest fail at once
  svc_->FlushPluginPushes(5s);
  TearDown();
  client.reset();
  std::this_thread::sleep_for(50ms);  // the pusher's thread lets go of the client
  for (int fd : {toClient[0], toClient[1], fromClient[1]}) ::close(fd);
}

}  // namespace
}  // namespace vyr
