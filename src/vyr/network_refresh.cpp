/*
 * Turns network changes and wake-ups into coalesced runs of the refresh actions. Start subscribes
 * Trigger to both emitters; Trigger lets the first event of a burst through by way of pending_,
 * waits for settle_ on a spawned coroutine and then calls run. Stop removes the subscriptions, and
 * a round still waiting then ends without running the actions.
 */
#include "vyr/network_refresh.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "logging/log.h"
#include "utils/runtime/runtime.h"

namespace vyr {

namespace asio = boost::asio;

NetworkRefresh::NetworkRefresh(RefreshActions actions, Settle settle)
    : actions_(std::move(actions)), settle_(std::move(settle)) {}

std::shared_ptr<NetworkRefresh> NetworkRefresh::Start(RefreshActions actions,
                                                      events::EventEmitter<bool>& networkChanged,
                                                      events::EventEmitter<bool>& resumed,
                                                      std::chrono::milliseconds settle) {
  Settle wait = [settle]() -> asio::awaitable<void> {
    asio::steady_timer t(runtime::Executor(), settle);
    // as_tuple hands back a timer error as a value instead of throwing, so the round goes on and
    // pending_ is cleared.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  return Start(std::move(actions), networkChanged, resumed, std::move(wait));
}

std::shared_ptr<NetworkRefresh> NetworkRefresh::Start(RefreshActions actions,
                                                      events::EventEmitter<bool>& networkChanged,
                                                      events::EventEmitter<bool>& resumed, Settle settle) {
  std::shared_ptr<NetworkRefresh> r(new NetworkRefresh(std::move(actions), std::move(settle)));
  std::weak_ptr<NetworkRefresh> weak = r;
  auto changed = networkChanged.SubscribeCallbackWithId(
      [weak](bool) {
        if (auto self = weak.lock()) self->Trigger("network changed");
      },
      events::NewSubscriptionId());
  auto woke = resumed.SubscribeCallbackWithId(
      [weak](bool) {
        if (auto self = weak.lock()) self->Trigger("resumed");
      },
      events::NewSubscriptionId());
  std::lock_guard lock(r->mu_);
  r->unsubscribe_.push_back([changed] { changed.Unsubscribe(); });
  r->unsubscribe_.push_back([woke] { woke.Unsubscribe(); });
  return r;
}

void NetworkRefresh::Stop() {
  stopped_.store(true);
  std::vector<std::function<void()>> undo;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but called after it, so no unsubscribe runs with mu_ held; a second
    // Stop finds an empty list.
    undo.swap(unsubscribe_);
  }
  for (auto& fn : undo) fn();
}

void NetworkRefresh::Trigger(std::string reason) {
  // exchange returns the old value: of eight events during one wait, the first reads false and
  // goes on, the other seven read true and return.
  if (stopped_.load() || pending_.exchange(true)) return;
  auto wait = [](std::shared_ptr<NetworkRefresh> self, std::string reason) -> asio::awaitable<void> {
    co_await self->settle_();
    // Events from here on start another round: they may be news the
    // actions below would miss.
    self->pending_.store(false);
    if (!self->stopped_.load()) self->run(reason);
  };
  // The lambda captures nothing: its arguments live in the coroutine frame, and the shared pointer
  // among them keeps this object alive through the wait.
  runtime::Spawn(wait(shared_from_this(), std::move(reason)));
}

void NetworkRefresh::run(const std::string& reason) {
  logging::Info().Str("reason", reason).Msg("refreshing network state");
  // The controller connection first, so that the new stream takes it.
  if (actions_.reconnectController) actions_.reconnectController();
  if (actions_.refreshRoutes) actions_.refreshRoutes();
  if (actions_.dropUdpFlows) actions_.dropUdpFlows();
  if (actions_.rereadDns) {
    // The function is copied because the detached thread may outlive this object.
    std::thread([fn = actions_.rereadDns] { fn(); }).detach();
  }
  runs_.fetch_add(1);
}

}  // namespace vyr
