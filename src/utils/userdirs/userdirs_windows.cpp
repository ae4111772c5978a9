/*
 * Looks up the default per-user folders on Windows and creates folders whose access list names
 * only the current user, the administrators and the system. Defaults hands processEnv to
 * WindowsFolders as its way to read variables. MakeUserDirs goes from the process token to the
 * user's SID, builds the access list from it, then makes the path level by level. Failed system
 * calls come back with the Windows error text.
 */
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "utils/execs/win_text.h"
#include "utils/userdirs/userdirs.h"

namespace userdirs {

namespace {

std::optional<std::string> processEnv(const std::string& name) {
  std::wstring wname = execs::Widen(name);
  // Without a buffer the call gives the size including the closing null; the second call gives the
  // length without it. A value of 3 characters has n = 4 and is cut back to 3.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(wname.c_str(), v.data(), n));
  return execs::Narrow(v);
}

errors::Error winError(const std::string& what, DWORD code = GetLastError()) {
  return errors::Error::New(what + ": " + execs::WindowsErrorText(code));
}

errors::Result<std::wstring> userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return winError("open process token");
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The SID that TOKEN_USER points to lies in this same buffer, so buf must live until the SID has
  // been turned into text.
  std::vector<char> buf(size ? size : 1);
  errors::Result<std::wstring> out = errors::Error::New("token user");
  if (!size || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    out = winError("get token user");
  } else {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = std::wstring(text);
      LocalFree(text);
    } else {
      out = winError("convert sid");
    }
  }
  CloseHandle(token);
  return out;
}

}  // namespace

errors::Result<Folders> Defaults() { return WindowsFolders(processEnv); }
errors::Result<Folders> DefaultsOf(const std::string&) { return Defaults(); }

std::string LogDirHelp() { return "%LOCALAPPDATA%\\Varnell\\logs"; }
std::string CfgDirHelp() { return "%LOCALAPPDATA%\\Varnell\\config"; }

errors::Error MakeUserDirs(const std::string& path) {
  if (path.empty()) return errors::Error::New("empty folder name");
  auto sid = userSid();
  if (!sid.ok()) return sid.error();
  // Not inherited: an explicit folder outside the profile may sit under one
  // that every user can read.
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return winError("build security descriptor");
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring wpath = execs::Widen(path);
  errors::Error err;
  // Skips the drive ("C:") or the UNC server and share, which are never made.
  size_t start = 0;
  if (wpath.rfind(L"\\\\", 0) == 0) {
    start = wpath.find_first_of(L"\\/", wpath.find_first_of(L"\\/", 2) + 1);
  } else if (wpath.size() >= 2 && wpath[1] == L':') {
    start = 2;
  }
  // Goes from the top down, as CreateDirectoryW needs the parent to exist. For C:\a\b start is 2,
  // so pos is 4 and then npos: first C:\a is made, then the whole path.
  for (size_t pos = wpath.find_first_of(L"\\/", start + 1); start != std::wstring::npos;
       pos = wpath.find_first_of(L"\\/", pos + 1)) {
    std::wstring part = wpath.substr(0, pos);
    if (!part.empty() && !CreateDirectoryW(part.c_str(), &sa)) {
      DWORD code = GetLastError();
      // Neither code ends the walk: an upper folder may exist and still refuse the call. The
      // attribute check after the loop settles whether the full path is a folder.
      if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED) {
        err = winError("create folder " + execs::Narrow(part), code);
        break;
      }
    }
    if (pos == std::wstring::npos) break;
  }
  LocalFree(sd);
  if (err) return err;
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return winError("folder " + path);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return errors::Error::New("folder " + path + ": not a folder");
  return {};
}

}  // namespace userdirs
