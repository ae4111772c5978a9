// Managed settings: what an administrator deploys to every machine of an
// organisation, read once at start by the standalone and plugin modes.
//   Linux:   /etc/varnell/settings.json, a JSON object;
//   Windows: the values of the policy key HKLM\SOFTWARE\Policies\Varnell
//            (the installer writes ControllerAddr there).
// Both name the values the same way:
//   ControllerAddr  string, host:port of the controller
//   Mode            string, "off", "proxy" or "global": the mode to start in
//   Autostart       boolean (JSON) or DWORD 0/1 (registry)
// Each setting is taken from the command line first, then from here, then
// from the build's default; a malformed source or value is reported and the
// next one is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors/errors.h"

namespace settings {

// Names another file to read instead of the system's store: tests, and a
// machine without administrator rights to try a deployment.
inline constexpr char kManagedFileEnv[] = "VARNELL_MANAGED_SETTINGS";
inline constexpr char kLinuxManagedFile[] = "/etc/varnell/settings.json";
// The largest managed file read; a policy file is a few lines.
inline constexpr size_t kMaxManagedFileBytes = 64 * 1024;

// A value as its store holds it, before its meaning is checked.
struct RawValue {
  enum class Kind { String, Bool, Number, Other };
  Kind kind = Kind::Other;
  std::string text;     // String
  bool boolean = false;  // Bool
  int64_t number = 0;   // Number
  std::string typeName;  // Other: what it is, for the report
};
using RawValues = std::vector<std::pair<std::string, RawValue>>;

struct Managed {
  std::optional<std::string> controllerAddr;
  std::optional<std::string> mode;  // "off", "proxy" or "global"
  std::optional<bool> autostart;
};

struct Loaded {
  std::string origin;  // the file or key read, for the log
  Managed values;
  // A source that could not be read or parsed, or a value that does not
  // mean anything; each names the setting and what is wrong.
  std::vector<errors::Error> problems;
  // Names that are none of ours (a typo, or a newer package's setting).
  std::vector<std::string> unknown;
};

// The managed file's text. A text that is not a JSON object is one problem
// and gives no values; within an object each value stands on its own.
Loaded ParseManagedJson(std::string_view text, std::string origin);
// Values read from a store; names match without regard to case, as
// registry names do.
Loaded CheckManaged(const RawValues& raw, std::string origin);
// Reads a managed file: a missing file is no settings and no problem.
Loaded ReadManagedFile(const std::string& path);

// The machine's managed settings: the file named by $VARNELL_MANAGED_SETTINGS
// when set, else the system's store above.
Loaded LoadManaged();
// The system's store alone (store_linux.cpp, store_windows.cpp).
Loaded LoadSystemStore();

// host:port, the host a name, an IPv4 address or a bracketed IPv6 address,
// the port 1-65535.
errors::Error CheckControllerAddr(std::string_view addr);

enum class Source { CommandLine, Managed, BuiltIn };
// "command line", "managed" or "built-in", as the dashboard and the
// command-line tools show it.
const char* SourceName(Source source);

template <class T>
struct Choice {
  T value;
  Source source;
};

// The order of every setting: the flag when given, the managed value when
// present, the build's default.
Choice<std::string> ControllerAddr(const std::optional<std::string>& flag, const Managed& managed,
                                   const std::string& builtIn);
Choice<std::string> StartMode(const Managed& managed);  // default "off"
Choice<bool> Autostart(const Managed& managed);         // default false

}  // namespace settings
