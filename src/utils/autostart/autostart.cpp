/*
 * Builds the Windows Run command and recognises, by text alone, the entries and commands that
 * count as ours. The Apply of each platform consults these checks before it deletes anything.
 */
#include "utils/autostart/autostart.h"

#include <algorithm>
#include <cctype>

namespace autostart {

namespace {

constexpr std::string_view kStandalone = " standalone";
constexpr std::string_view kExeName = "varnell.exe";

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool IsOurDesktopEntry(std::string_view text) {
  // The prefix test runs first, so substr cannot start past the end; text that stops right after
  // the mark yields an empty piece and is refused.
  return text.rfind(kDesktopEntryMark, 0) == 0 && text.substr(kDesktopEntryMark.size(), 1) == "\n";
}

std::string RunCommand(std::string_view exePath) {
  return "\"" + std::string(exePath) + "\"" + std::string(kStandalone);
}

bool IsOurRunCommand(std::string_view command) {
  // The shortest length let through is 13: two quotes plus the 11 characters of the suffix. This
  // also keeps front() off an empty view.
  if (command.size() < 2 + kStandalone.size() || command.front() != '"') return false;
  size_t close = command.find('"', 1);
  if (close == std::string_view::npos || command.substr(close + 1) != kStandalone) return false;
  std::string_view path = command.substr(1, close - 1);
  size_t slash = path.find_last_of("\\/");
  return iequal(slash == std::string_view::npos ? path : path.substr(slash + 1), kExeName);
}

}  // namespace autostart
