// The current user's WinINet proxy settings (what the system proxy dialog
// shows), and a watchdog process that turns them off when this process ends.
// The watchdog is this same program started with kProxyWatchdogArg: setting
// the registry values alone would leave the per-connection settings as they
// were and running programs would not learn of the change.
#include <windows.h>
#include <wininet.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "proxies/sys_proxy_tool.h"

namespace proxies {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

errors::Error lastError(const std::string& what) {
  return errors::Error::New(what + ": Windows error " + std::to_string(GetLastError()));
}

errors::Error applyProxy(DWORD flags, std::wstring server) {
  std::wstring bypass = L"<local>";
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = server.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.data();
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof(list);
  list.pszConnection = nullptr;  // the LAN settings
  list.dwOptionCount = (flags & PROXY_TYPE_PROXY) ? 3 : 1;
  list.pOptions = options;
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)))
    return lastError("set system proxy");
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return errors::Error();
}

struct ProxySetting {
  bool enabled = false;
  std::wstring server;
};

errors::Result<ProxySetting> readProxy() {
  INTERNET_PER_CONN_OPTIONW options[2] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof(list);
  list.dwOptionCount = 2;
  list.pOptions = options;
  DWORD size = sizeof(list);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
    return lastError("read system proxy");
  ProxySetting got;
  got.enabled = (options[0].Value.dwValue & PROXY_TYPE_PROXY) != 0;
  if (options[1].Value.pszValue) {
    got.server = options[1].Value.pszValue;
    GlobalFree(options[1].Value.pszValue);
  }
  return got;
}

class WinInetProxyTool final : public ISysProxyTool {
 public:
  errors::Error EnsurePresent(const std::string&) override { return errors::Error(); }

  errors::Error TurnOn(const std::string& address) override {
    std::lock_guard lock(mu_);
    if (auto err = startWatchdog(address)) return err;
    if (auto err = applyProxy(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, widen(address))) return err;
    return verify(true, widen(address));
  }

  errors::Error Check(const std::string& address) override {
    std::lock_guard lock(mu_);
    return verify(true, widen(address));
  }

  errors::Error TurnOff(const std::string&) override {
    std::lock_guard lock(mu_);
    if (auto err = applyProxy(PROXY_TYPE_DIRECT, L"")) return err;
    if (auto err = verify(false, L"")) return err;
    stopWatchdog();
    return errors::Error();
  }

 private:
  static errors::Error verify(bool on, const std::wstring& server) {
    auto got = readProxy();
    if (!got.ok()) return got.error();
    if (got->enabled != on || (on && got->server != server))
      return errors::Error::New("system proxy not applied");
    return errors::Error();
  }

  // This program again, hidden, told our process id and our own address.
  errors::Error startWatchdog(const std::string& address) {
    stopWatchdog();
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return lastError("start system proxy watchdog");
    // The address is ours ("localhost:10800"): no blank or quote to escape.
    std::wstring cmd = L"\"" + std::wstring(exe, n) + L"\" " + widen(kProxyWatchdogArg) + L" " +
                       std::to_wstring(GetCurrentProcessId()) + L" " + widen(address);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
      return lastError("start system proxy watchdog");
    CloseHandle(pi.hThread);
    watchdog_ = pi.hProcess;
    return errors::Error();
  }

  void stopWatchdog() {
    if (watchdog_) {
      TerminateProcess(watchdog_, 0);
      CloseHandle(watchdog_);
      watchdog_ = nullptr;
    }
  }

  std::mutex mu_;
  HANDLE watchdog_ = nullptr;
};

}  // namespace

std::optional<int> RunAsProxyWatchdog(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != kProxyWatchdogArg) return std::nullopt;
  char* end = nullptr;
  unsigned long pid = std::strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') return 2;
  std::wstring address = widen(argv[3]);
  // A process that is already gone cannot be opened: clean up at once. Its
  // id may already belong to another process, though: one younger than this
  // watchdog is not the process that started it.
  if (HANDLE parent =
          OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))) {
    FILETIME parentStart, selfStart, unused1, unused2, unused3;
    bool ours = GetProcessTimes(parent, &parentStart, &unused1, &unused2, &unused3) &&
                GetProcessTimes(GetCurrentProcess(), &selfStart, &unused1, &unused2, &unused3) &&
                CompareFileTime(&parentStart, &selfStart) <= 0;
    if (ours) WaitForSingleObject(parent, INFINITE);
    CloseHandle(parent);
  }
  auto now = readProxy();
  if (!now.ok() || !now->enabled || now->server != address) return 0;
  return applyProxy(PROXY_TYPE_DIRECT, L"") ? 1 : 0;
}

std::shared_ptr<ISysProxyTool> NewSysProxyTool() {
  static auto* tool = new std::shared_ptr<WinInetProxyTool>(std::make_shared<WinInetProxyTool>());
  return *tool;
}

}  // namespace proxies
