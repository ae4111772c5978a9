// Parent and child in one process, over a real unix socket and a real TCP
// port: the launch, the Connect stream and its end on either side, the
// proxies in both directions, the pipe's owner, mode and peer checks, and
// the child's interceptors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/state.h"
#include "ipcs/child_proxies.h"
#include "ipcs/ipc_child.h"
#include "ipcs/ipc_parent.h"
#include "ipcs/pipe.h"
#include "ipcs/vpn_proxy.h"
#include "logging/log.h"
#include "logging/logging.h"
#include "rpc/status.h"
#include "utils/runtime/runtime.h"
#include "vpn/testing/fakes.h"

namespace ipcs {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps log records as parsed JSON so tests can wait for a message and check its fields. Records
// arrive from several threads while the test reads, hence the mutex in each method.
struct Capture : logging::Sink {
  std::mutex mu;
  std::vector<nlohmann::json> records;
  void WriteLevel(logging::Level, std::string_view r) override {
    std::lock_guard l(mu);
    records.push_back(nlohmann::json::parse(r));
  }
  // Returns a copy of the first match, which stays valid when a later record makes the vector
  // grow.
  std::optional<nlohmann::json> find(const std::string& message) {
    std::lock_guard l(mu);
    for (auto& r : records) {
      if (r.value("message", "") == message) return r;
    }
    return std::nullopt;
  }
  int count(const std::string& message) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& r : records) n += r.value("message", "") == message;
    return n;
  }
};

// State shared with event callbacks, which may run after the test's frame is gone.
std::shared_ptr<std::atomic<int>> counter(int v) { return std::make_shared<std::atomic<int>>(v); }

// Polls for work that finishes on other threads: up to 1000 tries with 10 ms between them, so a
// condition that stays false fails after roughly ten seconds.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The child's VPN: its start asks the parent for the options and starts the
// parent's DNS server through the proxies, as the Tun does.
class FakeVpn final : public vpn::IVpn {
 public:
  FakeVpn(std::shared_ptr<routing::IRouter> r, std::shared_ptr<dns::IDns> d) : router(std::move(r)), dns(std::move(d)) {}
  errors::Error Start() override {
    // Replaces the whole start, so state stays as it was and nothing is published unless the
    // replacement does it.
    if (startBehaviour) return startBehaviour();
    auto o = router->GetOptions();
    // An empty domain is taken as a sign that the options didn't arrive through the proxy, and it
    // fails the start before DNS is touched.
    if (o.ManagedDomain.empty()) return errors::Error::New("no route options");
    seenOptions = o;
    seenUnmanaged = router->GetUnmanagedIps();
    if (auto err = dns->Start()) return err;
    // Stored before publishing, so a subscriber that calls State() from its callback reads the new
    // value.
    state = vpn::StateOn;
    updated.Publish(vpn::StateOn);
    return {};
  }
  errors::Error Stop() override {
    state = vpn::StateOff;
    updated.Publish(vpn::StateOff);
    return {};
  }
  vpn::State State() const override { return state.load(); }
  events::EventEmitter<vpn::State>& StateUpdated() override { return updated; }

  std::shared_ptr<routing::IRouter> router;
  std::shared_ptr<dns::IDns> dns;
  std::function<errors::Error()> startBehaviour;
  std::atomic<vpn::State> state{vpn::StateOff};
  routing::RouteOptions seenOptions;
  std::vector<std::string> seenUnmanaged;
  events::EventEmitter<vpn::State> updated;
};

