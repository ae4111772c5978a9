/*
 * Supplies the Linux inputs for LinuxFolders, the process environment and the home from the user
 * database, and creates the resulting folders.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/userdirs/userdirs.h"

namespace userdirs {

namespace {

// Returns "" when the lookup fails or finds no entry, which LinuxFolders takes as no home. pw_dir
// points into buf, so the path is copied out on return.
std::string passwdHome(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return "";
  return pw.pw_dir;
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

errors::Result<Folders> Defaults() { return LinuxFolders(processEnv, passwdHome(geteuid())); }

errors::Result<Folders> DefaultsOf(const std::string& account) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(account.data(), account.data() + account.size(), uid);
  // from_chars stops at the first non-digit, so the end check is what rejects "12x"; "root"
  // already fails with an error code.
  if (account.empty() || ec != std::errc() || end != account.data() + account.size()) {
    return errors::Error::New("not a user id: \"" + account + "\"");
  }
  // The null environment makes the database home the sole source.
  return LinuxFolders(nullptr, passwdHome(uid));
}

std::string LogDirHelp() { return "$XDG_STATE_HOME/varnell/logs"; }
std::string CfgDirHelp() { return "$XDG_CONFIG_HOME/varnell"; }

errors::Error MakeUserDirs(const std::string& path) {
  if (path.empty()) return errors::Error::New("empty folder name");
  // Each missing folder on the way is made ours alone; a parent made by
  // someone else keeps its own mode.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    // For "/a/b" the parts are "/a" and then "/a/b", as the search starts past the leading slash
    // and npos takes the whole path.
    std::string part = path.substr(0, pos);
    if (!part.empty() && part != "." && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Error::New("create folder " + part + ": " + std::strerror(errno));
    }
    if (pos == std::string::npos) break;
  }
  // mkdir reports EEXIST for a plain file too, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errors::Error::New("folder " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return errors::Error::New("folder " + path + ": not a folder");
  return {};
}

}  // namespace userdirs
