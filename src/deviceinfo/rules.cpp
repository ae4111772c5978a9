/*
 * Turns raw texts and numbers into the normalised values of the device record: addresses, host
 * names, system and architecture names, machine ids and os-release values. The functions depend on
 * their arguments alone and do not call each other. Input that fits no rule gives "" from the
 * architecture and machine id functions, and nullopt from the os-release lookup when the key is
 * absent.
 */
#include "deviceinfo/rules.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace deviceinfo {
namespace {

// The cast is needed because tolower is undefined for negative values, which a plain char above
// 127 can have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string FormatMac(std::string_view raw) {
  std::string digits;
  for (char c : raw) {
    if (c == ':' || c == '-' || c == '.') continue;
    digits += lower(c);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    out += digits[i];
    // In "001" the colon follows index 1 because index 2 still comes, giving "00:1"; in "0015"
    // none follows index 3.
    if (i % 2 == 1 && i + 1 < digits.size()) out += ':';
  }
  return out;
}

// Without a dot, find returns npos and substr takes the whole name.
std::string CutHostname(std::string_view hostname) { return std::string(hostname.substr(0, hostname.find('.'))); }

std::vector<std::string> Dedup(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : items) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

std::string WindowsOsName(std::string_view productName, uint32_t build, const std::optional<std::string>& csdVersion) {
  std::string name(productName);
  if (build >= 22000) {
    // Replaces just these ten characters, so an edition such as " Pro" stays.
    if (auto at = name.find("Windows 10"); at != std::string::npos) name.replace(at, 10, "Windows 11");
  }
  if (name.rfind("Microsoft", 0) != 0) name = "Microsoft " + name;
  if (csdVersion) name += " " + *csdVersion;
  return name;
}

std::string WindowsArchName(uint16_t arch, uint16_t level) {
  switch (arch) {
    case kArchAmd64: return "x86_64";
    case kArchArm64: return "aarch64";
    case kArchArm: return "arm";
    case kArchIa64: return "ia64";
    case kArchIntel:
      if (level < 3) return "i386";
      if (level > 6) return "i686";
      // Only levels 3 to 6 get here: 5 gives "i586".
      return "i" + std::to_string(level) + "86";
    default: return "";
  }
}

std::string UnameArchName(std::string_view m) {
  if (m == "x86_64" || m == "amd64") return "x86_64";
  if (m == "aarch64" || m == "arm64") return "aarch64";
  if (m.rfind("arm", 0) == 0) return "arm";
  if (m == "ia64") return "ia64";
  if (m.size() == 4 && m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && m.substr(2) == "86") return std::string(m);
  return "";
}

std::string MachineIdAsUuid(std::string_view id) {
  std::string s;
  for (char c : id) s += lower(c);
  if (s.size() == 32 && std::all_of(s.begin(), s.end(), isHex)) {
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
  }
  // Only the length is checked here, not the hyphens or digits.
  if (s.size() == 36) return s;
  return "";
}

std::optional<std::string> OsReleaseValue(std::string_view file, std::string_view key) {
  std::optional<std::string> found;
  size_t pos = 0;
  // Ends because a last line without a newline sets pos to size + 1.
  while (pos <= file.size()) {
    size_t end = file.find('\n', pos);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    // The whole name has to match, so "VERSION" does not find "VERSION_ID=12".
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // The quote character now open, or 0 outside quotes. Quotes are dropped without ending the
    // value, so a"b c"d reads as ab cd.
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        // Takes the next character literally, except inside single quotes; a backslash at the very
        // end is kept.
        value += raw[++i];
      } else if (quote == 0 && (c == ' ' || c == '\t' || c == '\r')) {
        break;  // an unquoted value ends at blank space (a trailing comment or CR)
      } else {
        value += c;
      }
    }
    found = std::move(value);  // the last assignment wins, as when the file is sourced
  }
  return found;
}

}  // namespace deviceinfo
