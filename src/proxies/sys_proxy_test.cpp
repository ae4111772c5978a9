/*
 * Tests the toggle switch at two levels. A recording fake checks call order, state and published
 * updates without running any process; the fixture tests run the real gsettings program against a
 * private store and read the values back. The last test starts this same binary again as a child
 * that turns the proxy on, kills it, and expects the setting to be cleared. An environment
 * variable tells the two processes apart, and both must use the same store directory.
 */
#include "proxies/sys_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "proxies/test_helpers.h"
#include "utils/runtime/runtime.h"

namespace proxies {
namespace {

using namespace std::chrono_literals;
using proxies::testutil::RunProgram;

// A tool that records calls and fails the operation it is told to.
class FakeTool : public ISysProxyTool {
 public:
  std::string fail;  // "present", "on", "off" or ""
  std::vector<std::string> calls;
  errors::Error EnsurePresent(const std::string& prompt) override {
    return step("present:" + prompt, "present");
  }
  errors::Error TurnOn(const std::string& a) override { return step("on:" + a, "on"); }
  errors::Error TurnOff(const std::string& a) override { return step("off:" + a, "off"); }

 private:
  // The call is recorded before the failure is decided, so failed operations show up in calls too.
  errors::Error step(std::string call, const std::string& op) {
    calls.push_back(std::move(call));
    return fail == op ? errors::Error::New(op + " failed") : errors::Error();
  }
};

struct Updates {
  std::atomic<int> n{0};
  void attach(SysProxyMgr& m) {
    m.UpdatedEvent.SubscribeCallback([this](std::string v) {
      if (v == "update") ++n;
    });
  }
  // The fixed wait also gives an unwanted extra delivery time to arrive and be counted.
  int settle() {  // deliveries are tasks of their own
    std::this_thread::sleep_for(50ms);
    return n.load();
  }
};

TEST(SysProxyMgrTest, TogglesFlipStateAndPublishOnlyOnSuccess) {
  auto tool = std::make_shared<FakeTool>();
  SysProxyMgr m(tool);
  Updates u;
  u.attach(m);
  EXPECT_EQ(m.GetState(), 0);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the toggle succeeded.
  EXPECT_FALSE(runtime::BlockOn(m.Toggle(10800)));
  EXPECT_EQ(m.GetState(), 1);
  EXPECT_FALSE(m.ToggleBlocking(10800));
  EXPECT_EQ(m.GetState(), 0);
  EXPECT_EQ(u.settle(), 2);
  EXPECT_EQ(tool->calls, (std::vector<std::string>{"present:vyr", "on:localhost:10800", "present:vyr",
                                                   "off:localhost:10800"}));

  // A failing run returns its error and leaves State flipped, unannounced.
  tool->fail = "on";
  auto err = runtime::BlockOn(m.Toggle(10801));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "on failed");
  EXPECT_EQ(m.GetState(), 1);
  tool->fail = "off";
  // The failed turn-on left State at 1, so this toggle takes the off branch and meets the "off"
  // failure.
  EXPECT_TRUE(m.ToggleBlocking(10801));
  EXPECT_EQ(m.GetState(), 0);
  // A missing tool changes nothing at all.
  tool->fail = "present";
  tool->calls.clear();
  EXPECT_TRUE(m.ToggleBlocking(10801));
  EXPECT_EQ(m.GetState(), 0);
  EXPECT_EQ(tool->calls, std::vector<std::string>{"present:vyr"});
  // Still the two updates from the successful toggles; the three failed ones added none.
  EXPECT_EQ(u.settle(), 2);
}

// The desktop settings of a private, file-backed store: never a real desktop's.
class GnomeToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the stores of simultaneous runs apart.
    home_ = new std::string(::testing::TempDir() + "/proxies_gsettings_" + std::to_string(::getpid()));
    // The child has another process id, so a name of its own would point at a different store and
    // the parent would not see its changes.
    if (std::getenv("VARNELL_SYSPROXY_CHILD")) {
      *home_ = std::getenv("XDG_CONFIG_HOME");  // the parent test's store
      return;
    }
    ::setenv("XDG_CONFIG_HOME", home_->c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  static void TearDownTestSuite() {
    if (!std::getenv("VARNELL_SYSPROXY_CHILD")) RunProgram({"rm", "-rf", *home_});
    delete home_;
  }
  static std::string get(const std::string& schema, const std::string& key) {
    // gsettings prints strings with their single quotes but port numbers bare, hence 'manual'
    // against 10805 in the checks.
    std::string out = RunProgram({"gsettings", "get", schema, key});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string* home_;
};
std::string* GnomeToolTest::home_;

TEST_F(GnomeToolTest, TwoTogglesSetAndClearTheDesktopProxy) {
  SysProxyMgr m;
  Updates u;
  u.attach(m);
  ASSERT_FALSE(m.ToggleBlocking(10805))
      << "gsettings with the keyfile backend is needed (scripts/bootstrap.sh)";
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'localhost'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "10805");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "'localhost'");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "10805");
  EXPECT_FALSE(runtime::BlockOn(m.Toggle(10805)));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(m.GetState(), 0);
  EXPECT_EQ(u.settle(), 2);
}

TEST_F(GnomeToolTest, MissingToolFailsClearly) {
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  // The tool is shared by the whole process, but it searches PATH again on each presence check, so
  // the changed value takes effect even after earlier tests used it.
  SysProxyMgr m;
  auto err = m.ToggleBlocking(10806);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("gsettings not found"), std::string::npos) << err.Message();
  EXPECT_EQ(m.GetState(), 0);
}

// Run as a child by the watchdog test: turns the proxy on and waits to be killed.
TEST_F(GnomeToolTest, WatchdogChild) {
  if (!std::getenv("VARNELL_SYSPROXY_CHILD"))
    GTEST_SKIP() << "only run by WatchdogClearsTheSettingWhenTheOwnerIsKilled";
  SysProxyMgr m;
  if (auto err = m.ToggleBlocking(10807)) {
    std::printf("failed: %s\n", err.Message().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("ready\n");
  // Stdout is a pipe here and therefore buffered; without the flush the parent would keep waiting
  // for the line.
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

TEST_F(GnomeToolTest, WatchdogClearsTheSettingWhenTheOwnerIsKilled) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<std::string> env = {"VARNELL_SYSPROXY_CHILD=1"};
  // Copied after the suite set-up, so the child inherits the private store's variables.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=GnomeToolTest.WatchdogChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  // The child drops the read end and the parent its write end, so read reports end of stream if
  // the child dies early.
  posix_spawn_file_actions_addclose(&fa, p[0]);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  // Output accumulates across reads, so a "ready" line split between two of them is still found.
  std::string out;
  char buf[256];
  ssize_t n;
  // gtest prints its banner first; wait for the child's own line.
  while (out.find("ready\n") == std::string::npos && out.find("failed") == std::string::npos &&
         (n = ::read(p[0], buf, sizeof buf)) > 0)
    out.append(buf, n);
  ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");

  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(p[0]);
  std::string mode;
  // SIGKILL gives the child no chance to clean up; its watchdog does so in a separate process
  // after seeing the socket close. Hence the polling, with up to 100 pauses of 50 ms, about 5
  // seconds plus the gsettings runs.
  for (int i = 0; i < 100; ++i) {
    mode = get("org.gnome.system.proxy", "mode");
    if (mode == "'none'") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(mode, "'none'");
}

}  // namespace
}  // namespace proxies
