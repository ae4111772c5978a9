#include "vpn/firewall.h"

#include <gtest/gtest.h>

namespace vpn {
namespace {

TEST(Firewall, ReplacesOneInboundRuleForOurProgramAndTheAdapterAddress) {
  auto cmds = FirewallAllowCommands(R"(C:\Program Files\Varnell\varnell.exe)", "100.80.0.100");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], (execs::Command{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Varnell VPN"}));
  EXPECT_EQ(cmds[1], (execs::Command{"netsh", "advfirewall", "firewall", "add", "rule", "name=Varnell VPN", "dir=in",
                                     "action=allow", "enable=yes", "profile=any", "protocol=TCP",
                                     "localip=100.80.0.100",
                                     R"(program=C:\Program Files\Varnell\varnell.exe)"}));
  // Each element is one argument: a blank in the path stays inside it when
  // the Windows command line is built.
  const std::string joined = execs::JoinWindowsArgs(cmds[1]);
  EXPECT_NE(joined.find(R"("program=C:\Program Files\Varnell\varnell.exe")"), std::string::npos) << joined;
}

}  // namespace
}  // namespace vpn
