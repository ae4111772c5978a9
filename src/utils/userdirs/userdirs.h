// The user's own folders for the client's logs and settings, taken when the
// command line names none. A desktop launch starts in $HOME or in Program
// Files, and neither is a place for our files:
//   Linux:   $XDG_STATE_HOME/varnell/logs (default ~/.local/state) and
//            $XDG_CONFIG_HOME/varnell (default ~/.config);
//   Windows: %LOCALAPPDATA%\Varnell\logs and %LOCALAPPDATA%\Varnell\config.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "utils/errors/errors.h"

namespace userdirs {

struct Folders {
  std::string logDir;
  std::string cfgDir;
};

// One environment variable, nullopt when unset.
using Env = std::function<std::optional<std::string>(const std::string& name)>;

// Each system's rules over the environment given. A variable that is empty
// or not an absolute path counts as unset, as the base-directory rules say.
// passwdHome is the account's home from the user database, for when HOME is
// unusable; both unusable is an error.
errors::Result<Folders> LinuxFolders(const Env& env, const std::string& passwdHome);
// %LOCALAPPDATA%, else %USERPROFILE%\AppData\Local.
errors::Result<Folders> WindowsFolders(const Env& env);

// This process's folders by its system's rules.
errors::Result<Folders> Defaults();
// The folders of the account that launched the elevated child. Linux: the
// uid's home from the user database (the elevated environment is not the
// user's). Windows: this process's own, as elevation keeps the profile.
errors::Result<Folders> DefaultsOf(const std::string& account);

// The defaults as the help shows them.
std::string LogDirHelp();
std::string CfgDirHelp();

// Creates the missing folders of path, each for the user alone (Linux 0700;
// Windows: a protected DACL for the user, SYSTEM and the administrators).
// Existing folders are left as they are; fails when path names a file.
errors::Error MakeUserDirs(const std::string& path);

}  // namespace userdirs
