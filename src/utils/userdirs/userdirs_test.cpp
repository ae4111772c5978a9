/*
 * Covers the folder rules with made-up environments and, outside Windows, folder creation and the
 * user database on the real system. The rule tests are tables of cases passed through
 * expectFolders, and they run on either platform because LinuxFolders and WindowsFolders take
 * their environment as an argument. The creation test works in its own temporary folder and reads
 * modes back with stat.
 */
#include "utils/userdirs/userdirs.h"

#include <gtest/gtest.h>

#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#endif

namespace userdirs {
namespace {

// The returned function owns its copy of the map, so it stays valid after the argument is gone. A
// variable set to "" is found and returned as empty, which differs from unset.
Env envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An empty logDir: an error is expected.
void expectFolders(const errors::Result<Folders>& f, const std::string& logDir, const std::string& cfgDir) {
  if (logDir.empty()) {
    EXPECT_FALSE(f.ok());
    return;
  }
  // ASSERT_TRUE leaves this helper on failure, so the folders are not read from a failed result.
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->logDir, logDir);
  EXPECT_EQ(f->cfgDir, cfgDir);
}

TEST(UserDirs, LinuxFoldersFollowTheBaseDirectoryRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string passwdHome;
    std::string logDir, cfgDir;  // empty logDir: an error
  };
  // "home only" shows that HOME beats the database's "/nope". "no home at all" fails although the
  // state folder is set, because the settings folder still needs a home. "nothing" fails because
  // the database's home is relative.
  const Case cases[] = {
      {"home only", {{"HOME", "/home/ann"}}, "/nope", "/home/ann/.local/state/varnell/logs", "/home/ann/.config/varnell"},
      {"both set", {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c/"}}, "",
       "/s/varnell/logs", "/c/varnell"},
      {"state set", {{"HOME", "/home/ann/"}, {"XDG_STATE_HOME", "/var/st"}}, "", "/var/st/varnell/logs",
       "/home/ann/.config/varnell"},
      {"relative xdg ignored", {{"HOME", "/h"}, {"XDG_STATE_HOME", "st"}, {"XDG_CONFIG_HOME", "./c"}}, "",
       "/h/.local/state/varnell/logs", "/h/.config/varnell"},
      {"empty xdg ignored", {{"HOME", "/h"}, {"XDG_STATE_HOME", ""}}, "", "/h/.local/state/varnell/logs",
       "/h/.config/varnell"},
      {"no HOME: user database", {}, "/srv/bob", "/srv/bob/.local/state/varnell/logs", "/srv/bob/.config/varnell"},
      {"relative HOME: user database", {{"HOME", "."}}, "/srv/bob", "/srv/bob/.local/state/varnell/logs",
       "/srv/bob/.config/varnell"},
      {"root as HOME", {{"HOME", "/"}}, "", "/.local/state/varnell/logs", "/.config/varnell"},
      {"xdg needs no home", {{"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c"}}, "", "/s/varnell/logs",
       "/c/varnell"},
      {"no home at all", {{"XDG_STATE_HOME", "/s"}}, "", "", ""},
      {"nothing", {}, "relative", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since the checks sit in a shared helper.
    SCOPED_TRACE(c.name);
    expectFolders(LinuxFolders(envOf(c.env), c.passwdHome), c.logDir, c.cfgDir);
  }
}

TEST(UserDirs, WindowsFoldersSitInLocalAppData) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string logDir, cfgDir;
  };
  // "relative ignored" falls through from "Local" to a UNC profile path, which counts as absolute
  // without a drive letter.
  const Case cases[] = {
      {"local app data", {{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}},
       "C:\\Users\\ann\\AppData\\Local\\Varnell\\logs", "C:\\Users\\ann\\AppData\\Local\\Varnell\\config"},
      {"trailing separator", {{"LOCALAPPDATA", "D:\\L\\"}}, "D:\\L\\Varnell\\logs", "D:\\L\\Varnell\\config"},
      {"profile only", {{"USERPROFILE", "C:\\Users\\ann"}}, "C:\\Users\\ann\\AppData\\Local\\Varnell\\logs",
       "C:\\Users\\ann\\AppData\\Local\\Varnell\\config"},
      {"relative ignored", {{"LOCALAPPDATA", "Local"}, {"USERPROFILE", "\\\\srv\\home\\ann"}},
       "\\\\srv\\home\\ann\\AppData\\Local\\Varnell\\logs", "\\\\srv\\home\\ann\\AppData\\Local\\Varnell\\config"},
      {"nothing", {{"LOCALAPPDATA", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFolders(WindowsFolders(envOf(c.env)), c.logDir, c.cfgDir);
  }
}

#ifndef _WIN32
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, leaving the permissions and the setuid, setgid and sticky
  // bits to compare.
  return st.st_mode & 07777;
}

TEST(UserDirs, MakeUserDirsCreatesPrivateFoldersAndLeavesOthers) {
  char tmpl[] = "/tmp/userdirs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  fs::create_directory(root / "open");
  ::chmod((root / "open").c_str(), 0755);
  mode_t old = ::umask(0);  // the folders' own mode must not lean on the umask

  // An Error tests as true when it holds a failure, so EXPECT_FALSE means success. Two levels are
  // missing here, which shows that the parent "a" gets 0700 as well as "b".
  EXPECT_FALSE(MakeUserDirs((root / "open/a/b").string()));
  EXPECT_EQ(modeOf(root / "open"), 0755u);
  EXPECT_EQ(modeOf(root / "open/a"), 0700u);
  EXPECT_EQ(modeOf(root / "open/a/b"), 0700u);
  EXPECT_FALSE(MakeUserDirs((root / "open/a/b").string())) << "an existing folder is fine";

  std::ofstream(root / "file") << "x";
  // mkdir finds the name taken and goes on; the folder check at the end then reports the file.
  EXPECT_TRUE(MakeUserDirs((root / "file").string()));
  // Here mkdir itself fails, as a plain file cannot hold a subfolder.
  EXPECT_TRUE(MakeUserDirs((root / "file/sub").string()));
  ::umask(old);
  fs::remove_all(root);
}

TEST(UserDirs, TheLaunchingAccountsFoldersComeFromTheUserDatabase) {
  // uid 0 has a passwd entry everywhere; the environment plays no part.
  auto f = DefaultsOf("0");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // The home differs between systems, so just the default tail is checked. It also shows that
  // XDG_STATE_HOME was not consulted.
  EXPECT_NE(f->logDir.find("/.local/state/varnell/logs"), std::string::npos) << f->logDir;
  // Accounts are given as numeric user ids; a login name is refused even when it exists, and so is
  // an empty text.
  EXPECT_FALSE(DefaultsOf("root").ok());
  EXPECT_FALSE(DefaultsOf("").ok());
}
#endif

}  // namespace
}  // namespace userdirs
