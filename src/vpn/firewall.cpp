/*
 * Builds two netsh argument lists, a delete and then an add under one name, so that running them
 * again replaces the rule instead of piling up copies.
 */
#include "vpn/firewall.h"

namespace vpn {

std::vector<execs::Command> FirewallAllowCommands(const std::string& exePath, const std::string& localIp) {
  const std::string name = std::string("name=") + kFirewallRuleName;
  return {
      {"netsh", "advfirewall", "firewall", "delete", "rule", name},
      {"netsh", "advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow", "enable=yes",
       "profile=any", "protocol=TCP", "localip=" + localIp, "program=" + exePath},
  };
}

}  // namespace vpn
