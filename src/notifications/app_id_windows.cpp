/*
 * Registers the toast identity with Windows in a fixed order: the icon file, the registry values
 * that name it, then the id of the running process. Each step returns early on failure, so a later
 * step can rely on the earlier ones. Repeating the whole sequence is fine, since existing folders
 * and keys are accepted.
 */
#include <windows.h>
#include <shobjidl.h>

#include "notifications/app_id.h"
#include "notifications/notifications.h"
#include "utils/execs/win_text.h"

namespace notifications {
namespace {

errors::Error failed(const std::string& step, DWORD code) {
  return errors::Error::New(step + ": " + execs::WindowsErrorText(code));
}

errors::Error setText(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The size is in bytes and must include the terminating null: "ab" is stored as (2 + 1) * 2 = 6
  // bytes.
  LSTATUS st = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return failed("set app id value", static_cast<DWORD>(st));
  return {};
}

// Writes the file only when its bytes differ, so that a running shell keeps
// its cached icon.
errors::Error writeIcon(const std::wstring& path, std::string_view bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    // One byte longer than the wanted icon, so a longer file is noticed: for a 4-byte icon a
    // 9-byte file reads as 5 bytes, which is not 4.
    std::string have(bytes.size() + 1, '\0');
    DWORD n = 0;
    BOOL ok = ReadFile(h, have.data(), static_cast<DWORD>(have.size()), &n, nullptr);
    CloseHandle(h);
    if (ok && n == bytes.size() && have.compare(0, n, bytes) == 0) return {};
  }
  // Reached when the file is missing, unreadable or different. CREATE_ALWAYS truncates, so a
  // shorter icon leaves no old tail.
  h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed("write app icon", GetLastError());
  DWORD put = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
  // Saved before CloseHandle, which may overwrite the last error.
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok || put != bytes.size()) return failed("write app icon", code);
  return {};
}

}  // namespace

std::wstring DefaultIconDir() {
  wchar_t buf[MAX_PATH];
  // Returns 0 when the variable is unset and the needed size when the buffer is too small; both
  // cases fall back to the temp folder.
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  std::wstring base = (n > 0 && n < MAX_PATH) ? std::wstring(buf, n) : std::wstring();
  if (base.empty()) {
    n = GetTempPathW(MAX_PATH, buf);
    base = std::wstring(buf, n);
  }
  if (base.back() != L'\\') base += L'\\';
  return base + L"Varnell\\";
}

errors::Error RegisterAppId(const std::wstring& iconDir, std::string_view iconIco) {
  std::wstring dir = iconDir;
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  // Creates only the last folder of the path, so its parent must exist already.
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return failed("create icon folder", GetLastError());
  std::wstring icon = dir + L"app.ico";
  if (auto err = writeIcon(icon, iconIco)) return err;

  const std::wstring id = execs::Widen(kAppId);
  std::wstring path = L"Software\\Classes\\AppUserModelId\\" + id;
  HKEY key = nullptr;
  // Opens the key if it exists and creates missing parent keys otherwise.
  LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) return failed("register app id", static_cast<DWORD>(st));
  errors::Error err = setText(key, L"DisplayName", id);
  // Skipped if the first value failed; the key is closed either way before the error is returned.
  if (!err) err = setText(key, L"IconUri", icon);
  RegCloseKey(key);
  if (err) return err;
  if (HRESULT hr = SetCurrentProcessExplicitAppUserModelID(id.c_str()); FAILED(hr))
    return failed("set process app id", static_cast<DWORD>(hr));
  return {};
}

}  // namespace notifications