struct ChildProcess {
  std::shared_ptr<IpcChild> child;
  std::shared_ptr<FakeVpn> vpn;
  std::thread serve;
  // Shared with the child's exit requests, which may come after the test.
  std::shared_ptr<std::atomic<int>> exits = counter(0);
  errors::Error served;
  std::atomic<bool> ended{false};
  void stop() {
    if (!child) return;
    child->Stop();
    if (serve.joinable()) serve.join();
  }
  ~ChildProcess() { stop(); }
};

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<Capture>();
    auto cfg = std::make_shared<logging::Config>();
    cfg->sinks.push_back(sink);
    logging::Install(cfg);

    // mkdtemp creates the folder with mode 0700. It is widened to 0755 so that other users can
    // reach the socket inside, and no further, because the child refuses a folder that others can
    // write.
    char tmpl[] = "/tmp/varnell-ipc-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);

    server = rpc::Server::New();
    // Port 0 lets the system choose a free port, which is read back on the next line. The
    // constructor already listens, so a connection made before the coroutine below runs waits in
    // the queue.
    asio::ip::tcp::acceptor acc(runtime::Executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
    runtime::Spawn([](std::shared_ptr<rpc::Server> s, asio::ip::tcp::acceptor a) -> asio::awaitable<void> {
      co_await s->ServeTcp(std::move(a));
    }(server, std::move(acc)));
    // The port in the name keeps the path in step with the server this fixture started.
    socketPath = (dir / ("qz-varnell-" + std::to_string(port))).string();
    router = std::make_shared<vpn::testing::FakeRouter>();
    router->SetUnmanaged({"10.77.0.5"});
    dnsServer = std::make_shared<vpn::testing::FakeDns>();
  }

  void TearDown() override {
    // Children go first, while the parent's server is still up, and their threads are joined
    // before the folder with the socket is removed.
    for (auto& c : children) c->stop();
    server->Stop();
    fs::remove_all(dir);
    logging::Install(std::make_shared<logging::Config>());
  }

  // The child as the elevated process runs it.
  std::shared_ptr<ChildProcess> startChild(IpcChildOptions o = {}) {
    auto cp = std::make_shared<ChildProcess>();
    if (o.socketPath.empty()) o.socketPath = socketPath;
    // The numeric text of our own uid, so the child admits the user who runs the tests.
    if (!o.account) o.account = std::to_string(geteuid());
    // A real exit would end the test program, so requests are counted instead. The child therefore
    // goes on serving after it has asked to exit, until stop is called.
    o.exit = [exits = cp->exits] { ++*exits; };
    o.stopGrace = 200ms;
    cp->child = NewIpcChild(port, std::move(o)).value();
    cp->vpn = std::make_shared<FakeVpn>(std::make_shared<Router>(cp->child), std::make_shared<Dns>(cp->child));
    // The thread gets a raw pointer; this is sound because children holds the object and its
    // destructor joins the thread before the members are destroyed.
    cp->serve = std::thread([cp = cp.get()] {
      cp->served = cp->child->Start(cp->vpn);
      // Set after served, so a test that has seen ended may read served without joining the
      // thread.
      cp->ended = true;
    });
    children.push_back(cp);
    return cp;
  }

  // The parent keeps a plain pointer into state. A further call replaces that object, so an
  // earlier parent must not read its settings afterwards, as ChildArgs does.
  std::shared_ptr<IpcParent> newParent(core::StateSettings st = {"/var/log/v", "/etc/v", "standalone",
                                                                 "controller.example:3002", false}) {
    state = std::make_unique<core::State>(st);
    IpcParentOptions o;
    o.socketPath = socketPath;
    o.executablePath = [] { return errors::Result<std::string>(std::string("/opt/varnell/varnell")); };
    o.defaultControllerAddr = "controller.example:3002";
    // Takes the place of the elevation prompt. The launch is recorded as program plus arguments
    // before the outcome is chosen, so a refused launch counts too. elevationError and launchChild
    // are read at launch time and can be changed after the parent is built.
    o.runAsAdmin = [this](const std::string& exe, const std::vector<std::string>& args) -> errors::Error {
      std::lock_guard l(launchMu);
      launches.push_back({exe});
      launches.back().insert(launches.back().end(), args.begin(), args.end());
      if (elevationError) return elevationError;
      if (launchChild) startChild();
      return {};
    };
    // Copied now, unlike the two launch switches, so a test must set connectTimeout before it
    // calls newParent.
    o.connectTimeout = connectTimeout;
    o.dialAttempt = 200ms;
    // Keeps redials short, so a child that has just begun to listen is found within about 50 ms of
    // waiting.
    o.maxRedialDelay = 50ms;
    return NewIpcParent(port, server, router, dnsServer, state.get(), std::move(o));
  }

  std::shared_ptr<Capture> sink;
  fs::path dir;
  std::shared_ptr<rpc::Server> server;
  int port = 0;
  std::string socketPath;
  std::shared_ptr<vpn::testing::FakeRouter> router;
  std::shared_ptr<vpn::testing::FakeDns> dnsServer;
  std::unique_ptr<core::State> state;
  std::vector<std::shared_ptr<ChildProcess>> children;
  std::mutex launchMu;
  std::vector<std::vector<std::string>> launches;
  errors::Error elevationError;
  bool launchChild = true;
  std::chrono::milliseconds connectTimeout = 10s;
};

