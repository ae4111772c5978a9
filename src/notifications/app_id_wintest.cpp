/*
 * Runs the real registration for the current user, then reads back the registry values and the
 * icon file. A second run with other bytes checks that the file is replaced.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "notifications/app_id.h"
#include "notifications/notifications.h"
#include "tests/windows/wintest.h"
#include "utils/execs/win_text.h"

namespace {

std::wstring readText(const wchar_t* name) {
  std::wstring key = L"Software\\Classes\\AppUserModelId\\" + execs::Widen(notifications::kAppId);
  wchar_t buf[512];
  // In bytes, as RegGetValueW expects, not in characters.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return L"<missing>";
  return buf;
}

TEST(AppId, RegisteredForTheCurrentUserWithItsIcon) {
  // No trailing backslash, so the expected path below also checks that one is added.
  std::wstring dir = wintest::TempDir(L"appid") + L"icons";
  // The explicit length keeps the null bytes, at which a plain C string would end.
  const std::string ico = std::string("\0\0\1\0", 4) + "icon bytes";
  ASSERT_FALSE(notifications::RegisterAppId(dir, ico));
  EXPECT_EQ(readText(L"DisplayName"), execs::Widen(notifications::kAppId));
  std::wstring icon = readText(L"IconUri");
  EXPECT_EQ(icon, dir + L"\\app.ico");
  std::ifstream in(std::filesystem::path(icon), std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), ico);
  // RegisterAppId opens the icon for writing without sharing, so an open reader would make the
  // next call fail.
  in.close();

  // Again, with another icon: the file follows.
  ASSERT_FALSE(notifications::RegisterAppId(dir, ico + "2"));
  std::ifstream again(std::filesystem::path(icon), std::ios::binary);
  std::stringstream got2;
  got2 << again.rdbuf();
  EXPECT_EQ(got2.str(), ico + "2");
}

}  // namespace
