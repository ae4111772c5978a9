// The system-proxy tool: the platform's way to set, verify and clear the
// current user's system proxy. Each operation blocks (it may run processes)
// and is serialised by the tool itself.
//
// Windows: the user's WinINet proxy settings; Linux: the desktop's proxy
// settings (GNOME, through gsettings). Turning on also arranges that the
// setting is cleared when this process ends, however it ends.
#pragma once

#include <memory>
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
};

std::shared_ptr<ISysProxyTool> NewSysProxyTool();

}  // namespace proxies