TEST_F(IpcTest, LaunchArgumentsCarryAbsoluteFoldersAndTheOptionalPairsOnlyWhenNeeded) {
  struct Case {
    std::string controller;
    bool insecure;
    // The arguments expected after the fixed part: none when the controller is the default and the
    // connection isn't insecure, and four when both differ.
    std::vector<std::string> tail;
  } cases[] = {
      {"controller.example:3002", false, {}},
      {"127.0.0.1:4000", false, {"--controllerAddr", "127.0.0.1:4000"}},
      {"controller.example:3002", true, {"--insecure", "true"}},
      {"127.0.0.1:4000", true, {"--controllerAddr", "127.0.0.1:4000", "--insecure", "true"}},
  };
  for (auto& c : cases) {
    // Relative folders go as absolute paths: the child takes no other kind.
    auto p = newParent({"logs dir", "./cfg/", "standalone", c.controller, c.insecure});
    // "./cfg/" must come out as the current folder plus "cfg/": the dot is folded away and the
    // trailing slash stays.
    std::vector<std::string> want{"child",    "--port", std::to_string(port), "--logDir",
                                  (fs::current_path() / "logs dir").string(), "--cfgDir",
                                  (fs::current_path() / "cfg/").string()};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(p->ChildArgs(), want) << c.controller << " " << c.insecure;
  }
}

