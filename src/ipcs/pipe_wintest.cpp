#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winsafer.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "ipcs/pipe.h"
#include "ipcs/sddl.h"
#include "rpc/channel.h"
#include "rpc/server.h"
#include "tests/windows/wintest.h"
#include "utils/execs/execs.h"
#include "utils/runtime/runtime.h"

namespace {

namespace asio = boost::asio;

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(size_t(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

std::string ownSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD size = sizeof buf;
  std::string out;
  LPWSTR text = nullptr;
  if (GetTokenInformation(token, TokenUser, buf, size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
    out = narrow(text);
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

// A DACL as SDDL with generic rights mapped to the file rights they stand
// for, as Windows stores them when it creates the pipe.
std::string mappedDacl(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return "no dacl";
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    // Allowed and denied entries share the layout.
    if (GetAce(dacl, i, &ace)) MapGenericMask(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, &files);
  }
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                            nullptr)) {
    return "unconvertible";
  }
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

std::string mappedDacl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return "invalid: " + sddl;
  }
  std::string out = mappedDacl(sd);
  LocalFree(sd);
  return out;
}

// The descriptor a client reads back from its end of the pipe.
std::string readBackDacl(const std::string& path) {
  // Between a client's connect and the server's next instance every
  // instance is taken: a pipe client waits for one (as the product's dial does).
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 50 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) break;
    if (h == INVALID_HANDLE_VALUE) WaitNamedPipeW(widen(path).c_str(), 100);
  }
  if (h == INVALID_HANDLE_VALUE) return "open failed: " + std::to_string(GetLastError());
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
  std::string out = rc == ERROR_SUCCESS ? mappedDacl(sd) : "GetSecurityInfo failed: " + std::to_string(rc);
  if (sd) LocalFree(sd);
  CloseHandle(h);
  return out;
}

// The child's listener serving the health service on its own pipe.
struct Child {
  std::string path;
  std::shared_ptr<rpc::Server> srv = rpc::Server::New();
  // What Serve returned, once it has.
  std::shared_future<errors::Error> served;

  explicit Child(std::string p) : path(std::move(p)) { srv->RegisterHealthService(); }

  errors::Error start(const std::string& account) {
    auto l = ipcs::PipeListener::Listen(path, account);
    if (!l.ok()) return l.error();
    auto done = std::make_shared<std::promise<errors::Error>>();
    served = done->get_future().share();
    asio::co_spawn(runtime::Executor(), (*l)->Serve(srv),
                   [done, keep = *l](std::exception_ptr, errors::Error err) { done->set_value(std::move(err)); });
    return {};
  }
  // Serve has ended when the child is gone.
  ~Child() {
    srv->Stop();
    if (served.valid()) served.wait();
  }
};

// The health check as the parent makes calls: over a channel whose every
// connection is the pipe.
errors::Result<std::string> healthCheck(const std::string& path) {
  rpc::ChannelOptions co;
  co.dialer = [path](std::string, rpc::Clock::time_point deadline) { return ipcs::DialPipe(path, deadline); };
  auto ch = rpc::Channel::New("ipc-child:0", std::move(co));
  if (!ch.ok()) return ch.error();
  rpc::CallOptions opts;
  opts.deadline = rpc::Clock::now() + std::chrono::seconds(20);
  auto res = runtime::BlockOn((*ch)->Unary("/grpc.health.v1.Health/Check", "", opts));
  (*ch)->Close();
  return res;
}

std::string testPath(int salt) { return ipcs::SocketPath(20000 + int(GetCurrentProcessId() % 20000) + salt); }

