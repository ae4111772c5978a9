#include <windows.h>

#include "utils/elevates/elevates.h"
// After windows.h, which it needs.
#include <shellapi.h>

#include "logging/log.h"
#include "utils/execs/execs.h"
#include "utils/execs/win_text.h"

namespace elevates {

void testing::SetElevator(std::string) {}

bool IsElevated() {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &admins)) {
    logging::Error()
        .Err(errors::Error::New(execs::WindowsErrorText(GetLastError())))
        .Msg("failed to check is elevated");
    return false;
  }
  // No token: Windows checks the thread's impersonation token or else the
  // process token. An unelevated administrator holds the group for deny
  // only, which answers false.
  BOOL member = FALSE;
  BOOL ok = CheckTokenMembership(nullptr, admins, &member);
  DWORD err = ok ? 0 : GetLastError();
  FreeSid(admins);
  if (!ok) {
    logging::Error().Err(errors::Error::New(execs::WindowsErrorText(err))).Msg("failed to check is elevated");
    return false;
  }
  return member != FALSE;
}

errors::Error RunAsAdmin(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring file = execs::Widen(exe);
  std::wstring params = execs::Widen(execs::JoinWindowsArgs(args));
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(n, L'\0');
  cwd.resize(GetCurrentDirectoryW(n, cwd.data()));
  HINSTANCE h = ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), cwd.c_str(), SW_HIDE);
  if (reinterpret_cast<INT_PTR>(h) <= 32) {
    // A refused prompt comes back as ERROR_CANCELLED.
    return errors::Error::New(execs::WindowsErrorText(GetLastError()));
  }
  return {};
}

}  // namespace elevates
