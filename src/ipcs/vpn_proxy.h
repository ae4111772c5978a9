// Vpn: the parent's IVpn. It drives the elevated child's VPN over the pipe
// and launches the child on the first start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ipcs/ipc_parent.h"
#include "vpn/ivpn.h"

namespace ipcs {

class Vpn final : public vpn::IVpn, public std::enable_shared_from_this<Vpn> {
  struct Tag {};

 public:
  Vpn(Tag, std::shared_ptr<IpcParent> parent) : parent_(std::move(parent)) {}
  friend std::shared_ptr<Vpn> NewVpn(std::shared_ptr<IpcParent> parent);

  // May launch the child and wait for it (the connect timeout at most).
  errors::Error Start() override;
  // Never launches a child: without one the error is "child not connected".
  errors::Error Stop() override;
  // Asks the child. On a pool thread, which must not wait for the pipe, it
  // answers the state last learned from the child instead; that is kept
  // fresh by re-reading it after every state report, and each change of it
  // is published again so that such readers read once more.
  vpn::State State() const override;
  events::EventEmitter<vpn::State>& StateUpdated() override { return parent_->VpnStateUpdatedEvent; }

 private:
  // True when the remembered state changed.
  bool remember(uint64_t ticket, vpn::State s);
  void refresh();

  std::shared_ptr<IpcParent> parent_;
  std::atomic<uint64_t> nextTicket_{1};
  std::atomic<uint64_t> lastTicket_{0};
  std::atomic<int> last_{vpn::StateOff};
};

std::shared_ptr<Vpn> NewVpn(std::shared_ptr<IpcParent> parent);

}  // namespace ipcs
