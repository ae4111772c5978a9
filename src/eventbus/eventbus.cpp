#include "eventbus/eventbus.h"

#include <thread>

#include "logging/log.h"

namespace eventbus {

events::EventEmitter<bool>& NetworkChanged() {
  static auto* e = new events::EventEmitter<bool>();
  return *e;
}

events::EventEmitter<bool>& Resumed() {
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

void ListenWakeUps() {
  // Wake-ups are a help, not a duty: a machine without them (a container,
  // no system bus) runs as before.
  std::thread([] {
    auto err = detail::listenResume();
    logging::Info().Err(err).Msg("no wake-up events");
  }).detach();
}

}  // namespace eventbus
