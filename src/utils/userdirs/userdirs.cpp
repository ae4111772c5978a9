/*
 * Works out the log and settings folders from an environment lookup passed in by the caller, so
 * both systems' rules run on either platform. Candidates are filtered for usable absolute paths,
 * stripped of trailing separators and then extended with fixed subfolders. Nothing here touches
 * the disk.
 */
#include "utils/userdirs/userdirs.h"

#include <cctype>

namespace userdirs {

namespace {

// A null env makes each variable count as unset. The empty check must precede the absolute one,
// because posixAbsolute calls front().
std::optional<std::string> usable(const Env& env, const std::string& name, bool (*absolute)(const std::string&)) {
  auto v = env ? env(name) : std::nullopt;
  if (!v || v->empty() || !absolute(*v)) return std::nullopt;
  return v;
}

bool posixAbsolute(const std::string& p) { return p.front() == '/'; }

// "C:\…" or a UNC path "\\server\share…".
bool windowsAbsolute(const std::string& p) {
  bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
               (p[2] == '\\' || p[2] == '/');
  return drive || p.rfind("\\\\", 0) == 0;
}

// Without its trailing separators, so that the root ("/") joins as "".
std::string trimmed(std::string p, char sep) {
  while (!p.empty() && p.back() == sep) p.pop_back();
  // "/home/ann/" becomes "/home/ann", and "/" becomes "", so adding "/.config" gives one slash,
  // not two.
  return p;
}

}  // namespace

errors::Result<Folders> LinuxFolders(const Env& env, const std::string& passwdHome) {
  auto home = usable(env, "HOME", posixAbsolute);
  if (!home && !passwdHome.empty() && posixAbsolute(passwdHome)) home = passwdHome;
  auto state = usable(env, "XDG_STATE_HOME", posixAbsolute);
  auto config = usable(env, "XDG_CONFIG_HOME", posixAbsolute);
  // A home is needed just when one of the two XDG folders is missing; with both set, its absence
  // is no error.
  if ((!state || !config) && !home) return errors::Error::New("no home folder: HOME is unset and the user has none");
  std::string stateBase = state ? trimmed(*state, '/') : trimmed(*home, '/') + "/.local/state";
  std::string configBase = config ? trimmed(*config, '/') : trimmed(*home, '/') + "/.config";
  return Folders{stateBase + "/varnell/logs", configBase + "/varnell"};
}

errors::Result<Folders> WindowsFolders(const Env& env) {
  std::string base;
  if (auto local = usable(env, "LOCALAPPDATA", windowsAbsolute)) {
    base = trimmed(*local, '\\');
  } else if (auto profile = usable(env, "USERPROFILE", windowsAbsolute)) {
    base = trimmed(*profile, '\\') + "\\AppData\\Local";
  } else {
    return errors::Error::New("no profile folder: LOCALAPPDATA and USERPROFILE are unset");
  }
  return Folders{base + "\\Varnell\\logs", base + "\\Varnell\\config"};
}

}  // namespace userdirs