TEST_F(IpcTest, FirstStartLaunchesConnectsAndRunsTheVpnThroughTheProxies) {
  auto parent = newParent();
  auto vpnProxy = NewVpn(parent);
  // -1 means that nothing was published yet, which 0 could not express because it stands for false
  // here.
  auto connectivity = counter(-1);
  parent->ChildConnectivityChanged.SubscribeCallback([connectivity](bool up) { *connectivity = up; });

  // A reader on the pool (the dashboard's state stream) reads the state
  // again on every publication.
  auto readOnPool = counter(-1);
  // Weak, because the callback is stored in the proxy's own emitter; a shared pointer there could
  // keep the proxy alive through itself.
  std::weak_ptr<Vpn> weakProxy = vpnProxy;
  vpnProxy->StateUpdated().SubscribeCallbackWithId(
      [readOnPool, weakProxy](vpn::State) {
        if (auto v = weakProxy.lock()) *readOnPool = v->State();
      },
      "reader");

  EXPECT_EQ(vpnProxy->State(), vpn::StateOff);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(vpnProxy->Start());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(eventually([&] { return *readOnPool == vpn::StateOn; }));
  // No --controllerAddr and no --insecure: the default settings match defaultControllerAddr and
  // leave insecure off.
  EXPECT_EQ(launches[0], (std::vector<std::string>{"/opt/varnell/varnell", "child", "--port", std::to_string(port),
                                                   "--logDir", "/var/log/v", "--cfgDir", "/etc/v"}));
  EXPECT_TRUE(parent->ChildConnected());
  EXPECT_TRUE(sink->find("child connected"));
  EXPECT_TRUE(sink->find("parent connected"));
  auto listening = sink->find("listening ipc socket");
  ASSERT_TRUE(listening);
  EXPECT_EQ((*listening)["path"], socketPath);
  EXPECT_TRUE(eventually([&] { return *connectivity == 1; }));

  // The child's VPN saw the parent's router and started its DNS server.
  auto& child = *children.at(0);
  EXPECT_EQ(child.vpn->seenOptions.ManagedDomain, "corp.internal");
  EXPECT_EQ(child.vpn->seenOptions.FakeIpSubnet.String(), "100.80.0.0/16");
  EXPECT_EQ(child.vpn->seenOptions.FakeLocalIp.to_string(), "100.80.0.100");
  EXPECT_EQ(child.vpn->seenOptions.FakeDnsIp.to_string(), "100.80.0.1");
  EXPECT_EQ(child.vpn->seenUnmanaged, std::vector<std::string>{"10.77.0.5"});
  EXPECT_EQ(dnsServer->starts(), 1);
  EXPECT_EQ(vpnProxy->State(), vpn::StateOn);

  // Child → parent: its state reports; parent → child: unmanaged-IP changes.
  auto reported = counter(-1);
  // Subscribed after the start, so the On from that start isn't what the later Busy check sees; a
  // value other than Busy just keeps eventually polling.
  vpnProxy->StateUpdated().SubscribeCallback([reported](vpn::State s) { *reported = s; });
  auto gotIps = counter(0);
  child.child->UnmanagedIpsUpdatedEvent.SubscribeCallback([gotIps](routing::UnmanagedIpsUpdatedEvent ev) {
    *gotIps = ev.All == std::vector<std::string>{"10.77.0.5", "10.77.0.6"} &&
             ev.Added == std::vector<std::string>{"10.77.0.6"} && ev.Removed.empty();
  });
  // Enters at the router and travels through the parent's subscription and the pipe to the child's
  // event. The callback above yields 1 when the three lists arrive unmixed.
  router->UnmanagedIpsUpdated().Publish({{"10.77.0.5", "10.77.0.6"}, {"10.77.0.6"}, {}});
  EXPECT_TRUE(eventually([&] { return gotIps->load(); }));
  child.child->Parent();  // keeps the child object in use
  // Publishes on the emitter alone and leaves the fake's state at On, so what arrives must come
  // from the report and not from a query.
  child.vpn->updated.Publish(vpn::StateBusy);
  EXPECT_TRUE(eventually([&] { return *reported == vpn::StateBusy; }));

  // A second start finds the child connected: no new launch.
  ASSERT_FALSE(vpnProxy->Start());
  EXPECT_EQ(launches.size(), 1u);
  ASSERT_FALSE(vpnProxy->Stop());
  EXPECT_EQ(vpnProxy->State(), vpn::StateOff);
  EXPECT_TRUE(eventually([&] { return *readOnPool == vpn::StateOff; }));

  // A forged report (any local process may send one) does not change what
  // the pool's readers see.
  auto forged = runtime::BlockOn(
      vyr::ipc::IpcParentServiceClient(rpc::Channel::New("127.0.0.1:" + std::to_string(port), {}).value())
          .VpnStateUpdated([] {
            vyr::ipc::VpnStateMsg m;
            m.set_vpnstate(vyr::dashboard::VpnStateOn);
            return m;
          }()));
  ASSERT_TRUE(forged.ok());
  // A fixed sleep, since the check is that nothing changes; eventually would succeed at once on
  // the old value and prove nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(*readOnPool, vpn::StateOff);
  vpnProxy->StateUpdated().Unsubscribe("reader");

  // The lifecycle stop tells the child to exit.
  parent->Stop();
  EXPECT_TRUE(eventually([&] { return *child.exits >= 1; }));
}

TEST_F(IpcTest, LosingTheChildPublishesOffAndTheNextStartLaunchesAnother) {
  auto parent = newParent();
  auto vpnProxy = NewVpn(parent);
  ASSERT_FALSE(vpnProxy->Start());
  auto off = counter(0);
  parent->VpnStateUpdatedEvent.SubscribeCallback([off](vpn::State s) {
    if (s == vpn::StateOff) *off = 1;
  });
  // Returns after the serving thread has been joined, so ended and the removal of the socket can
  // be checked without polling. The parent learns of the loss on its own threads and does need the
  // waits.
  children.at(0)->stop();  // the child ends
  EXPECT_TRUE(eventually([&] { return !parent->ChildConnected(); }));
  EXPECT_TRUE(eventually([&] { return off->load(); }));
  // Needs a wait of its own: watch writes this record after it has cleared connected_ and
  // published both events.
  ASSERT_TRUE(eventually([&] { return sink->find("child disconnected").has_value(); }));
  auto rec = sink->find("child disconnected");
  EXPECT_EQ((*rec)["level"], "warn");
  EXPECT_TRUE(children.at(0)->ended);
  EXPECT_FALSE(fs::exists(socketPath)) << "the child removes its socket";

  ASSERT_FALSE(vpnProxy->Start());
  // Two launches in total, the first start and this one; the first child's object stays at index
  // 0.
  EXPECT_EQ(launches.size(), 2u);
  EXPECT_TRUE(parent->ChildConnected());
}

