// The inbound firewall allowance of the stack's listener on Windows, as the
// commands that make it. Portable, so that Linux tests check the words.
#pragma once

#include <string>
#include <vector>

#include "utils/execs/execs.h"

namespace vpn {

inline constexpr const char* kFirewallRuleName = "Varnell VPN";

// Replaces the rule allowing inbound TCP to `localIp` for the program at
// `exePath` (the client itself): the old rule deleted (which fails harmlessly
// when there is none), the new one added.
std::vector<execs::Command> FirewallAllowCommands(const std::string& exePath, const std::string& localIp);

}  // namespace vpn
