#include "utils/autostart/autostart.h"

namespace autostart {

namespace {

constexpr std::string_view kPackagedEntry =
#include "utils/autostart/packaged_entry.inc"
    ;

}  // namespace

std::string UserDesktopEntry(std::string_view packaged) {
  std::string out = std::string(kDesktopEntryMark) + "\n";
  bool leading = true;
  while (!packaged.empty()) {
    size_t end = packaged.find('\n');
    std::string_view line = packaged.substr(0, end);
    packaged.remove_prefix(end == std::string_view::npos ? packaged.size() : end + 1);
    // The package's comments tell an administrator how to enable the
    // machine's copy; they are wrong in the user's.
    if (leading && (line.empty() || line.front() == '#')) continue;
    leading = false;
    if (line.rfind("Hidden=", 0) == 0) line = "Hidden=false";
    out.append(line).append("\n");
  }
  return out;
}

std::string UserDesktopEntry() { return UserDesktopEntry(kPackagedEntry); }

}  // namespace autostart
