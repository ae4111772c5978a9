/*
 * Checks the planner against a table of states and wanted modes, then the word parser on one known
 * and one unknown word. Each row goes through PlanModeChange alone, so no VPN or proxy is needed.
 */
#include "netmodes/mode_plan.h"

#include <gtest/gtest.h>

namespace netmodes {
namespace {

// Every state the page can be in against every mode it can ask for: the same
// calls as the page's planModeChange.
TEST(ModePlan, MatchesThePagesSelector) {
  // `none` means no plan is expected; the two toggle flags are then not looked at.
  struct Case {
    Vpn vpn;
    bool proxy;
    Mode want;
    bool none;
    bool toggleProxy;
    bool toggleVpn;
  };
  // Row three, traced: VPN off, proxy off, Global wanted. Global needs both on, so both toggles
  // are expected. With the VPN busy no plan comes back, whatever is asked.
  const Case cases[] = {
      {Vpn::Off, false, Mode::Off, true, false, false},    {Vpn::Off, false, Mode::Proxy, false, true, false},
      {Vpn::Off, false, Mode::Global, false, true, true},  {Vpn::Off, true, Mode::Off, false, true, false},
      {Vpn::Off, true, Mode::Proxy, true, false, false},   {Vpn::Off, true, Mode::Global, false, false, true},
      {Vpn::On, true, Mode::Off, false, true, true},       {Vpn::On, true, Mode::Proxy, false, false, true},
      {Vpn::On, true, Mode::Global, true, false, false},   {Vpn::On, false, Mode::Global, true, false, false},
      {Vpn::On, false, Mode::Proxy, false, true, true},    {Vpn::On, false, Mode::Off, false, false, true},
      {Vpn::Busy, false, Mode::Global, true, false, false}, {Vpn::Busy, true, Mode::Off, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vpn " << static_cast<int>(c.vpn) << " proxy " << c.proxy << " want "
                                    << ModeName(c.want));
    auto plan = PlanModeChange({c.vpn, c.proxy}, c.want);
    // A fatal check, so the flags are compared only when the plan's presence is as expected.
    ASSERT_EQ(!plan.has_value(), c.none);
    if (plan) {
      EXPECT_EQ(plan->sysProxyToggle, c.toggleProxy);
      EXPECT_EQ(plan->toggleVpn, c.toggleVpn);
    }
  }
  EXPECT_EQ(ParseMode("global"), Mode::Global);
  EXPECT_EQ(ParseMode("vpn"), std::nullopt);
}

}  // namespace
}  // namespace netmodes
