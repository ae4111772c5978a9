/*
 * Reads the live VPN and proxy into a ModeState, has the planner choose the toggles and runs them
 * as coroutines. VPN calls block, so each runs on a thread of its own and its result comes back
 * through a queue the coroutine awaits. The state is read afresh for every request and no mode is
 * stored.
 */
#include "netmodes/mode_switch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <utility>

#include "logging/log.h"
#include "rpc/status.h"
#include "utils/events/queue.h"

namespace netmodes {

namespace asio = boost::asio;

namespace {

// Start and Stop of the VPN block (up to the child's launch and its
// elevation prompt), longer than a pool thread may be held.
asio::awaitable<errors::Error> offPool(std::function<errors::Error()> fn) {
  // Room for the one result, so the thread can deliver it before the coroutine starts to receive.
  auto done = events::MakeQueue<errors::Error>(1);
  // Detached, so nothing joins it: it must own what it uses, hence the captures by value.
  std::thread([fn = std::move(fn), done] {
    errors::Error err = fn();
    done->try_send(boost::system::error_code{}, std::move(err));
  }).detach();
  auto [ec, err] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::Error::New("vpn toggle abandoned");
  co_return err;
}

}  // namespace

ModeSwitch::ModeSwitch(std::shared_ptr<proxies::SysProxyMgr> sysProxy,
                       std::function<std::shared_ptr<vpn::IVpn>()> vpn, std::function<int()> port)
    : sysProxy_(std::move(sysProxy)), vpn_(std::move(vpn)), port_(std::move(port)) {}

ModeState ModeSwitch::State() const {
  ModeState s;
  // Fetched once, so the null check and the state read concern the same VPN.
  auto vpn = currentVpn();
  auto v = vpn ? vpn->State() : vpn::StateOff;
  s.vpn = v == vpn::StateOn ? Vpn::On : v == vpn::StateBusy ? Vpn::Busy : Vpn::Off;
  s.sysProxy = sysProxy_->GetState() != 0;
  return s;
}

asio::awaitable<errors::Error> ModeSwitch::ToggleSysProxy() { co_return co_await sysProxy_->Toggle(port_()); }

asio::awaitable<errors::Error> ModeSwitch::ToggleVpn() {
  // The lambdas below copy this pointer, which keeps the VPN alive until the detached thread is
  // done.
  auto vpn = currentVpn();
  if (!vpn) co_return rpc::StatusError(rpc::Code::Unavailable, "vpn is not available");
  switch (vpn->State()) {
    case vpn::StateOff: {
      logging::Info().Msg("vpn start");
      // Named first: GCC 12 mishandles temporaries made inside co_await.
      std::function<errors::Error()> start = [vpn] { return vpn->Start(); };
      co_return co_await offPool(std::move(start));
    }
    case vpn::StateOn: {
      logging::Info().Msg("vpn stop");
      std::function<errors::Error()> stop = [vpn] { return vpn->Stop(); };
      co_return co_await offPool(std::move(stop));
    }
    default:
      co_return rpc::StatusError(rpc::Code::FailedPrecondition, kVpnBusyMessage);
  }
}

asio::awaitable<errors::Error> ModeSwitch::SwitchTo(Mode want) {
  auto now = State();
  auto plan = PlanModeChange(now, want);
  if (!plan) {
    // The planner's nullopt has two meanings, told apart by the same snapshot it was given. A busy
    // VPN is an error even when the wanted mode matches the current one.
    if (now.vpn == Vpn::Busy) co_return rpc::StatusError(rpc::Code::FailedPrecondition, kVpnBusyMessage);
    co_return errors::Error();
  }
  if (plan->toggleVpn) {
    if (auto err = co_await ToggleVpn()) co_return err;
  }
  if (plan->sysProxyToggle) {
    if (auto err = co_await ToggleSysProxy()) co_return err;
  }
  co_return errors::Error();
}

}  // namespace netmodes
