// The page's three modes and the calls that move the client between them:
// the same decisions as the page's mode selector, so that the command line,
// the start mode and the page never disagree about what a mode means.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netmodes {

enum class Mode { Off, Proxy, Global };
enum class Vpn { Off, On, Busy };

// The part of the client's state a mode reads.
struct ModeState {
  Vpn vpn = Vpn::Off;
  bool sysProxy = false;
};

// Global while the VPN is on, else proxy while the system proxy is set, else off.
Mode CurrentMode(const ModeState& s);
// "off", "proxy", "global"; and back (nullopt for any other word).
std::string ModeName(Mode m);
std::optional<Mode> ParseMode(std::string_view word);

struct ModeChangePlan {
  bool sysProxyToggle = false;
  bool toggleVpn = false;
};

// The calls that bring the client from `s` to `want`; nullopt when nothing is
// to be done (the mode is current, or the VPN is between states and takes no
// toggle until it settles).
std::optional<ModeChangePlan> PlanModeChange(const ModeState& s, Mode want);

}  // namespace netmodes
