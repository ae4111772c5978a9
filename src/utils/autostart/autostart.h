// Starting the client with the user's session, as the administrator's
// managed Autostart setting asks (settings/managed.h). Only the user's own
// entry is touched, never the machine's:
//   Linux:   $XDG_CONFIG_HOME/autostart/varnell.desktop, the package's
//            autostart entry made visible for this user;
//   Windows: the value "Varnell" of the user's Run key
//            (HKCU\Software\Microsoft\Windows\CurrentVersion\Run), the
//            running program with "standalone".
// Turning it off removes only an entry of ours (one we would write, or on
// Windows one that starts some varnell.exe in standalone mode): one the user
// wrote themselves is theirs to keep.
#pragma once

#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace autostart {

inline constexpr char kDesktopEntryName[] = "varnell.desktop";
inline constexpr char kRunValueName[] = "Varnell";

// The first line of every entry we write, by which we know it again.
inline constexpr std::string_view kDesktopEntryMark =
    "# Written by Varnell for the administrator's managed Autostart setting; removed when it is turned off.";

// The user's entry made from the package's autostart entry (which the
// package ships hidden, for an administrator to enable): its comments give
// way to our mark, and it is shown.
std::string UserDesktopEntry(std::string_view packaged);
// The same from the entry this build's package ships.
std::string UserDesktopEntry();
bool IsOurDesktopEntry(std::string_view text);

// The Run value (UTF-8) for the program at exePath: "\"<exePath>\" standalone".
std::string RunCommand(std::string_view exePath);
// A Run value that starts some varnell.exe in standalone mode, wherever it
// was installed.
bool IsOurRunCommand(std::string_view command);

// Makes the user's login start the client (enabled) or not. Returns what it
// did, for the log.
errors::Result<std::string> Apply(bool enabled);

}  // namespace autostart
