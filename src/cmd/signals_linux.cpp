#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <mutex>

#include "cmd/signals.h"
#include "core/exit_queue.h"
#include "utils/runtime/runtime.h"

namespace cmd {

namespace asio = boost::asio;

void WatchSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: it stays registered so that later signals are
    // swallowed instead of ending the process.
    auto* signals = new asio::signal_set(runtime::Context(), SIGINT, SIGTERM);
    runtime::Spawn([](asio::signal_set* s) -> asio::awaitable<void> {
      auto [ec, sig] = co_await s->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await core::ExitQueue().Put(0);
    }(signals));
  });
}

// Nothing waits for it here: a signal's handling never holds the process.
void StopFinished() {}

}  // namespace cmd