TEST_F(IpcTest, TheParentGoingAwayEndsTheChild) {
  auto cp = startChild();
  // The socket must exist before StartChild looks for it, or the parent would find no listener and
  // record a launch.
  ASSERT_TRUE(eventually([&] { return fs::exists(socketPath); }));
  {
    auto parent = newParent();
    // If the parent did launch by mistake, this keeps a second child from starting, and the check
    // on launches reports it.
    launchChild = false;
    ASSERT_FALSE(parent->StartChild());
    EXPECT_TRUE(launches.empty()) << "a listening child is used without a launch";
    // The parent's connection closes as a dying process's would.
    (*parent->Child())->Channel()->Close();
  }
  EXPECT_TRUE(eventually([&] { return *cp->exits >= 1; }));
  // Looked up without a wait, so the test relies on the child logging this before it requests the
  // exit.
  EXPECT_TRUE(sink->find("parent disconnected, exit"));
}

TEST_F(IpcTest, AChildNoParentConnectsToExitsAfterTheIdleTimeout) {
  IpcChildOptions o;
  // Replaces the 30 second default; nothing connects, so the timer is what ends this child.
  o.idleTimeout = 50ms;
  auto cp = startChild(o);
  EXPECT_TRUE(eventually([&] { return *cp->exits >= 1; }));
  auto rec = sink->find("idle timeout, exit");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["level"], "error");
}

TEST_F(IpcTest, ConnectingStopsTheIdleTimer) {
  IpcChildOptions o;
  o.idleTimeout = 300ms;
  auto cp = startChild(o);
  // There is no wait for the socket in this test. If it isn't up yet, StartChild asks for a launch
  // that starts nothing, and its redials then reach the child started above.
  launchChild = false;
  auto parent = newParent();
  ASSERT_FALSE(parent->StartChild());
  // Twice the idle timeout of 300 ms: a timer that was still running would have fired by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(*cp->exits, 0);
  EXPECT_FALSE(sink->find("idle timeout, exit"));
}

TEST_F(IpcTest, FailuresToGetAChildReachTheProxyAndPublishOff) {
  auto parent = newParent();
  auto vpnProxy = NewVpn(parent);
  auto offs = counter(0), ons = counter(0);
  parent->VpnStateUpdatedEvent.SubscribeCallback([offs, ons](vpn::State s) {
    if (s == vpn::StateOff) ++*offs;
    if (s == vpn::StateOn) ++*ons;
  });

  // Stop with no child: no launch, "child not connected", and on.
  auto err = vpnProxy->Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "child not connected");
  EXPECT_TRUE(eventually([&] { return *ons >= 1; }));

  // A refused elevation: its error, off, and no wait for a child.
  elevationError = errors::Error::New("pkexec: the elevation was refused or cancelled (status 126)");
  err = vpnProxy->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), elevationError.Message());
  EXPECT_TRUE(eventually([&] { return *offs >= 1; }));
  // StartChild returns the elevation's error before it creates the timer, so the timeout's record
  // can't be there.
  EXPECT_FALSE(sink->find("timed out waiting for connect to child process"));

  // A launch after which nothing listens: the timeout's text.
  elevationError = {};
  launchChild = false;
  // Set before newParent because the value is copied into the options there; hence a second parent
  // instead of the first one again.
  connectTimeout = 300ms;
  auto parent2 = newParent();
  auto proxy2 = NewVpn(parent2);
  err = proxy2->Start();
  ASSERT_TRUE(err);
  auto rec = sink->find("timed out waiting for connect to child process");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["level"], "error");
  EXPECT_FALSE(parent2->ChildConnected());
}

TEST_F(IpcTest, AStaleSocketIsNotWaitedOnAndIsReplaced) {
  // A socket file whose listener is gone, as a crashed child leaves it.
  {
    // bind creates the file and close doesn't remove it, which leaves a path that exists but
    // refuses connections.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd, 1);
    close(fd);
  }
  ASSERT_TRUE(fs::exists(socketPath));
  // The file's existence is not enough: if this were true, StartChild would skip the launch and
  // wait in vain for the timeout.
  EXPECT_FALSE(ChildListening(socketPath));
  connectTimeout = 10s;
  auto parent = newParent();
  ASSERT_FALSE(parent->StartChild());
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_TRUE(ChildListening(socketPath));

  // A second child under the same port does not take a live socket over.
  IpcChildOptions o;
  auto second = startChild(o);
  EXPECT_TRUE(eventually([&] { return second->ended.load(); }));
  // The first child still serves this path, so the second one's Start must return an error instead
  // of replacing the socket.
  EXPECT_NE(second->served.Message().find("another child listens"), std::string::npos) << second->served.Message();
}

