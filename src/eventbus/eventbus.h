// System events: address changes on any interface, announced process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"

namespace eventbus {

// Publishes true each time the IPv4 address table of some interface changes,
// except for the interfaces named to IgnoreInterface. Created with the
// process and never closed.
events::EventEmitter<bool>& NetworkChanged();

// Address changes of this interface are not announced from now on (Linux).
// The VPN names its own device: the address it gives that device at every
// start is no change of the network the client's connections ride, and
// announcing it would restart them all.
void IgnoreInterface(std::string name);

// Publishes true each time the machine wakes from sleep (Linux: logind's
// PrepareForSleep(false), broadcast by the current owner of logind's name, at
// most once per 5 s; Windows: the resume power broadcast). Created with the
// process and never closed.
events::EventEmitter<bool>& Resumed();

// Starts one listener on a thread of its own and returns at once. When the
// listener fails it logs "failed to listen system event" and ends; no more
// events come from it.
void ListenSystemEvents();

// Starts the wake-up listener on a thread of its own and returns at once.
// Without a system bus there are no wake-up events, which is logged once.
void ListenWakeUps();

namespace detail {
// Whether an interface is one of those named to IgnoreInterface: by its
// name, or by an alias label of it ("name:1").
bool Ignored(const std::string& name);

// Linux: the interface an RTM_NEWADDR or RTM_DELADDR message is about (its
// index, and the label the kernel names it by, "" without one); nullopt for
// any other message or one cut short. `msg` starts at the nlmsghdr and
// holds that one message.
struct AddressEvent {
  uint32_t index = 0;
  std::string label;
};
std::optional<AddressEvent> ParseAddressEvent(std::span<const uint8_t> msg);

// Blocks, publishing on NetworkChanged, until listening fails (per OS).
errors::Error listenNetworkChange();
// Blocks, publishing on Resumed, until listening fails (per OS). now: the
// clock of the wake-up rate limit (the steady clock when empty).
errors::Error listenResume(std::function<std::chrono::steady_clock::time_point()> now = nullptr);
}  // namespace detail

}  // namespace eventbus
