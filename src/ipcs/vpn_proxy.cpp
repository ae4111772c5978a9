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
      [weak](vpn::State) {
        if (auto self = weak.lock()) self->refresh();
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

bool Vpn::remember(uint64_t ticket, vpn::State s) {
  // Answers may come back out of order: only a later question's answer
  // replaces an earlier one.
  uint64_t seen = lastTicket_.load();
  while (seen < ticket) {
    if (lastTicket_.compare_exchange_weak(seen, ticket)) return last_.exchange(s) != s;
  }
  return false;
}

vpn::State Vpn::State() const {
  if (runtime::InPool()) return static_cast<vpn::State>(last_.load());
  auto child = parent_->Child();
  if (!child.ok()) return vpn::StateOff;
  auto r = runtime::BlockOn((*child)->VpnState(Empty()));
  return r.ok() ? static_cast<vpn::State>(r->vpnstate()) : vpn::StateOff;
}

void Vpn::refresh() {
  uint64_t ticket = nextTicket_++;
  auto child = parent_->Child();
  if (!child.ok()) {
    if (remember(ticket, vpn::StateOff)) parent_->VpnStateUpdatedEvent.Publish(vpn::StateOff);
    return;
  }
  std::weak_ptr<Vpn> weak = weak_from_this();
  runtime::Spawn([](std::weak_ptr<Vpn> weak, ChildClient c, uint64_t ticket) -> asio::awaitable<void> {
    auto r = co_await c->VpnState(Empty());
    auto self = weak.lock();
    if (!self) co_return;
    vpn::State s = r.ok() ? static_cast<vpn::State>(r->vpnstate()) : vpn::StateOff;
    // Readers on the pool may have read the old value when the report came:
    // a change of the remembered state is announced once more.
    if (self->remember(ticket, s)) self->parent_->VpnStateUpdatedEvent.Publish(s);
  }(weak, *child, ticket));
}

}  // namespace ipcs
