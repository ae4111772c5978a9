/*
 * Drives the tray on a live Windows desktop and checks its icon, its menu and what the menu items
 * run. The fixture calls Run on its own thread, finds the hidden window by class name and then
 * talks to it with window messages, as the shell would. Menu actions land in a mutex-guarded
 * record that the test thread waits on.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/wintest.h"
#include "tray/tray.h"

namespace {

// These must equal the values in tray_windows.cpp, which are local to that file; otherwise the
// window is not found or the icon probe misses.
constexpr wchar_t kWindowClass[] = L"VarnellTrayWindow";
constexpr UINT kIconId = 1;
constexpr UINT kNotifyMessage = WM_APP + 1;
constexpr UINT kGetMenu = 0x01E1;  // MN_GETHMENU

// Whether the notification area holds the tray's icon: only an icon that is
// there can be modified.
bool iconShown(HWND hwnd) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd;
  d.uID = kIconId;
  d.uFlags = NIF_TIP;
  // The count includes the terminator: five letters and the null make 6.
  lstrcpynW(d.szTip, L"probe", 6);
  return Shell_NotifyIconW(NIM_MODIFY, &d);
}

std::wstring wide(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

// What the menu items did.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  tray::Actions actions() {
    return {[this](int port) { add("open " + std::to_string(port)); }, [this] { add("exit"); }};
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // Gives up after ten seconds and returns a copy of whatever has arrived, so callers must check
  // the size.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    return calls;
  }
};

class TrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { tray_.Run(4711, record_.actions()); });
    ASSERT_TRUE(wintest::Eventually([&] { return (hwnd_ = FindWindowW(kWindowClass, nullptr)) != nullptr; }));
    // Answered only once the tray thread runs its message loop, after the
    // icon went up.
    SendMessageW(hwnd_, WM_NULL, 0, 0);
  }
  void TearDown() override {
    tray_.Quit();
    // A test may have joined the thread already, and joining twice would throw.
    if (runner_.joinable()) runner_.join();
  }

  tray::Tray tray_;
  Record record_;
  std::thread runner_;
  HWND hwnd_ = nullptr;
};

TEST_F(TrayIcon, ShowsTheIconFromAHiddenWindowAndTakesItDownOnQuit) {
  EXPECT_FALSE(IsWindowVisible(hwnd_));
  EXPECT_TRUE(iconShown(hwnd_));
  tray_.Quit();
  runner_.join();
  EXPECT_FALSE(IsWindow(hwnd_));
  EXPECT_FALSE(iconShown(hwnd_));
}

TEST_F(TrayIcon, PutsTheIconBackWhenTheTaskbarIsCreatedAgain) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd_;
  d.uID = kIconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));  // as when the shell restarts
  ASSERT_FALSE(iconShown(hwnd_));
  // Sent, not posted: the call returns once the window has handled the message, so the icon can be
  // checked at once.
  SendMessageW(hwnd_, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(iconShown(hwnd_));
}

// The menu opened by a click on the icon, driven with the keyboard as a user
// would: its items, and what choosing each one does.
TEST_F(TrayIcon, ClickOpensTheMenuWhoseItemsRunTheirActions) {
  struct Case {
    UINT click;
    WPARAM key;  // moves to the item; no item is selected when the menu opens
    const char* action;
  };
  // With nothing selected, Down lands on the first item and Up on the last, so neither has to step
  // over the separator.
  const Case cases[] = {
      {WM_RBUTTONUP, VK_DOWN, "open 4711"},
      {WM_LBUTTONUP, VK_UP, "exit"},
  };
  size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Posted because the handler stays inside TrackPopupMenu until the menu closes; a send would
    // block the test before it could press a key.
    PostMessageW(hwnd_, kNotifyMessage, 0, c.click);
    HWND menuWnd = nullptr;
    ASSERT_TRUE(wintest::Eventually([&] {
      menuWnd = FindWindowW(L"#32768", nullptr);
      return menuWnd && IsWindowVisible(menuWnd);
    }));
    HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menuWnd, kGetMenu, 0, 0));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 3);
    EXPECT_EQ(GetMenuItemID(menu, 0), UINT(tray::kMenuOpenDashboard));
    EXPECT_EQ(GetMenuItemID(menu, 2), UINT(tray::kMenuQuit));
    EXPECT_TRUE(GetMenuState(menu, 1, MF_BYPOSITION) & MF_SEPARATOR);
    wchar_t text[64];
    GetMenuStringW(menu, 0, text, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), wide(tray::kOpenDashboardTitle));
    GetMenuStringW(menu, 2, text, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), wide(tray::kQuitTitle));

    PostMessageW(menuWnd, WM_KEYDOWN, c.key, 0);
    PostMessageW(menuWnd, WM_KEYDOWN, VK_RETURN, 0);
    auto calls = record_.waitFor(++done);
    ASSERT_EQ(calls.size(), done);
    EXPECT_EQ(calls.back(), c.action);
    // The old menu must be gone first, or the next case could find it instead of its own.
    ASSERT_TRUE(wintest::Eventually([] {
      HWND m = FindWindowW(L"#32768", nullptr);
      return !m || !IsWindowVisible(m);
    }));
  }
}

TEST(Tray, QuitBeforeRunEndsRunAtOnce) {
  tray::Tray t;
  t.Quit();
  // Run posts WM_CLOSE to its new window when it sees the earlier Quit, so it returns on this
  // thread and the empty actions go uncalled.
  t.Run(4712, {});
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);
}

}  // namespace
