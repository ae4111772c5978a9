// The Run value under the test's own HKCU (a fresh Wine prefix, or the
// user's on Windows, where an existing value is put back afterwards).
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/windows/wintest.h"
#include "utils/autostart/autostart.h"
#include "utils/execs/win_text.h"

namespace {

// Spelled out here instead of shared with the code under test, so a change of key or value name
// there makes the test fail.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kName[] = L"Varnell";

std::optional<std::wstring> value() {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kName, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // RegGetValueW ensures that a string it returns is null-terminated, so buf can be read as a C
  // string.
  return std::wstring(buf);
}

void set(const std::optional<std::wstring>& v) {
  if (!v) {
    // The result is ignored because the value may already be absent, which is the state wanted.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kName);
    return;
  }
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kName, REG_SZ, v->c_str(),
                            static_cast<DWORD>((v->size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

TEST(Autostart, RunValueIsWrittenForThisProgramAndOnlyOursIsRemoved) {
  auto before = value();
  set(std::nullopt);
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // Apply stores the path of the running process, which here is the test binary. Unless that is
  // named varnell.exe, the later removal rests on an exact match with this command.
  std::wstring want = L"\"" + std::wstring(exe, n) + L"\" standalone";

  auto wrote = autostart::Apply(true);
  ASSERT_TRUE(wrote.ok()) << wrote.error().Message();
  EXPECT_EQ(wrote->rfind("wrote ", 0), 0u) << *wrote;
  EXPECT_EQ(value(), want);
  auto again = autostart::Apply(true);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->find("is current"), std::string::npos) << *again;

  auto removed = autostart::Apply(false);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(value(), std::nullopt);

  // Its ending is not the standalone suffix and its program is another, so turning autostart off
  // must leave it in place.
  const std::wstring foreign = L"\"C:\\Tools\\launcher.exe\" varnell";
  set(foreign);
  auto left = autostart::Apply(false);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(value(), foreign);

  set(before);
}

}  // namespace
