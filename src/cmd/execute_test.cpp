// The run modes in process, with the hooks standing for the components that
// later plug in: the order of the steps, the exit statuses and the failure
// guard.
#include "cmd/execute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cmd/mode_hooks.h"
#include "core/exit_queue.h"
#include "logging/log.h"

namespace fs = std::filesystem;

namespace {

// Collects step names under a mutex, since the hooks that add them run on more than one thread:
// the tray hook blocks the calling thread while the stop and quit steps run. get() returns a copy,
// so a test compares it without holding the lock.
struct Steps {
  std::mutex mu;
  std::vector<std::string> list;
  void add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return list;
  }
};

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnell-cmd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The hooks are process-wide, so one set by an earlier test would otherwise still run here; an
    // empty hook is a step the mode skips.
    cmd::Hooks() = cmd::ModeHooks{};
    // Folders the command line leaves out go to a home of the test's own;
    // the machine's managed settings play no part.
    fs::create_directory(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    setenv("VARNELL_MANAGED_SETTINGS", (dir_ / "no-settings.json").c_str(), 1);
  }
  void TearDown() override {
    // The tests' lambdas capture this fixture and locals of the test body by reference, so they
    // are dropped before the fixture goes away.
    cmd::Hooks() = cmd::ModeHooks{};
    fs::remove_all(dir_);
  }
  // Reads the regular files directly in dir_, one JSON record per line, passing over subfolders
  // such as home. Directory order is unspecified, so the order of records is sure only within one
  // file.
  std::vector<logging::Json> records() {
    std::vector<logging::Json> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) out.push_back(logging::Json::parse(line));
    }
    return out;
  }
  // The exit request another component would send.
  static void requestExitSoon() {
    // A thread of its own, so that a put that blocks cannot hold up the tray hook, which still has
    // to reach its wait.
    std::thread([] { core::ExitQueue().PutBlocking(0); }).detach();
  }
  fs::path dir_;
  Steps steps_;
};

TEST_F(ExecuteTest, StandaloneRunsTheTrayOnTheMainThreadAndStopsInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  auto& h = cmd::Hooks();
  h.InitStandalone = [&](const cmd::Flags& f) -> errors::Result<int> {
    steps_.add("init " + f.logDir + " " + f.cfgDir + (f.insecure ? " insecure" : ""));
    return 10801;
  };
  h.OpenDashboard = [&](int port) { steps_.add("dashboard " + std::to_string(port)); };
  h.RunTray = [&](int port) {
    steps_.add("tray " + std::to_string(port));
    requestExitSoon();
    std::unique_lock lock(mu);
    // The predicate makes the wait independent of timing: if QuitTray has already set quit under
    // mu, the wait returns at once instead of missing the notification.
    cv.wait(lock, [&] { return quit; });
    steps_.add("tray ended");
  };
  h.StopVyr = [&] { steps_.add("stop"); };
  h.QuitTray = [&] {
    // Recorded before the flag is set, because once quit is true the tray hook may add "tray
    // ended" at any moment and the expected order would no longer be sure.
    steps_.add("quit");
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  };

  auto cfg = (dir_ / "cfg").string();
  // No mode is named, so this run also depends on "standalone" being put in front of the
  // arguments.
  EXPECT_EQ(cmd::Execute({"--logDir", dir_.string(), "--insecure", "-c", cfg}), 0);
  EXPECT_EQ(steps_.get(),
            (std::vector<std::string>{"init " + dir_.string() + " " + cfg + " insecure", "dashboard 10801",
                                      "tray 10801", "stop", "quit", "tray ended"}));
  EXPECT_EQ(cmd::RunMode(), "standalone");
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["mode"], "standalone");
}

TEST_F(ExecuteTest, AFailedStartEndsWithStatusOneAndTheErrorLogged) {
  cmd::Hooks().InitStandalone = [](const cmd::Flags&) -> errors::Result<int> {
    return errors::Error::New("no free port in range to listen");
  };
  EXPECT_EQ(cmd::Execute({"standalone", "-l", dir_.string()}), 1);
  auto recs = records();
  // Stops the test here if the count differs, since the indexing below needs both records: the
  // settings and the error.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["message"], "settings");
  recs.erase(recs.begin());
  EXPECT_EQ(recs[0]["message"], "exit with error");
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["error"], "no free port in range to listen");
  EXPECT_TRUE(recs[0].contains("stack"));
}

