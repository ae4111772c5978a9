// The system-proxy tool: the platform's way to set, verify and clear the
// current user's system proxy. Each operation blocks (it may run processes)
// and is serialised by the tool itself.
//
// Windows: the user's WinINet proxy settings; Linux: the desktop's proxy
// settings (GNOME, through gsettings). Turning on also arranges that the
// setting is cleared when this process ends, however it ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "utils/errors/errors.h"

namespace proxies {

class ISysProxyTool {
 public:
  virtual ~ISysProxyTool() = default;
  // Makes sure the tool can run; `prompt` is the identifier it shows ("vyr").
  virtual errors::Error EnsurePresent(const std::string& prompt) = 0;
  // Points the system proxy at `address` ("localhost:10800") and reads it back.
  virtual errors::Error TurnOn(const std::string& address) = 0;
  // Clears the system proxy and reads it back.
  virtual errors::Error TurnOff(const std::string& address) = 0;
  // Whether the system proxy is on and points at `address`, read without
  // changing it; the error says what it is instead. A tool that cannot read
  // the setting says so.
  virtual errors::Error Check(const std::string& address) {
    return errors::Error::New("the system proxy cannot be read here (" + address + ")");
  }
};

// The form of address the switch sets for the local port.
inline std::string SysProxyAddress(int port) { return "localhost:" + std::to_string(port); }

std::shared_ptr<ISysProxyTool> NewSysProxyTool();

// The argument that starts this program as the system-proxy watchdog (Windows).
inline constexpr const char* kProxyWatchdogArg = "--sys-proxy-watchdog";

// When argv is `<program> --sys-proxy-watchdog <pid> <address>`, this process
// is the watchdog TurnOn started: it waits for process pid to end and, if the
// system proxy still points at address, turns it off the way TurnOff does and
// returns the exit status. Any other argv: nullopt, and main goes on. Always
// nullopt on systems whose tool needs no watchdog process.
std::optional<int> RunAsProxyWatchdog(int argc, char** argv);

}  // namespace proxies
