#include "cmd/child_guard.h"

#include "logging/logging.h"
#include "utils/safedirs/safedirs.h"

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
  auto logs = safedirs::Folder::Open(flags.logDir, *account);
  if (!logs.ok()) return Error::Wrap(logs.error(), "refusing the log folder");
  // Not read by the child today; checked all the same, as the next reader
  // would trust it.
  auto cfg = safedirs::Folder::Open(flags.cfgDir, *account);
  if (!cfg.ok()) return Error::Wrap(cfg.error(), "refusing the configuration folder");
  logging::InitIn(*logs, FileOwnerOf(*account), mode);
  return {};
}

}  // namespace cmd
