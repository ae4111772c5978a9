#include "notifications/notifications.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "browsers/browsers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A child process whose first line of standard output is read back.
struct Child {
  pid_t pid = -1;
  std::string firstLine;

  bool start(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') firstLine += c;
    close(fds[0]);
    return !firstLine.empty();
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool waitLines(const fs::path& p, size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (lines(p).size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return lines(p).size() >= n;
}

// A private session bus with no service activation, so that only the test's
// own notification service can answer.
class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnell-notify-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto conf = dir_ / "session.conf";
    std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=)"
                        << dir_.string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>)";
    if (!bus_.start({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                     "--config-file=" + conf.string()})) {
      GTEST_SKIP() << "no session bus can be started here (dbus-daemon)";
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.firstLine.c_str(), 1);

    opened_ = dir_ / "opened";
    auto opener = dir_ / "opener";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    browsers::testing::SetOpener(opener.string());
  }
  void TearDown() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(dir_);
  }
  bool startServer(Child& server) {
    std::string script =
        std::string(std::getenv("VARNELL_SOURCE_DIR") ? std::getenv("VARNELL_SOURCE_DIR") : ".") +
        "/src/notifications/testdata/notification_server.py";
    return server.start({"/usr/bin/python3", script, (dir_ / "notified").string()}) &&
           server.firstLine == "ready";
  }
  fs::path dir_, opened_;
  Child bus_;
};

TEST_F(SessionBus, ClickingTheNotificationOpensItsURLOnce) {
  Child server;
  if (!startServer(server)) GTEST_SKIP() << "python3-dbus is not available";
  const std::string url = "http://127.0.0.1:10800?login";
  auto err = notifications::Notify({"会话即将失效", "登录将在 10 分钟后失效 <&>", url});
  ASSERT_FALSE(err) << err.Message();

  ASSERT_TRUE(waitLines(opened_, 1, 5s)) << "the click never opened the URL";
  std::this_thread::sleep_for(300ms);  // a wrong id or action would open it again
  EXPECT_EQ(lines(opened_), std::vector<std::string>{url});

  auto calls = lines(dir_ / "notified");
  ASSERT_EQ(calls.size(), 1u);
  auto call = nlohmann::json::parse(calls[0]);
  EXPECT_EQ(call["app"], "翎渡");
  EXPECT_EQ(call["summary"], "会话即将失效");
  EXPECT_EQ(call["body"], "登录将在 10 分钟后失效 <&>");
  EXPECT_EQ(call["actions"], nlohmann::json::array({"default", ""}));
  EXPECT_EQ(call["replaces"], 0);
}

TEST_F(SessionBus, WithoutAURLThereIsNothingToClick) {
  Child server;
  if (!startServer(server)) GTEST_SKIP() << "python3-dbus is not available";
  ASSERT_FALSE(notifications::Notify({"t", "m", ""}));
  ASSERT_TRUE(waitLines(dir_ / "notified", 1, 2s));
  EXPECT_EQ(nlohmann::json::parse(lines(dir_ / "notified")[0])["actions"], nlohmann::json::array());
}

TEST_F(SessionBus, NoNotificationServiceIsAnError) {
  auto err = notifications::Notify({"t", "m", "http://127.0.0.1:10800?login"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to show notification: ", 0), 0u) << err.Message();
  EXPECT_TRUE(err.HasStack());
}

TEST(Notify, NoSessionBusIsAnError) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnell-bus", 1);
  auto err = notifications::Notify({"t", "m", ""});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(err);
}

TEST(ToastXml, TextsAreEscapedAndTheToastIsShortWithDefaultSound) {
  auto xml = notifications::ToastXml({"a<b", "c&d\"", "http://127.0.0.1:10800?login&x='1'"});
  EXPECT_EQ(xml,
            "<toast duration=\"short\" activationType=\"protocol\" "
            "launch=\"http://127.0.0.1:10800?login&amp;x=&apos;1&apos;\">"
            "<visual><binding "
            "template=\"ToastGeneric\"><text>a&lt;b</text><text>c&amp;d&quot;</text></binding></visual>"
            "<audio src=\"ms-winsoundevent:Notification.Default\" loop=\"false\" silent=\"false\"/></toast>");
}

}  // namespace