TEST_F(ExecuteTest, PluginEndsWithTheTakenValueAsItsStatus) {
  auto& h = cmd::Hooks();
  h.InitPlugin = [&](const cmd::Flags&) -> errors::Result<int> {
    steps_.add("init");
    return 10800;
  };
  h.RunPluginLoop = [&] {
    steps_.add("loop");
    // This value ends the mode: it leads to the stop step and becomes the exit status, whereas the
    // port 10800 from InitPlugin does not.
    core::ExitQueue().PutBlocking(0);  // end of input
  };
  h.StopVyr = [&] { steps_.add("stop"); };
  EXPECT_EQ(cmd::Execute({"plugin", "--logDir", dir_.string()}), 0);
  EXPECT_EQ(steps_.get(), (std::vector<std::string>{"init", "loop", "stop"}));
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u) << "an exit code is not an error to log";
  EXPECT_EQ(recs[0]["message"], "settings");
  EXPECT_EQ(recs[1]["message"], "stopping");
  EXPECT_EQ(recs[1]["mode"], "plugin");
}

TEST_F(ExecuteTest, ChildServesUntilTheIpcChildStopsThenStopsTunBeforeIpc) {
  auto& h = cmd::Hooks();
  h.StartMetricsReporter = [&] { steps_.add("metrics"); };
  h.NewChild = [&](int port) {
    steps_.add("new " + std::to_string(port));
    return errors::Error();
  };
  // The return of this hook ends the mode. Its error does not make the run fail: the status stays
  // 0 and the log says "child ipc stopped", not "exit with error".
  h.ServeChild = [&] {
    steps_.add("serve");
    return errors::Error::New("parent connection closed");
  };
  h.StopTun = [&] { steps_.add("stop tun"); };
  h.StopIpcChild = [&] { steps_.add("stop ipc"); };
  EXPECT_EQ(cmd::Execute({"child", "--port", "10805", "--logDir", dir_.string()}), 0);
  EXPECT_EQ(steps_.get(),
            (std::vector<std::string>{"metrics", "new 10805", "serve", "stop tun", "stop ipc"}));
  std::vector<std::string> messages;
  for (const auto& r : records()) messages.push_back(r["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"child ipc stopped", "stopping"}));
}

// The elevated child (root here) for the user nobody (65534): folders that
// user could redirect and a program the user could change end the child
// before any step of the mode and before a byte is written.
TEST_F(ExecuteTest, TheChildRefusesFoldersAndAProgramItsUserCouldChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  constexpr uid_t kUser = 65534;
  // mkdtemp creates the folder with mode 0700; 0755 lets the other user pass through it while only
  // root can change its entries.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  fs::path logs = dir_ / "logs", theirs = dir_ / "theirs", link = dir_ / "link", cfg = dir_ / "cfg";
  for (const auto& d : {logs, theirs, cfg}) fs::create_directory(d);
  // The folders have three owners: logs is the launching user's and cfg stays root's, both
  // accepted in the last run, while theirs belongs to a third account and is refused.
  ASSERT_EQ(chown(logs.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown(theirs.c_str(), 12345, 12345), 0);
  fs::create_directory_symlink(logs, link);
  const std::string real = fs::read_symlink("/proc/self/exe").string();
  fs::create_directory(dir_ / "bin");
  const std::string mine = (dir_ / "bin" / "varnell").string();
  std::ofstream(mine) << "#!/bin/true\n";
  ASSERT_EQ(chown(mine.c_str(), kUser, kUser), 0);

  std::string program;
  auto& h = cmd::Hooks();
  h.LauncherAccount = [] { return errors::Result<std::string>(std::to_string(kUser)); };
  // Captures program by reference, so assigning it before each Execute changes the path the child
  // is told is its own.
  h.ExecutablePath = [&] { return errors::Result<std::string>(program); };
  h.NewChild = [&](int) {
    steps_.add("new");
    return errors::Error();
  };
  h.ServeChild = [] { return errors::Error::New("parent connection closed"); };

  // Each case spoils one value and keeps the other two as in the accepted run, so a status of 1
  // points to that value.
  struct Case {
    const char* name;
    std::string logDir, cfgDir, program;
  } cases[] = {
      {"relative log folder", "logs", cfg.string(), real},
      {"log folder of another user", theirs.string(), cfg.string(), real},
      {"log folder through a link", link.string(), cfg.string(), real},
      {"relative configuration folder", logs.string(), "./", real},
      {"program the user owns", logs.string(), cfg.string(), mine},
  };
  for (const auto& c : cases) {
    program = c.program;
    EXPECT_EQ(cmd::Execute({"child", "--port", "10805", "--logDir", c.logDir, "--cfgDir", c.cfgDir}), 1) << c.name;
  }
  // Checked before the accepted run, which adds a step and a log file of its own.
  EXPECT_TRUE(steps_.get().empty());
  EXPECT_TRUE(fs::is_empty(logs));
  EXPECT_TRUE(fs::is_empty(theirs));

  program = real;
  EXPECT_EQ(cmd::Execute({"child", "--port", "10805", "--logDir", logs.string(), "--cfgDir", cfg.string()}), 0);
  EXPECT_EQ(steps_.get(), std::vector<std::string>{"new"});
  int files = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    struct stat st {};
    // lstat looks at the entry itself, so a link would show its own owner and mode instead of its
    // target's.
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << e.path();
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(ExecuteTest, ParserErrorsAndHelpRunNoMode) {
  cmd::Hooks().InitStandalone = [&](const cmd::Flags&) -> errors::Result<int> {
    steps_.add("init");
    return errors::Error::New("must not run");
  };
  EXPECT_EQ(cmd::Execute({"-h"}), 0);
  // "standalone" is put in front even of an unknown flag, so InitStandalone is the hook that would
  // give away a mode started before the parser's refusal.
  EXPECT_EQ(cmd::Execute({"--bogus", "-l", dir_.string()}), 1);
  EXPECT_EQ(cmd::Execute({"child", "-l", dir_.string()}), 1);
  EXPECT_EQ(cmd::Execute({"child", "--port", "x", "-l", dir_.string()}), 1);
  EXPECT_EQ(cmd::Execute({"foo"}), 1);
  EXPECT_EQ(cmd::Execute({"plugin", "--help"}), 0);
  EXPECT_TRUE(steps_.get().empty());
  EXPECT_FALSE(fs::exists(dir_ / "logs")) << "no mode ran, so logging was never set up there";
}

TEST_F(ExecuteTest, TheFailureGuardWritesOnePanicRecordAndEndsTheProcess) {
  // This style starts the test binary afresh for the death statement instead of only forking, so
  // SetUp runs again there and makes a second dir_.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child process runs this body again: it must find the
  // same directory.
  const char* shared = std::getenv("VARNELL_PANIC_DIR");
  fs::path logs = shared ? fs::path(shared) : dir_ / "panic";
  if (shared) fs::remove_all(dir_);  // the child's own directory would outlive it
  // The child process inherits the variable and so learns the parent's path, which it could not
  // work out from its own mkdtemp name.
  setenv("VARNELL_PANIC_DIR", logs.c_str(), 1);

  cmd::Hooks().InitPlugin = [](const cmd::Flags&) -> errors::Result<int> {
    throw std::runtime_error("boom");
  };
  // The pattern is matched against the child's standard error. The child ends inside this
  // statement, so the lines below run only in the parent.
  EXPECT_DEATH(cmd::Execute({"plugin", "--logDir", logs.string(), "--cfgDir", logs.string()}),
               "panic: unhandled panic");
  // Left set, it would make a repeated run in this process take itself for the child and remove
  // its own dir_.
  unsetenv("VARNELL_PANIC_DIR");

  std::vector<logging::Json> recs;
  // records() does not descend into subfolders, so the panic folder is read here.
  for (const auto& e : fs::directory_iterator(logs)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) recs.push_back(logging::Json::parse(line));
  }
  // The settings the mode started with, then the panic.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["message"], "settings");
  recs.erase(recs.begin());
  EXPECT_EQ(recs[0]["level"], "panic");
  EXPECT_EQ(recs[0]["message"], "unhandled panic");
  EXPECT_EQ(recs[0]["panic"], "boom");
  EXPECT_NE(recs[0]["stacktrace"].get<std::string>().find("cmd::Execute"), std::string::npos);
}

}  // namespace
