#include "notifications/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "browsers/browsers.h"
#include "utils/testbus/private_bus.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that does not exist yet gives no lines, so callers may poll before it is created.
std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool waitLines(const fs::path& p, size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (lines(p).size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // Read once more, so that lines written just before the deadline still count.
  return lines(p).size() >= n;
}

// A private session bus, so that only the test's own notification service
// can answer.
class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.Start(testbus::PrivateBus::Kind::Session)) {
      GTEST_SKIP() << "no session bus can be started here (dbus-daemon)";
    }
    dir_ = bus_.Dir();
    // The session bus is found through this variable when Notify connects, so it must be set
    // before the call.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Address().c_str(), 1);

    opened_ = dir_ / "opened";
    auto opener = dir_ / "opener";
    // Appends its first argument as one line per run, so the number of lines is the number of
    // times a URL was opened.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    browsers::testing::SetOpener(opener.string());
  }
  // Runs even when SetUp skipped the test; unsetting a variable that is not set does no harm.
  void TearDown() override { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  // Starts the Python service with the file it records calls in, and waits for its "ready" line so
  // that Notify is not called too early. The script is looked up from the current directory when
  // VARNELL_SOURCE_DIR is unset.
  bool startServer(testbus::Child& server) {
    std::string script =
        std::string(std::getenv("VARNELL_SOURCE_DIR") ? std::getenv("VARNELL_SOURCE_DIR") : ".") +
        "/src/notifications/testdata/notification_server.py";
    std::string first;
    return server.Start({"/usr/bin/python3", script, (dir_ / "notified").string()}) && server.Line(first) &&
           first == "ready";
  }
  testbus::PrivateBus bus_;
  fs::path dir_, opened_;
};

TEST_F(SessionBus, ClickingTheNotificationOpensItsURLOnce) {
  testbus::Child server;
  if (!startServer(server)) GTEST_SKIP() << "python3-dbus is not available";
  const std::string url = "http://127.0.0.1:10800?login";
  // The markup characters in the message are there to show that the bus call carries them
  // unescaped, unlike the toast XML.
  auto err = notifications::Notify({"会话即将失效", "登录将在 10 分钟后失效 <&>", url});
  ASSERT_FALSE(err) << err.Message();

  // The URL is opened from the thread Notify leaves behind, so it may come after Notify has
  // returned.
  ASSERT_TRUE(waitLines(opened_, 1, 5s)) << "the click never opened the URL";
  std::this_thread::sleep_for(300ms);  // a wrong id or action would open it again
  EXPECT_EQ(lines(opened_), std::vector<std::string>{url});

  auto calls = lines(dir_ / "notified");
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(calls.size(), 1u);
  auto call = nlohmann::json::parse(calls[0]);
  EXPECT_EQ(call["app"], "翎渡");
  EXPECT_EQ(call["summary"], "会话即将失效");
  EXPECT_EQ(call["body"], "登录将在 10 分钟后失效 <&>");
  // Key and label pairs: the one action is "default" with an empty label.
  EXPECT_EQ(call["actions"], nlohmann::json::array({"default", ""}));
  EXPECT_EQ(call["replaces"], 0);
}

// An empty URL makes Notify send no actions, and it then starts no waiting thread.
TEST_F(SessionBus, WithoutAURLThereIsNothingToClick) {
  testbus::Child server;
  if (!startServer(server)) GTEST_SKIP() << "python3-dbus is not available";
  ASSERT_FALSE(notifications::Notify({"t", "m", ""}));
  ASSERT_TRUE(waitLines(dir_ / "notified", 1, 2s));
  EXPECT_EQ(nlohmann::json::parse(lines(dir_ / "notified")[0])["actions"], nlohmann::json::array());
}

// The bus runs but no service is started on it. Connecting and subscribing therefore work, and the
// error must come from the call itself.
TEST_F(SessionBus, NoNotificationServiceIsAnError) {
  auto err = notifications::Notify({"t", "m", "http://127.0.0.1:10800?login"});
  ASSERT_TRUE(err);
  // rfind limited to position 0 is a test for a prefix; the detail after it is left open.
  EXPECT_EQ(err.Message().rfind("failed to show notification: ", 0), 0u) << err.Message();
  EXPECT_TRUE(err.HasStack());
}

// Outside the fixture, so it runs even where no private bus can be started.
TEST(Notify, NoSessionBusIsAnError) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnell-bus", 1);
  auto err = notifications::Notify({"t", "m", ""});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(err);
}

// Covers all but the greater-than sign of the escaped characters, in both places they matter:
// element text and the quoted launch attribute.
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
