#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <boost/asio/windows/stream_handle.hpp>

#include <chrono>
#include <system_error>

#include "ipcs/pipe.h"
#include "ipcs/pipe_trust.h"
#include "ipcs/sddl.h"
#include "logging/log.h"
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

// The user and elevation of a process's token.
errors::Result<PipeServerToken> processToken(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return lastError("open process token");
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  errors::Result<PipeServerToken> out = Error::New("token user");
  TOKEN_ELEVATION elevation{};
  DWORD elevationSize = sizeof elevation;
  if (!size || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    out = lastError("get token user");
  } else if (!GetTokenInformation(token, TokenElevation, &elevation, elevationSize, &elevationSize)) {
    out = lastError("get token elevation");
  } else {
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &text)) {
      out = PipeServerToken{narrow(text), elevation.TokenIsElevated != 0};
      LocalFree(text);
    } else {
      out = lastError("convert sid");
    }
  }
  CloseHandle(token);
  return out;
}

// The SID text of a process's token user.
errors::Result<std::string> tokenUser(HANDLE process) {
  auto t = processToken(process);
  if (!t.ok()) return t.error();
  return t->sid;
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

// Opens path as a client, waiting for a free instance until deadline; fails
// at once when no pipe of that name exists. The server makes its next
// instance before it hands a connected one over, so a busy name frees up
// within a moment.
errors::Result<HANDLE> openPipe(const std::wstring& path, rpc::Clock::time_point deadline) {
  for (;;) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD err = GetLastError();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rpc::Clock::now()).count();
    if (err != ERROR_PIPE_BUSY || left <= 0) return lastError("dial pipe", err);
    WaitNamedPipeW(path.c_str(), static_cast<DWORD>(left));
  }
}

// No error when the process serving the pipe h is one the parent may use
// (CheckPipeServer): the process is opened from the pipe's own record of
// its server and its token read through that handle.
Error checkServer(HANDLE pipe, const std::string& path) {
  const std::string what = "pipe " + path + " refused";
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return Error::Wrap(lastError("server process id"), what);
  const std::string process = "server process " + std::to_string(pid);
  HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!server) return Error::Wrap(lastError("open " + process), what);
  auto token = processToken(server);
  CloseHandle(server);
  if (!token.ok()) return Error::Wrap(Error::Wrap(token.error(), process), what);
  auto own = tokenUser(GetCurrentProcess());
  if (!own.ok()) return Error::Wrap(own.error(), what);
  if (auto err = CheckPipeServer(*token, *own)) return Error::Wrap(Error::Wrap(err, process), what);
  return {};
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
  auto h = openPipe(widen(path), rpc::Clock::now() + std::chrono::seconds(2));
  if (!h.ok()) return false;
  auto err = checkServer(*h, path);
  CloseHandle(*h);
  if (err) {
    // The name is someone else's: the parent launches its own child
    // anyway, which cannot serve there, and dials refuse the squatter.
    logging::Error().Err(err).Msg("ipc pipe held by another process");
    return false;
  }
  return true;
}

asio::awaitable<errors::Result<std::unique_ptr<rpc::ByteStream>>> DialPipe(std::string path,
                                                                           rpc::Clock::time_point deadline) {
  auto open = [path, deadline]() -> errors::Result<HANDLE> {
    auto h = openPipe(widen(path), deadline);
    if (!h.ok()) return h;
    if (auto err = checkServer(*h, path)) {
      CloseHandle(*h);
      logging::Error().Err(err).Msg("ipc pipe held by another process");
      return err;
    }
    return h;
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
  // Once the parent has exited its id may belong to a process started
  // later, by anyone: the process behind the handle must be older than this
  // one. The account is then read through the same handle.
  FILETIME parentStart{}, ownStart{}, exit{}, kernel{}, user{};
  errors::Result<std::string> sid = Error::New("the launching process has exited");
  if (!GetProcessTimes(parent, &parentStart, &exit, &kernel, &user) ||
      !GetProcessTimes(GetCurrentProcess(), &ownStart, &exit, &kernel, &user)) {
    sid = lastError("process times");
  } else if (CompareFileTime(&parentStart, &ownStart) <= 0) {
    sid = tokenUser(parent);
  }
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
