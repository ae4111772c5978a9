/*
 * Windows side of running a program and decoding its output. Run finds the executable with
 * LookPath, starts it without a window, with its output and error on one pipe, reads that pipe to
 * the end and then takes the exit code. Paths and the command line are handled as wide strings,
 * while the captured output stays raw bytes for DecodeGB18030 to convert later.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "utils/execs/execs.h"
#include "utils/execs/win_text.h"

namespace execs {

std::optional<std::string> DecodeGB18030(std::string_view bytes) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty input is answered here.
  if (bytes.empty()) return std::string();
  constexpr UINT kGB18030 = 54936;
  // The first call only measures and the second converts. MB_ERR_INVALID_CHARS makes malformed
  // bytes fail instead of being replaced.
  int n = MultiByteToWideChar(kGB18030, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                              nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(kGB18030, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                          w.data(), n) <= 0) {
    return std::nullopt;
  }
  return Narrow(w);
}

namespace {

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  // The measuring call counts the terminating null and this one does not, so for the value ab n is
  // 3 and the resize trims the string to 2.
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// Empty entries are dropped: a;;b gives a and b.
std::vector<std::wstring> split(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(L';', start);
    if (end == std::wstring::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// The executable extensions are tried in order. The current directory is not
// searched: a program planted there must not run in place of the system's.
std::wstring LookPath(const std::wstring& prog) {
  std::vector<std::wstring> exts = split(envVar(L"PATHEXT"));
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  auto withExt = [&](const std::wstring& base) -> std::wstring {
    auto dot = base.find_last_of(L'.');
    auto sep = base.find_last_of(L"\\/");
    // A dot counts as an extension only after the last separator, so the one in C:\v1.2\tool does
    // not. A name with an extension is tried as it stands first, then with each known extension
    // appended.
    if (dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep) && isFile(base)) return base;
    for (const auto& e : exts) {
      if (isFile(base + e)) return base + e;
    }
    return {};
  };
  // A name with a separator or a drive colon already says where it is, so PATH is not consulted.
  if (prog.find_first_of(L"\\/:") != std::wstring::npos) return withExt(prog);
  for (const auto& dir : split(envVar(L"PATH"))) {
    std::wstring d = dir;
    // PATH entries may be wrapped in quotes, which are not part of the directory name.
    if (d.size() >= 2 && d.front() == L'"' && d.back() == L'"') d = d.substr(1, d.size() - 2);
    if (d.empty()) continue;
    if (d.back() != L'\\' && d.back() != L'/') d += L'\\';
    if (auto found = withExt(d + prog); !found.empty()) return found;
  }
  return {};
}

namespace detail {

Outcome Run(const Command& command) {
  Outcome r;
  std::wstring path = LookPath(Widen(command[0]));
  if (path.empty()) {
    r.failure = errors::Error::New("exec: \"" + command[0] + "\": executable file not found in %PATH%");
    return r;
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    r.failure = errors::Error::New("pipe: " + WindowsErrorText(GetLastError()));
    return r;
  }
  // The pipe was created with both ends inheritable; the read end belongs to this process alone.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  // Only the three standard handles reach the child.
  HANDLE inherit[3] = {writeEnd, nul, nullptr};
  // The write end serves as both output and error but is listed once. Without a NUL handle the
  // list shrinks to that single entry.
  DWORD inheritCount = nul == INVALID_HANDLE_VALUE ? 1 : 2;
  SIZE_T attrSize = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            inheritCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = attrs;

  // CreateProcessW may write into the command line, so it gets a mutable buffer. The program to
  // start comes from path, not from the first word of this line.
  std::wstring cmdline = Widen(JoinWindowsArgs(command));
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(path.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                           nullptr, nullptr, &si.StartupInfo, &pi);
  // Saved at once, because the cleanup calls below could overwrite the last error.
  DWORD startErr = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // ReadFile reports the end of the pipe only when no write handle is left, so this copy must go
  // before the reading starts.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnd);
    r.failure = errors::Error::New("exec: \"" + command[0] + "\": " + WindowsErrorText(startErr));
    return r;
  }
  CloseHandle(pi.hThread);
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
  CloseHandle(readEnd);
  // The exit code is final only after the process has ended. Waiting before the pipe was drained
  // could hang on a child blocked by a full pipe.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (code != 0) r.failure = errors::Error::New("exit status " + std::to_string(code));
  return r;
}

}  // namespace detail
}  // namespace execs