// Runs fn in a forked process under uid; its exit status.
int asUser(uid_t uid, const std::function<int()>& fn) {
  // The fork copies the memory but continues with the calling thread alone, so a lock held by
  // another thread stays locked. fn should therefore keep to plain system calls, as tryConnect
  // does.
  pid_t pid = fork();
  if (pid == 0) {
    // The group is changed first, because after giving up root the process may no longer change
    // it. Status 90 marks a failed switch.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(90);
    // _exit skips destructors, exit handlers and buffered output that belong to the test process.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 99 stands for a process that didn't exit by itself, such as one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// 0: the listener took the connection and answered HTTP/2; 1: connect
// refused by the file's mode; 2: connected, then closed without a word.
int tryConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  // A connect that fails for another reason, such as a missing socket, gives 3, so it isn't
  // mistaken for a refusal by mode.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errno == EACCES ? 1 : 3;
  // The 24 bytes of the HTTP/2 preface and an empty SETTINGS frame: three length bytes of 0, type
  // 4, flags 0 and four bytes for stream 0. sizeof less one drops the string's terminator, so 33
  // bytes are sent.
  const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would end
  // the process before it could return 2.
  if (send(fd, preface, sizeof preface - 1, MSG_NOSIGNAL) < 0) return 2;
  char buf[9];
  ssize_t n = read(fd, buf, sizeof buf);
  // A frame header has nine bytes with the type at index 3. A closed connection reads fewer than
  // nine and gives 2.
  return n == 9 && buf[3] == 4 ? 0 : 2;  // the server's SETTINGS
}

TEST_F(IpcTest, OnlyTheLaunchingUserAndRootMayOpenThePipe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  // Bare numbers are enough, since the account is passed as numeric text and setresuid takes a
  // uid.
  const uid_t user = 65534, other = 65533;
  IpcChildOptions o;
  o.account = std::to_string(user);
  auto cp = startChild(o);
  ASSERT_TRUE(eventually([&] { return fs::exists(socketPath); }));

  struct stat st {};
  // lstat, so that a symbolic link at this path would be seen as a link and fail the socket check.
  ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, user);
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // 022 covers the write bits of group and others; the folder's 0755 has neither.
  EXPECT_EQ(st.st_mode & 022, 0u);

  EXPECT_EQ(asUser(user, [&] { return tryConnect(socketPath); }), 0) << "the launching user";
  // Root passes the file mode in spite of 0600, and the peer check admits it as the child's own
  // account.
  EXPECT_EQ(tryConnect(socketPath), 0) << "root";
  EXPECT_EQ(asUser(other, [&] { return tryConnect(socketPath); }), 1) << "another user";
  // With the mode opened up, the peer check still turns the stranger away.
  chmod(socketPath.c_str(), 0666);
  EXPECT_EQ(asUser(other, [&] { return tryConnect(socketPath); }), 2) << "another user past the mode";
  EXPECT_TRUE(sink->find("refused ipc peer"));
}

TEST_F(IpcTest, ASocketDirectoryOthersCanWriteIsRefused) {
  // Turns the fixture's 0755 into 0757, which is enough for Start to return an error instead of
  // serving.
  fs::permissions(dir, fs::perms::others_write, fs::perm_options::add);
  auto cp = startChild();
  EXPECT_TRUE(eventually([&] { return cp->ended.load(); }));
  EXPECT_NE(cp->served.Message().find("unsafe ipc socket directory"), std::string::npos) << cp->served.Message();
}

