// System events: address changes on any interface, announced process-wide.
#pragma once

#include <chrono>
#include <functional>

#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"

namespace eventbus {

// Publishes true each time the IPv4 address table of some interface changes.
// Created with the process and never closed.
events::EventEmitter<bool>& NetworkChanged();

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
// Blocks, publishing on NetworkChanged, until listening fails (per OS).
errors::Error listenNetworkChange();
// Blocks, publishing on Resumed, until listening fails (per OS). now: the
// clock of the wake-up rate limit (the steady clock when empty).
errors::Error listenResume(std::function<std::chrono::steady_clock::time_point()> now = nullptr);
}  // namespace detail

}  // namespace eventbus
