#include "eventbus/eventbus.h"

#include <mutex>
#include <set>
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

namespace {

std::mutex ignoredMu;
std::set<std::string>& ignoredNames() {
  static auto* names = new std::set<std::string>();
  return *names;
}

}  // namespace

void IgnoreInterface(std::string name) {
  std::lock_guard lock(ignoredMu);
  ignoredNames().insert(std::move(name));
}

bool detail::Ignored(const std::string& name) {
  std::string base = name.substr(0, name.find(':'));
  std::lock_guard lock(ignoredMu);
  return !base.empty() && ignoredNames().count(base) > 0;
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