// The launching account as the child finds it: the account of the process
// that started it (here the test program, which starts itself).
TEST(IpcPipe, TheLauncherIsTheAccountOfTheStartingProcess) {
  auto self = ipcs::ExecutablePath();
  ASSERT_TRUE(self.ok()) << self.error().Message();
  SetEnvironmentVariableW(L"VARNELL_REPORT_LAUNCHER", L"1");
  auto out = execs::detail::Run({*self, "--gtest_filter=LauncherChild.Report"});
  SetEnvironmentVariableW(L"VARNELL_REPORT_LAUNCHER", nullptr);
  ASSERT_FALSE(out.failure) << out.failure.Message();
  const std::string line = "launcher=" + ownSid();
  size_t at = out.output.find(line);
  ASSERT_NE(at, std::string::npos) << out.output;
  at += line.size();
  EXPECT_TRUE(at < out.output.size() && (out.output[at] == '\r' || out.output[at] == '\n')) << out.output;
}

TEST(LauncherChild, Report) {
  if (!std::getenv("VARNELL_REPORT_LAUNCHER")) GTEST_SKIP() << "run by TheLauncherIsTheAccountOfTheStartingProcess";
  auto a = ipcs::LauncherAccount();
  std::printf("launcher=%s\n", a.ok() ? a->c_str() : a.error().Message().c_str());
}

TEST(IpcPipe, ServesWithTheIntendedDescriptorAndAnswersTheParent) {
  // A launching account other than this one, so that both entries show.
  const std::string launcher = "S-1-5-21-1111-2222-3333-1001";
  Child child(testPath(0));
  ASSERT_EQ(child.path.rfind("\\\\.\\pipe\\qz-varnell-", 0), 0u) << child.path;
  EXPECT_FALSE(ipcs::ChildListening(child.path));
  ASSERT_FALSE(child.start(launcher));
  ASSERT_TRUE(wintest::Eventually([&] { return ipcs::ChildListening(child.path); }));

  auto want = ipcs::PipeSddl(ownSid(), launcher);
  ASSERT_TRUE(want.ok());
  const std::string got = readBackDacl(child.path);
  EXPECT_EQ(got, mappedDacl(*want));
  // Network logons are refused before anything else is looked at.
  EXPECT_EQ(got.rfind("D:P(D;;FA;;;NU)", 0), 0u) << got;

  auto res = healthCheck(child.path);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*res, std::string("\x08\x01", 2));  // SERVING

  child.srv->Stop();
  EXPECT_FALSE(child.served.get());
  EXPECT_FALSE(ipcs::ChildListening(child.path));
}

// A pipe someone else created first under the child's name is refused, not
// joined as another instance. Wine ignores the first-instance flag.
TEST(WindowsOnly, RefusesAPipeNameTakenBeforeIt) {
  Child child(testPath(1));
  HANDLE squatter = CreateNamedPipeW(widen(child.path).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  ASSERT_FALSE(child.start(ownSid()));
  auto err = child.served.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("create pipe " + child.path), std::string::npos) << err.Message();
  CloseHandle(squatter);
}

// Many dials in a row, each closed at once, as the parent's channel redials:
// the dial has no grace loop for a missing name, so every one of them
// finding the pipe shows that the server always has a listening instance
// (it makes the next one before it hands a connected one over).
TEST(IpcPipe, DialsInARowAllConnect) {
  Child child(testPath(5));
  ASSERT_FALSE(child.start(ownSid()));
  ASSERT_TRUE(wintest::Eventually([&] { return ipcs::ChildListening(child.path); }));
  for (int i = 0; i < 200; ++i) {
    auto s = runtime::BlockOn(ipcs::DialPipe(child.path, rpc::Clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(s.ok()) << "dial " << i << ": " << s.error().Message();
    (*s)->Close();
  }
  // And the pipe still serves calls afterwards.
  auto res = healthCheck(child.path);
  EXPECT_TRUE(res.ok()) << res.error().Message();
}

// A token of this user without elevation: the linked token where this
// process is elevated and may use it (Wine), else a normal-user token made
// from this one (Windows).
HANDLE unelevatedToken() {
  HANDLE own = nullptr, out = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD n = sizeof linked;
  if (GetTokenInformation(own, TokenLinkedToken, &linked, n, &n)) {
    TOKEN_ELEVATION e{};
    n = sizeof e;
    if (GetTokenInformation(linked.LinkedToken, TokenElevation, &e, n, &n) && !e.TokenIsElevated) {
      DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &out);
    }
    CloseHandle(linked.LinkedToken);
  }
  CloseHandle(own);
  if (out) return out;
  SAFER_LEVEL_HANDLE level = nullptr;
  if (SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN, &level, nullptr)) {
    SaferComputeTokenFromLevel(level, nullptr, &out, 0, nullptr);
    SaferCloseLevel(level);
  }
  return out;
}

