/*
 * Derives the client's mode from its VPN and proxy state and turns a wanted mode into toggles.
 * Nothing here touches the client: callers pass a state in and carry out the plan they get back.
 */
#include "netmodes/mode_plan.h"

namespace netmodes {

Mode CurrentMode(const ModeState& s) {
  if (s.vpn == Vpn::On) return Mode::Global;
  if (s.sysProxy) return Mode::Proxy;
  return Mode::Off;
}

std::string ModeName(Mode m) {
  switch (m) {
    case Mode::Off:
      return "off";
    case Mode::Proxy:
      return "proxy";
    case Mode::Global:
      return "global";
  }
  return "off";
}

std::optional<Mode> ParseMode(std::string_view word) {
  for (Mode m : {Mode::Off, Mode::Proxy, Mode::Global}) {
    if (word == ModeName(m)) return m;
  }
  return std::nullopt;
}

std::optional<ModeChangePlan> PlanModeChange(const ModeState& s, Mode want) {
  // VPN on with the proxy off already reads as Global, so asking for Global leaves the proxy off.
  if (want == CurrentMode(s) || s.vpn == Vpn::Busy) return std::nullopt;
  bool wantProxy = want != Mode::Off;
  Vpn wantVpn = want == Mode::Global ? Vpn::On : Vpn::Off;
  ModeChangePlan plan;
  plan.sysProxyToggle = s.sysProxy != wantProxy;
  plan.toggleVpn = s.vpn != wantVpn;
  return plan;
}

}  // namespace netmodes
