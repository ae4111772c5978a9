/*
 * Reads the values of the machine's policy key and hands them to the same checks as the JSON file.
 * LoadSystemStore enumerates the key, rawOf turns each registry value into a RawValue, and
 * CheckManaged judges names and meanings, so this code decides nothing about the settings
 * themselves.
 */
#include <windows.h>

#include <vector>

#include "settings/managed.h"
#include "utils/execs/win_text.h"

namespace settings {

namespace {

constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Varnell";
constexpr char kPolicyKeyName[] = "HKLM\\SOFTWARE\\Policies\\Varnell";

// size is the number of bytes the registry filled in; data is a larger buffer, so its own length
// says nothing about the value. Types without a case of their own keep kind Other and carry only a
// typeName for the report.
RawValue rawOf(DWORD type, const std::vector<BYTE>& data, DWORD size) {
  RawValue v;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // size counts bytes: "off" with its terminator is 8 bytes, so 4 characters, and the loop
      // below drops the trailing null. Stored strings may have no terminator or several.
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      v.kind = RawValue::Kind::String;
      v.text = execs::Narrow(text);
      break;
    }
    case REG_DWORD:
      if (size == sizeof(DWORD)) {
        DWORD n = 0;
        memcpy(&n, data.data(), sizeof n);
        v.kind = RawValue::Kind::Number;
        v.number = n;
      } else {
        v.typeName = "a short REG_DWORD";
      }
      break;
    case REG_QWORD:
      if (size == sizeof(ULONGLONG)) {
        ULONGLONG n = 0;
        memcpy(&n, data.data(), sizeof n);
        v.kind = RawValue::Kind::Number;
        // Clamped as in the JSON reader, so a huge value cannot turn negative.
        v.number = n > INT64_MAX ? INT64_MAX : static_cast<int64_t>(n);
      } else {
        v.typeName = "a short REG_QWORD";
      }
      break;
    case REG_MULTI_SZ:
      v.typeName = "REG_MULTI_SZ";
      break;
    case REG_BINARY:
      v.typeName = "REG_BINARY";
      break;
    default:
      v.typeName = "registry type " + std::to_string(type);
  }
  return v;
}

}  // namespace

Loaded LoadSystemStore() {
  Loaded l;
  l.origin = kPolicyKeyName;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_READ, &key);
  // No key: nothing is managed on this machine.
  if (rc == ERROR_FILE_NOT_FOUND) return l;
  if (rc != ERROR_SUCCESS) {
    l.problems.push_back(errors::Error::New("managed settings " + l.origin + ": " +
                                            execs::WindowsErrorText(static_cast<uint32_t>(rc))));
    return l;
  }
  RawValues raw;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // In and out parameter: the buffer's capacity going in, the name's length without its
    // terminator coming out. It has to be reset for each value, as does size.
    DWORD nameLen = 256;
    DWORD type = 0;
    std::vector<BYTE> data(kMaxManagedFileBytes);
    DWORD size = static_cast<DWORD>(data.size());
    rc = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {
      RawValue v;
      v.typeName = "a value too long to read";
      raw.emplace_back(execs::Narrow(std::wstring(name, nameLen)), v);
      continue;
    }
    if (rc != ERROR_SUCCESS) {
      // A failure part way ends the enumeration, but the values read so far are still checked and
      // used.
      l.problems.push_back(errors::Error::New("managed settings " + l.origin + ": " +
                                              execs::WindowsErrorText(static_cast<uint32_t>(rc))));
      break;
    }
    raw.emplace_back(execs::Narrow(std::wstring(name, nameLen)), rawOf(type, data, size));
  }
  RegCloseKey(key);
  auto checked = CheckManaged(raw, l.origin);
  // CheckManaged returns a fresh Loaded, so a problem from the enumeration is copied in, ahead of
  // those about single values.
  checked.problems.insert(checked.problems.begin(), l.problems.begin(), l.problems.end());
  return checked;
}

}  // namespace settings
