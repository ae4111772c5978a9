// The tray against a private session bus and a StatusNotifierWatcher that
// plays the panel (testdata/status_notifier_watcher.py, python3-dbus).
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "embedded/app_icon.h"
#include "tray/tray.h"
#include "utils/testbus/private_bus.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The next event the watcher reports, one JSON object per line; null at
// the end of its output.
json event(testbus::Child& c) {
  std::string l;
  return c.Line(l) ? json::parse(l) : json();
}

// Counts action calls; waits for a number of them without sleeping.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ports;
  int exits = 0;

  tray::Actions actions() {
    return {[this](int port) {
              std::lock_guard l(mu);
              ports.push_back(port);
              cv.notify_all();
            },
            [this] {
              std::lock_guard l(mu);
              ++exits;
              cv.notify_all();
            }};
  }
  template <typename Pred>
  bool waitFor(Pred p) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, p);
  }
};

class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.Start(testbus::PrivateBus::Kind::Session)) {
      GTEST_SKIP() << "no session bus can be started here (dbus-daemon)";
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Address().c_str(), 1);
  }
  void TearDown() override {
    if (runner_.joinable()) {
      tray_.Quit();
      runner_.join();
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  bool startWatcher(testbus::Child& w) {
    const char* src = std::getenv("VARNELL_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/src/tray/testdata/status_notifier_watcher.py";
    return w.Start({"/usr/bin/python3", script}) && event(w) == json{{"event", "ready"}};
  }
  void runTray(int port) {
    runner_ = std::thread([this, port] { tray_.Run(port, calls_.actions()); });
  }
  // Whether a name has an owner on the test's bus, asked as any client would.
  static bool hasOwner(const std::string& name) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0) {
      sd_bus_message_read(reply, "b", &owned);
      sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return owned;
  }

  testbus::PrivateBus bus_;
  Calls calls_;
  tray::Tray tray_;
  std::thread runner_;
};

// What the panel must read back for the item to show as intended.
void expectShownItem(const json& ev, int port) {
  ASSERT_EQ(ev.value("event", ""), "registered") << ev.dump();
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  EXPECT_EQ(ev["service"], name);

  const json& p = ev["props"];
  EXPECT_EQ(p["ToolTip"], json::array({"", json::array(), "翎渡\n端口: " + std::to_string(port), ""}));
  EXPECT_EQ(p["Status"], "Active");
  EXPECT_EQ(p["Category"], "ApplicationStatus");
  EXPECT_EQ(p["ItemIsMenu"], true);
  EXPECT_EQ(p["Menu"], "/MenuBar");

  // The icon's five images, each pixel as A, R, G, B.
  auto images = tray::DecodeIco(embedded::AppIconIco());
  ASSERT_EQ(p["IconPixmap"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const json& pm = p["IconPixmap"][i];
    EXPECT_EQ(pm[0], images[i].width);
    EXPECT_EQ(pm[1], images[i].height);
    std::string hex;
    char buf[9];
    for (uint32_t px : images[i].argb) {
      std::snprintf(buf, sizeof buf, "%08x", px);  // A, R, G, B: network byte order
      hex += buf;
    }
    EXPECT_EQ(pm[2], hex) << "image " << i;
  }

  json item = {{"enabled", true}, {"type", "standard"}, {"visible", true}};
  json open = item, quit = item;
  open["label"] = "打开控制台";
  quit["label"] = "退出";
  json want = {0,
               {{"children-display", "submenu"}},
               {{1, open, json::array()},
                {2, {{"type", "separator"}, {"visible", true}}, json::array()},
                {3, quit, json::array()}}};
  EXPECT_EQ(ev["layout"], want);
  EXPECT_EQ(ev["groupLabels"], json::parse(R"([[1, {"label": "打开控制台"}], [3, {"label": "退出"}]])"));
  EXPECT_EQ(ev["label1"], "打开控制台");
  EXPECT_EQ(ev["aboutToShow"], false);
}

TEST_F(SessionBus, ShowsTheItemAndRunsTheMenuActions) {
  testbus::Child watcher;
  if (!startWatcher(watcher)) GTEST_SKIP() << "python3-dbus is not available";
  runTray(10800);
  expectShownItem(event(watcher), 10800);

  // A click that comes while the same item's last one still waits adds
  // nothing, so the second click comes after the first has acted.
  watcher.Send("click 1\n");
  EXPECT_EQ(event(watcher), (json{{"event", "clicked"}, {"id", 1}, {"error", nullptr}}));
  ASSERT_TRUE(calls_.waitFor([&] { return calls_.ports.size() == 1; }));
  watcher.Send("click 1\n");
  EXPECT_EQ(event(watcher), (json{{"event", "clicked"}, {"id", 1}, {"error", nullptr}}));
  ASSERT_TRUE(calls_.waitFor([&] { return calls_.ports.size() == 2; }));
  // Hosts that batch their events: the known item acts, the unknown one is named.
  watcher.Send("group 1 9\ngroup 9\n");
  EXPECT_EQ(event(watcher), (json{{"event", "group"}, {"unknown", {9}}, {"error", nullptr}}));
  EXPECT_EQ(
      event(watcher),
      (json{{"event", "group"}, {"unknown", nullptr}, {"error", "org.freedesktop.DBus.Error.InvalidArgs"}}));
  ASSERT_TRUE(calls_.waitFor([&] { return calls_.ports.size() == 3; }));
  // Neither the separator nor an unknown item does anything.
  watcher.Send("click 2\nclick 9\nclick 3\n");
  EXPECT_EQ(event(watcher)["error"], nullptr);
  EXPECT_EQ(event(watcher)["error"], "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(event(watcher)["error"], nullptr);
  ASSERT_TRUE(calls_.waitFor([&] { return calls_.exits == 1; }));
  {
    std::lock_guard l(calls_.mu);
    EXPECT_EQ(calls_.ports, (std::vector<int>{10800, 10800, 10800}));
  }

  // Quit takes the item off the panel and ends Run; a second Quit is harmless.
  tray_.Quit();
  tray_.Quit();
  runner_.join();
  EXPECT_EQ(event(watcher).value("event", ""), "unregistered");
}

TEST_F(SessionBus, RegistersWithAWatcherThatStartsLater) {
  runTray(10801);
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  // The item is on the bus (and its first registration has failed) before the panel comes.
  while (!hasOwner(name)) std::this_thread::sleep_for(10ms);
  testbus::Child watcher;
  if (!startWatcher(watcher)) GTEST_SKIP() << "python3-dbus is not available";
  expectShownItem(event(watcher), 10801);
}

// The tray runs as another account (nobody) beside this root test, on the
// same session bus: root's menu events are refused although sd-bus alone
// admits privileged callers; the tray user's own click acts.
TEST_F(SessionBus, MenuEventsAreTakenOnlyFromTheTraysOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tray as another user";
  constexpr uid_t kNobody = 65534;
  int actions[2];
  ASSERT_EQ(pipe(actions), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(actions[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(2);
    int fd = actions[1];
    tray::Tray t;
    t.Run(10802, {[fd](int port) {
                    std::string l = "open " + std::to_string(port) + "\n";
                    (void)!write(fd, l.data(), l.size());
                  },
                  [fd] {
                    (void)!write(fd, "exit\n", 5);
                    _exit(0);
                  }});
    _exit(3);
  }
  close(actions[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  FILE* done = fdopen(actions[0], "r");
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  for (int i = 0; i < 2000 && !hasOwner(name); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hasOwner(name));

  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_open_user(&bus), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  EXPECT_LT(sd_bus_call_method(bus, name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &error, nullptr,
                               "isvu", int32_t{1}, "clicked", "s", "", uint32_t{0}),
            0);
  EXPECT_STREQ(error.name, SD_BUS_ERROR_ACCESS_DENIED);
  sd_bus_error_free(&error);
  sd_bus_message* group = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(bus, &group, name.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                           "EventGroup"),
            0);
  ASSERT_GE(sd_bus_message_append(group, "a(isvu)", 1, int32_t{1}, "clicked", "s", "", uint32_t{0}), 0);
  EXPECT_LT(sd_bus_call(bus, group, 0, &error, nullptr), 0);
  EXPECT_STREQ(error.name, SD_BUS_ERROR_ACCESS_DENIED);
  sd_bus_error_free(&error);
  sd_bus_message_unref(group);
  sd_bus_flush_close_unref(bus);

  // The tray's own user clicks "退出": the first action the tray runs.
  std::string click = "setpriv --reuid=65534 --regid=65534 --clear-groups busctl --address='" +
                      std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")) + "' call " + name +
                      " /MenuBar com.canonical.dbusmenu Event isvu 3 clicked s '' 0";
  EXPECT_EQ(std::system(click.c_str()), 0) << click;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, done);
  EXPECT_EQ(n > 0 ? std::string(line, size_t(n)) : "", "exit\n");
  free(line);
  fclose(done);
}

}  // namespace
