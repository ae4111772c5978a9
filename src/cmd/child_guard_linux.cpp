/*
 * Maps an account, given as a decimal uid, to a file owner.
 */
#include <pwd.h>

#include <charconv>
#include <vector>

#include "cmd/child_guard.h"

namespace cmd {

std::optional<logging::FileOwner> FileOwnerOf(const std::string& account) {
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(account.data(), account.data() + account.size(), uid);
  // The whole text must be a number: "1000x" parses up to the "x" and is refused.
  if (account.empty() || ec != std::errc() || end != account.data() + account.size()) return std::nullopt;
  logging::FileOwner owner{uid, uid};
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) owner.gid = pw.pw_gid;
  return owner;
}

}  // namespace cmd
