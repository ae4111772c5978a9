/*
 * Runs the system proxy tool against the real WinINet settings and reads each change back through
 * InternetQueryOptionW. The same binary takes one of three roles in main: watchdog when
 * RunAsProxyWatchdog accepts the arguments, a child that turns the proxy on and kills itself, or
 * the test runner. The tests change one shared system setting, so running them in parallel would
 * make them disturb one another.
 */
#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proxies/sys_proxy_tool.h"
#include "tests/windows/wintest.h"

namespace {

constexpr const char* kAddress = "localhost:10899";
constexpr const char* kCrashArg = "--turn-on-and-crash";

struct Setting {
  DWORD flags = 0;
  std::wstring server;
};

// The zeroed list leaves the connection name null, which selects the default LAN settings rather
// than a named dial-up connection.
Setting current() {
  INTERNET_PER_CONN_OPTIONW options[2] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof(list);
  list.dwOptionCount = 2;
  list.pOptions = options;
  DWORD size = sizeof(list);
  Setting s;
  EXPECT_TRUE(InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size));
  s.flags = options[0].Value.dwValue;
  // WinINet allocates the returned string and the caller must release it with GlobalFree, so it is
  // copied first. A null pointer leaves server empty.
  if (options[1].Value.pszValue) {
    s.server = options[1].Value.pszValue;
    GlobalFree(options[1].Value.pszValue);
  }
  return s;
}

TEST(WinInetProxyTool, TurnOnAndOffReadBack) {
  auto tool = proxies::NewSysProxyTool();
  // The returned error is true on failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(tool->TurnOn(kAddress)) << "turn on";
  Setting on = current();
  EXPECT_NE(on.flags & PROXY_TYPE_PROXY, 0u);
  EXPECT_EQ(on.server, L"localhost:10899");
  ASSERT_FALSE(tool->TurnOff(kAddress)) << "turn off";
  EXPECT_EQ(current().flags & PROXY_TYPE_PROXY, 0u);
}

// A process that turns the proxy on and then dies without turning it off:
// the watchdog it started must undo the setting.
TEST(WinInetProxyTool, AProcessThatDiesLeavesTheProxyOff) {
  std::wstring self = wintest::ProgramDir() + L"sys_proxy_tool_wintest.exe";
  // CreateProcessW may write to its command line, hence a mutable string. The quotes keep a path
  // with spaces in one piece, so that the child sees argc == 2.
  std::wstring cmd = L"\"" + self + L"\" " + std::wstring(kCrashArg, kCrashArg + std::strlen(kCrashArg));
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // Only a child whose TurnOn succeeded exits with 9; a failed TurnOn gives 1, and a child still
  // running after the 30 seconds reports STILL_ACTIVE (259).
  ASSERT_EQ(code, 9u) << "the crashing process did not turn the proxy on";

  // The watchdog notices within moments; allow a slow machine plenty.
  bool off = false;
  // 200 polls of 50 ms allow about 10 seconds.
  for (int i = 0; i < 200 && !off; ++i) {
    off = (current().flags & PROXY_TYPE_PROXY) == 0;
    if (!off) Sleep(50);
  }
  EXPECT_TRUE(off) << "the proxy still points at the dead process";
}

TEST(WinInetProxyTool, TheWatchdogLeavesAnotherProxyAlone) {
  auto tool = proxies::NewSysProxyTool();
  ASSERT_FALSE(tool->TurnOn("localhost:10898"));
  // A watchdog whose process is gone but whose address is not the one set.
  std::string pid = std::to_string(0x7ffffff0);
  std::string arg0 = "x", arg1 = proxies::kProxyWatchdogArg, arg3 = kAddress;
  char* argv[] = {arg0.data(), arg1.data(), pid.data(), arg3.data()};
  // The watchdog is told 10899 while 10898 is set, so it must finish with 0 and leave the proxy
  // on.
  EXPECT_EQ(proxies::RunAsProxyWatchdog(4, argv), 0);
  EXPECT_NE(current().flags & PROXY_TYPE_PROXY, 0u);
  EXPECT_FALSE(tool->TurnOff("localhost:10898"));

  char* notOurs[] = {arg0.data(), arg3.data()};
  EXPECT_EQ(proxies::RunAsProxyWatchdog(2, notOurs), std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  // An optional holding 0 still counts as true, so a watchdog that ends well exits here instead of
  // going on to run the tests.
  if (auto status = proxies::RunAsProxyWatchdog(argc, argv)) return *status;
  if (argc == 2 && std::string(argv[1]) == kCrashArg) {
    if (proxies::NewSysProxyTool()->TurnOn(kAddress)) return 1;
    // TerminateProcess skips destructors and exit handlers, so no cleanup in this process can turn
    // the proxy off after this point.
    TerminateProcess(GetCurrentProcess(), 9);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