TEST_F(IpcTest, HandlerErrorsAndCrashesReachTheCallerThroughTheInterceptors) {
  auto parent = newParent();
  auto vpnProxy = NewVpn(parent);
  ASSERT_FALSE(parent->StartChild());
  auto& cv = *children.at(0)->vpn;
  // The calls below use the child's client and not vpnProxy, so the status is examined as it came
  // over the pipe.
  auto client = *parent->Child();

  // Changed between calls, never during one: BlockOn returns after the handler has answered.
  cv.startBehaviour = [] { return rpc::StatusError(rpc::Code::PermissionDenied, "no tun for you"); };
  auto r = runtime::BlockOn(client->VpnStart(google::protobuf::Empty()));
  ASSERT_FALSE(r.ok());
  auto st = rpc::StatusFromError(r.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, rpc::Code::PermissionDenied);
  EXPECT_EQ(st->message, "no tun for you");
  EXPECT_TRUE(sink->find("grpc status error"));

  cv.startBehaviour = [] { return errors::Error::New("failed to open tun device"); };
  r = runtime::BlockOn(client->VpnStart(google::protobuf::Empty()));
  st = rpc::StatusFromError(r.error());
  ASSERT_TRUE(st);
  // A plain Error carries no status code, so it arrives as Unknown with its text kept, unlike the
  // PermissionDenied above.
  EXPECT_EQ(st->code, rpc::Code::Unknown);
  EXPECT_EQ(st->message, "failed to open tun device");
  auto rec = sink->find("unhandled error");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["grpcMethod"], "/vyr.ipc.IpcChildService/VpnStart");

  // A thrown exception must end this one call with an error and leave the server running; the
  // VpnState call below shows that it does.
  cv.startBehaviour = []() -> errors::Error { throw std::runtime_error("boom"); };
  r = runtime::BlockOn(client->VpnStart(google::protobuf::Empty()));
  EXPECT_FALSE(r.ok());
  rec = sink->find("unhandled panic");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->contains("stacktrace"));
  EXPECT_EQ((*rec)["panic"], "boom");
  // The server goes on serving.
  auto state = runtime::BlockOn(client->VpnState(google::protobuf::Empty()));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(vpnProxy->State(), vpn::StateOff);
}

