// IVpn: the VPN as the rest of the program sees it. The in-process TUN and
// the elevated child's pipe proxy both implement it, so the dashboard and the
// service core never know which one runs.
#pragma once

#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"

namespace vpn {

// Numbered as the dashboard's VpnState, so values cross the pipe unchanged.
enum State : int {
  StateOff = 0,
  StateOn = 1,
  StateBusy = 2,  // a start, a stop or a network-change update holds the VPN lock
};

class IVpn {
 public:
  virtual ~IVpn() = default;
  // Success also when already on.
  virtual errors::Error Start() = 0;
  // Read without the VPN lock. Qualified: inside implementations the member
  // hides the type's name.
  virtual vpn::State State() const = 0;
  // Every publication is only a sign that the state may have changed:
  // subscribers read State() afresh.
  virtual events::EventEmitter<vpn::State>& StateUpdated() = 0;
  // Success also when already off.
  virtual errors::Error Stop() = 0;
};

}  // namespace vpn
