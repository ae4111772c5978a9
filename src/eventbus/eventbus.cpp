#include "eventbus/eventbus.h"

#include <thread>

#include "logging/log.h"

namespace eventbus {

events::EventEmitter<bool>& NetworkChanged() {
  static auto* e = new events::EventEmitter<bool>();
  return *e;
}

void ListenSystemEvents() {
  // A thread of its own: the wait blocks in the operating system for the
  // life of the process.
  std::thread([] {
    auto err = detail::listenNetworkChange();
    logging::Error().Err(err).Msg("failed to listen system event");
  }).detach();
}

}  // namespace eventbus
