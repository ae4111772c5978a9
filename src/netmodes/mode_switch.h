// ModeSwitch: the one owner of the calls that change the client's network
// mode, the system-proxy switch and the VPN's start and stop. The dashboard's
// SysProxyToggle and ToggleVpn and the administrator's start mode all go
// through it, so a mode reached either way is the same mode.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "netmodes/mode_plan.h"
#include "proxies/sys_proxy.h"
#include "utils/errors/errors.h"
#include "vpn/ivpn.h"

namespace netmodes {

// The page's text for a VPN that is between states.
inline constexpr char kVpnBusyMessage[] = "VPN切换中，请稍后再试";

class ModeSwitch {
 public:
  // vpn: the core's VPN, read per call (the core may have none); port: the
  // local port the system proxy points at, read per call.
  ModeSwitch(std::shared_ptr<proxies::SysProxyMgr> sysProxy, std::function<std::shared_ptr<vpn::IVpn>()> vpn,
             std::function<int()> port);
  ModeSwitch(const ModeSwitch&) = delete;
  ModeSwitch& operator=(const ModeSwitch&) = delete;

  // Flips the system proxy (SysProxyMgr::Toggle).
  boost::asio::awaitable<errors::Error> ToggleSysProxy();
  // Starts a VPN that is off and stops one that is on, on a thread of its own
  // (a start may wait for the elevation prompt). Fails with Unavailable when
  // there is no VPN and with FailedPrecondition and kVpnBusyMessage while it
  // is between states.
  boost::asio::awaitable<errors::Error> ToggleVpn();
  // Brings the client to `want` with the calls the page would make, one at a
  // time and the VPN first: a VPN that cannot start leaves the system proxy
  // as it was, so a failed switch keeps the mode the client was in.
  boost::asio::awaitable<errors::Error> SwitchTo(Mode want);

  ModeState State() const;
  const std::shared_ptr<proxies::SysProxyMgr>& SysProxy() const { return sysProxy_; }

 private:
  std::shared_ptr<vpn::IVpn> currentVpn() const { return vpn_ ? vpn_() : nullptr; }

  std::shared_ptr<proxies::SysProxyMgr> sysProxy_;
  std::function<std::shared_ptr<vpn::IVpn>()> vpn_;
  std::function<int()> port_;
};

}  // namespace netmodes