// python3 running testdata/ipc_peer.py as uid, lines in and out.
class PyPeer {
 public:
  PyPeer(uid_t uid, const std::string& socketPath, int port, bool probe = false) {
    // in feeds the script's standard input and out carries its standard output; index 0 is the
    // reading end of both.
    int in[2], out[2];
    // On failure the members keep their initial values, so Next returns a null JSON value and the
    // destructor has nothing to release.
    if (pipe(in) != 0 || pipe(out) != 0) return;
    const char* src = std::getenv("VARNELL_SOURCE_DIR");
    // The strings are built before the fork, since allocating in the forked copy of a threaded
    // process could block on a lock that nobody there will release.
    std::string script = std::string(src ? src : ".") + "/src/ipcs/testdata/ipc_peer.py";
    std::string portText = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(90);
      // The argument list ends at the first null pointer: without probe that is the conditional's
      // own value, and with probe it is the one after it.
      execl("/usr/bin/python3", "python3", script.c_str(), socketPath.c_str(), portText.c_str(),
            probe ? "probe" : nullptr, nullptr);
      // Reached when execl itself failed, for instance with no python3 at that path.
      _exit(127);
    }
    close(in[0]);
    // If the writing end stayed open here, Next would not see the end of the output when the
    // script exits and would block.
    close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~PyPeer() {
    // Closed before waitpid, so a script still reading its input sees the end of it; waiting first
    // could hang both sides.
    if (in_ >= 0) close(in_);
    if (out_) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  nlohmann::json Next() {
    char buf[8192];
    // The end of the output gives a null value, so a script that stopped early shows up as a step
    // that doesn't match.
    if (!out_ || !fgets(buf, sizeof buf, out_)) return nlohmann::json();
    return nlohmann::json::parse(buf);
  }
  // Adds no newline: the caller includes it, as in "close\n".
  void Send(const std::string& line) {
    if (write(in_, line.data(), line.size()) < 0) return;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

TEST_F(IpcTest, PythonGrpcCallsEveryMethodAsThePermittedUserAndAStrangerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const uid_t user = 65534, other = 65533;
  IpcChildOptions o;
  o.account = std::to_string(user);
  auto cp = startChild(o);
  // Never started, but building it registers IpcParentService on the TCP server, which the script
  // calls for the options, the IPs and DNS.
  auto parent = newParent();
  auto reported = counter(-1);
  parent->VpnStateUpdatedEvent.SubscribeCallback([reported](vpn::State s) { *reported = s; });
  auto gotIps = counter(0);
  cp->child->UnmanagedIpsUpdatedEvent.SubscribeCallback([gotIps](routing::UnmanagedIpsUpdatedEvent ev) {
    *gotIps = ev.All == std::vector<std::string>{"10.1.1.1", "10.1.1.2"} &&
             ev.Added == std::vector<std::string>{"10.1.1.2"} && ev.Removed == std::vector<std::string>{"10.1.1.3"};
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(socketPath); }));

  {
    // Probe mode, of which the first answer is read. The socket is closed to this uid, so gRPC
    // reports UNAVAILABLE and not an error from the handler.
    PyPeer stranger(other, socketPath, port, true);
    auto first = stranger.Next();
    EXPECT_EQ(first["step"], "VpnState");
    EXPECT_FALSE(first["ok"]) << first;
    EXPECT_EQ(first["code"], "UNAVAILABLE") << first;
  }

  // The peer runs its steps without waiting for ours: counts are taken
  // before it starts.
  const int startsBefore = dnsServer->starts();
  PyPeer py(user, socketPath, port);
  // Reads the next line and checks its step name, so a step that is missing or out of order shows
  // where it happened.
  auto next = [&](const std::string& step) {
    auto r = py.Next();
    EXPECT_EQ(r["step"], step) << r;
    return r;
  };
  auto r = next("VpnState");
  ASSERT_TRUE(r["ok"]) << r;
  EXPECT_TRUE(r["res"].empty()) << "off is the default value: " << r;
  EXPECT_TRUE(next("RouterUnmanagedIpsUpdated")["ok"]);
  EXPECT_TRUE(eventually([&] { return gotIps->load(); }));
  EXPECT_TRUE(next("VpnStart")["ok"]);
  r = next("VpnStateOn");
  // res maps field numbers to lists of values: field 1 holds the state, and On is 1. A default
  // value isn't sent, which is why Off came back empty above.
  EXPECT_EQ(r["res"]["1"], nlohmann::json::array({1})) << r;
  EXPECT_TRUE(next("VpnStop")["ok"]);

  r = next("RouterGetOptions");
  ASSERT_TRUE(r["ok"]) << r;
  EXPECT_EQ(r["res"]["1"][0], "corp.internal");
  EXPECT_EQ(r["res"]["2"][0], "100.80.0.0/16");
  EXPECT_EQ(r["res"]["3"][0], "100.80.0.100");
  EXPECT_EQ(r["res"]["4"][0], "100.80.0.1");
  r = next("RouterGetUnmanagedIps");
  EXPECT_EQ(r["res"]["1"], nlohmann::json::array({"10.77.0.5"})) << r;
  EXPECT_TRUE(next("DnsStart")["ok"]);
  // With 0 starts before, this is 2: VpnStart starts DNS once through the child's proxy, and the
  // script's DnsStart adds one.
  EXPECT_EQ(dnsServer->starts(), startsBefore + 2);  // the VPN's start, then the call
  EXPECT_TRUE(next("DnsConfigureFromSystem")["ok"]);
  EXPECT_GE(dnsServer->configures(), 1);
  EXPECT_TRUE(next("VpnStateUpdated")["ok"]);
  EXPECT_TRUE(eventually([&] { return *reported == vpn::StateBusy; }));

  next("connect-open");
  EXPECT_TRUE(eventually([&] { return sink->count("parent connected") >= 1; }));
  // The open Connect stream must not lead to an exit request by itself.
  EXPECT_EQ(*cp->exits, 0);
  // The script holds its stream open until it reads this line, which gives the checks above time
  // to run.
  py.Send("close\n");
  next("connect-closed");
  EXPECT_TRUE(eventually([&] { return *cp->exits >= 1; }));
  EXPECT_TRUE(sink->find("parent disconnected, exit"));
  EXPECT_TRUE(next("Stop")["ok"]);
  // Ending the stream made the first request and the Stop call makes the second. Stop can still be
  // answered because the exit is merely counted here.
  EXPECT_TRUE(eventually([&] { return *cp->exits >= 2; }));
}

}  // namespace
}  // namespace ipcs
