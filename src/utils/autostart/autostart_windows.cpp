/*
 * Keeps the user's Run value in step with the setting, using the path of the running program as
 * the command to store. Apply opens the key, reads the present value and builds the wanted
 * command, then deletes, writes or leaves the value alone. Text is UTF-8 inside and is widened or
 * narrowed at the registry calls.
 */
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/autostart/autostart.h"
#include "utils/execs/win_text.h"

namespace autostart {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kRunKeyName[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

errors::Error winError(const std::string& what, LSTATUS status) {
  return errors::Error::New(what + ": " + execs::WindowsErrorText(static_cast<uint32_t>(status)));
}

// Closes the key on each way out of Apply, including the early error returns.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// The value as text; nullopt when it is absent or not a string.
std::optional<std::string> readValue(HKEY key, const std::wstring& name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // The first query gave the size in bytes. The spare wchar_t keeps the buffer non-empty even for
  // a value of zero bytes.
  std::vector<BYTE> data(size + sizeof(wchar_t));
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  // Registry strings may come with or without a terminator, so the length is taken from size and
  // trailing nulls are stripped: "ab" stored in 6 bytes gives 3 characters, then 2.
  std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return execs::Narrow(text);
}

errors::Result<std::string> exePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return winError("GetModuleFileNameW", static_cast<LSTATUS>(GetLastError()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and on, until the path fits with its terminator.
    if (n < buf.size()) return execs::Narrow(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

errors::Result<std::string> Apply(bool enabled) {
  const std::string where = std::string(kRunKeyName) + "\\" + kRunValueName;
  const std::wstring name = execs::Widen(kRunValueName);
  Key key;
  LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                               nullptr, &key.h, nullptr);
  if (st != ERROR_SUCCESS) return winError("open " + std::string(kRunKeyName), st);
  auto existing = readValue(key.h, name);

  auto exe = exePath();
  if (!exe.ok()) return exe.error();
  std::string want = RunCommand(*exe);
  if (!enabled) {
    DWORD type = 0;
    // readValue gives nullopt both for an absent value and for one that is not a string. Asking
    // again tells them apart, so a non-string value is reported as left, not as missing.
    bool present = RegQueryValueExW(key.h, name.c_str(), nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
    if (!present) return "no value " + where;
    // The comparison with want covers a running program whose file is not named varnell.exe, which
    // IsOurRunCommand alone would refuse.
    if (!existing || (*existing != want && !IsOurRunCommand(*existing)))
      return "left " + where + ": the user's own";
    st = RegDeleteValueW(key.h, name.c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return winError("remove " + where, st);
    return "removed " + where;
  }
  if (existing == want) return where + " is current";
  std::wstring data = execs::Widen(want);
  // The size is in bytes and includes the terminator: 10 characters are stored as 22 bytes.
  st = RegSetValueExW(key.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return winError("write " + where, st);
  return "wrote " + where;
}

}  // namespace autostart
