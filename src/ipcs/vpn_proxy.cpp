#include "ipcs/vpn_proxy.h"

#include "utils/runtime/runtime.h"

namespace ipcs {

namespace asio = boost::asio;
using errors::Error;
using google::protobuf::Empty;

// The id of the proxy's own subscription on the parent's state event.
static constexpr const char* kProxySubscriptionId = "ipc-vpn";

std::shared_ptr<Vpn> NewVpn(std::shared_ptr<IpcParent> parent) {
  auto v = std::make_shared<Vpn>(Vpn::Tag{}, std::move(parent));
  std::weak_ptr<Vpn> weak = v;
  v->parent_->VpnStateUpdatedEvent.SubscribeCallbackWithId(
      [weak](vpn::State s) {
        if (auto self = weak.lock()) self->refresh(s);
      },
      kProxySubscriptionId);
  return v;
}

Error Vpn::Start() {
  auto child = parent_->ChildEnsureConnected();
  if (!child.ok()) {
    parent_->VpnStateUpdatedEvent.Publish(vpn::StateOff);
    return child.error();
  }
  auto r = runtime::BlockOn((*child)->VpnStart(Empty()));
  if (!r.ok()) {
    parent_->VpnStateUpdatedEvent.Publish(vpn::StateOff);
    return r.error();
  }
  return {};
}

Error Vpn::Stop() {
  auto child = parent_->Child();
  if (!child.ok()) {
    parent_->VpnStateUpdatedEvent.Publish(vpn::StateOn);
    return child.error();
  }
  auto r = runtime::BlockOn((*child)->VpnStop(Empty()));
  if (!r.ok()) {
    parent_->VpnStateUpdatedEvent.Publish(vpn::StateOn);
    return r.error();
  }
  return {};
}

void Vpn::remember(uint64_t ticket, vpn::State s) const {
  // Answers may come back out of order: only a later question's answer
  // replaces an earlier one.
  uint64_t seen = lastTicket_.load();
  while (seen < ticket) {
    if (lastTicket_.compare_exchange_weak(seen, ticket)) {
      last_ = s;
      return;
    }
  }
}

vpn::State Vpn::State() const {
  if (runtime::InPool()) return static_cast<vpn::State>(last_.load());
  uint64_t ticket = nextTicket_++;
  vpn::State s = vpn::StateOff;
  if (auto child = parent_->Child(); child.ok()) {
    auto r = runtime::BlockOn((*child)->VpnState(Empty()));
    if (r.ok()) s = static_cast<vpn::State>(r->vpnstate());
  }
  remember(ticket, s);
  return s;
}

void Vpn::refresh(vpn::State published) {
  uint64_t ticket = nextTicket_++;
  auto child = parent_->Child();
  if (!child.ok()) {
    remember(ticket, vpn::StateOff);
    return;
  }
  std::weak_ptr<Vpn> weak = weak_from_this();
  runtime::Spawn([](std::weak_ptr<Vpn> weak, ChildClient c, uint64_t ticket,
                    vpn::State published) -> asio::awaitable<void> {
    auto r = co_await c->VpnState(Empty());
    auto self = weak.lock();
    if (!self) co_return;
    vpn::State s = r.ok() ? static_cast<vpn::State>(r->vpnstate()) : vpn::StateOff;
    self->remember(ticket, s);
    // Reports cross the pipe in any order: when the last one told was not
    // the state the child is in, tell the truth once more.
    if (s != published) self->parent_->VpnStateUpdatedEvent.Publish(s);
  }(weak, *child, ticket, published));
}

}  // namespace ipcs
