#include "cmd/child_guard.h"

#include "logging/logging.h"
#include "utils/safedirs/safedirs.h"
#include "utils/userdirs/userdirs.h"

namespace cmd {

using errors::Error;

errors::Error StartChildLogging(const Flags& flags, const std::string& mode) {
  const ModeHooks& h = Hooks();
  auto account = h.LauncherAccount();
  if (!account.ok()) return account.error();
  if (h.ExecutablePath) {
    auto exe = h.ExecutablePath();
    if (!exe.ok()) return Error::Wrap(exe.error(), "failed to get executable path");
    if (auto err = safedirs::CheckProgram(*exe, *account)) return Error::Wrap(err, "refusing to run elevated");
  }
  // Started by hand without folders: the launching user's own, which its
  // parent would have named.
  std::string logDir = flags.logDir, cfgDir = flags.cfgDir;
  if (logDir.empty() || cfgDir.empty()) {
    auto defaults = userdirs::DefaultsOf(*account);
    if (!defaults.ok()) return Error::Wrap(defaults.error(), "failed to find the launching user's folders");
    if (logDir.empty()) logDir = defaults->logDir;
    if (cfgDir.empty()) cfgDir = defaults->cfgDir;
  }
  auto logs = safedirs::Folder::Open(logDir, *account);
  if (!logs.ok()) return Error::Wrap(logs.error(), "refusing the log folder");
  // Not read by the child today; checked all the same, as the next reader
  // would trust it.
  auto cfg = safedirs::Folder::Open(cfgDir, *account);
  if (!cfg.ok()) return Error::Wrap(cfg.error(), "refusing the configuration folder");
  logging::InitIn(*logs, FileOwnerOf(*account), mode);
  return {};
}

}  // namespace cmd