// Someone of this user, without elevation, creates the child's pipe first.
// The parent neither takes it for its child nor talks to it.
TEST(IpcPipe, AServerWithoutElevationIsRefused) {
  const std::string path = testPath(4);
  HANDLE token = unelevatedToken();
  ASSERT_NE(token, nullptr) << GetLastError();
  auto self = ipcs::ExecutablePath();
  ASSERT_TRUE(self.ok());
  std::wstring cmd = L"\"" + widen(*self) + L"\" --gtest_filter=Squatter.Serve";
  SetEnvironmentVariableW(L"VARNELL_SQUAT_PIPE", widen(path).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessAsUserW(token, nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &si, &pi);
  DWORD startError = GetLastError();
  SetEnvironmentVariableW(L"VARNELL_SQUAT_PIPE", nullptr);
  CloseHandle(token);
  ASSERT_TRUE(started) << startError;
  ASSERT_TRUE(wintest::Eventually([&] { return WaitNamedPipeW(widen(path).c_str(), 1) != 0; }));

  EXPECT_FALSE(ipcs::ChildListening(path));
  auto s = runtime::BlockOn(ipcs::DialPipe(path, rpc::Clock::now() + std::chrono::seconds(10)));
  ASSERT_FALSE(s.ok());
  const std::string msg = s.error().Message();
  EXPECT_NE(msg.find("pipe " + path + " refused: server process " + std::to_string(pi.dwProcessId)),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("without elevation"), std::string::npos) << msg;

  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// The squatter: serves the pipe named in its environment, one client after
// another, until it is ended.
TEST(Squatter, Serve) {
  const wchar_t* name = _wgetenv(L"VARNELL_SQUAT_PIPE");
  if (!name) GTEST_SKIP() << "run by AServerWithoutElevationIsRefused";
  HANDLE h = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                              nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (;;) {
    ConnectNamedPipe(h, nullptr);
    DisconnectNamedPipe(h);
  }
}

TEST(IpcPipe, ListenRefusesAnAccountThatIsNotASid) {
  auto l = ipcs::PipeListener::Listen(testPath(2), "S-1-5-21-1)(A;;GA;;;WD");
  ASSERT_FALSE(l.ok());
}

// Wine keeps descriptors but never checks them: another account opening the
// pipe can only be shown on Windows. A token that cannot act as this account
// (its user SID deny-only) stands in for another user.
TEST(WindowsOnly, AnotherAccountIsDenied) {
  Child child(testPath(3));
  ASSERT_FALSE(child.start(ownSid()));  // the launcher is this account too
  ASSERT_TRUE(wintest::Eventually([&] { return ipcs::ChildListening(child.path); }));
  HANDLE token = nullptr, restricted = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  char buf[256];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, size, &size));
  SID_AND_ATTRIBUTES deny{reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, 0};
  ASSERT_TRUE(CreateRestrictedToken(token, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted));
  ASSERT_TRUE(ImpersonateLoggedOnUser(restricted));
  HANDLE h = CreateFileW(widen(child.path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  DWORD err = GetLastError();
  RevertToSelf();
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, DWORD(ERROR_ACCESS_DENIED));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  CloseHandle(restricted);
  CloseHandle(token);
}

}  // namespace
