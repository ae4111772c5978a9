#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <boost/asio/windows/stream_handle.hpp>

#include <chrono>
#include <system_error>
#include <thread>

#include "ipcs/pipe.h"
#include "ipcs/sddl.h"
#include "utils/runtime/runtime.h"

namespace ipcs {
namespace {

namespace asio = boost::asio;
using errors::Error;

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

Error lastError(const std::string& what, DWORD code = GetLastError()) {
  return Error::New(what + ": " + std::system_category().message(static_cast<int>(code)));
}

// The SID text of a process's token user.
errors::Result<std::string> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return lastError("open process token");
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  errors::Result<std::string> out = Error::New("token user");
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &text)) {
      out = narrow(text);
      LocalFree(text);
    } else {
      out = lastError("convert sid");
    }
  } else {
    out = lastError("get token user");
  }
  CloseHandle(token);
  return out;
}

errors::Result<DWORD> parentPid() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return lastError("process snapshot");
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD self = GetCurrentProcessId();
  errors::Result<DWORD> out = Error::New("parent process not found");
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      out = e.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return out;
}

class NamedPipeListener final : public PipeListener {
 public:
  NamedPipeListener(std::string path, std::string sddl) : path_(std::move(path)), sddl_(std::move(sddl)) {}
  asio::awaitable<Error> Serve(std::shared_ptr<rpc::Server> srv) override {
    co_return co_await srv->ServeNamedPipe(path_, sddl_);
  }
  // The pipe instances close with the server.
  void Close() override {}

 private:
  std::string path_, sddl_;
};

}  // namespace

std::string SocketPath(int port) { return "\\\\.\\pipe\\qz-varnell-" + std::to_string(port); }

bool ChildListening(const std::string& path) {
  if (WaitNamedPipeW(widen(path).c_str(), 1)) return true;
  // Every instance busy still means a child is there.
  return GetLastError() == ERROR_SEM_TIMEOUT;
}

asio::awaitable<errors::Result<std::unique_ptr<rpc::ByteStream>>> DialPipe(std::string path,
                                                                           rpc::Clock::time_point deadline) {
  std::wstring wpath = widen(path);
  auto open = [wpath, deadline]() -> errors::Result<HANDLE> {
    // Just after a client took the last instance the name is gone until the
    // server makes the next one: a short grace covers that gap, while a
    // child that is not there still fails fast.
    const auto graceEnd = rpc::Clock::now() + std::chrono::milliseconds(200);
    for (;;) {
      HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (h != INVALID_HANDLE_VALUE) return h;
      DWORD err = GetLastError();
      auto now = rpc::Clock::now();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (left <= 0) return lastError("dial pipe", err);
      if (err == ERROR_FILE_NOT_FOUND && now < graceEnd) {
        Sleep(10);
        continue;
      }
      if (err != ERROR_PIPE_BUSY) return lastError("dial pipe", err);
      WaitNamedPipeW(wpath.c_str(), static_cast<DWORD>(left));
    }
  };
  auto h = co_await runtime::RunBlocking(open);
  if (!h.ok()) co_return h.error();
  asio::windows::stream_handle s(runtime::Executor(), *h);
  co_return rpc::WrapStream(std::move(s));
}

errors::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf.c_str());
    }
    buf.resize(buf.size() * 2);
  }
}

errors::Result<std::string> LauncherAccount() {
  auto ppid = parentPid();
  if (!ppid.ok()) return ppid.error();
  HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *ppid);
  if (!parent) return lastError("open parent process");
  auto sid = tokenUser(parent);
  CloseHandle(parent);
  return sid;
}

errors::Result<std::shared_ptr<PipeListener>> PipeListener::Listen(std::string path, std::string account) {
  auto own = tokenUser(GetCurrentProcess());
  if (!own.ok()) return own.error();
  auto sddl = PipeSddl(*own, account);
  if (!sddl.ok()) return sddl.error();
  return std::shared_ptr<PipeListener>(std::make_shared<NamedPipeListener>(std::move(path), std::move(*sddl)));
}

}  // namespace ipcs
