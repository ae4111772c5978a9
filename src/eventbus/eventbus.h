// System events: address changes on any interface, announced process-wide.
#pragma once

#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"

namespace eventbus {

// Publishes true each time the IPv4 address table of some interface changes.
// Created with the process and never closed.
events::EventEmitter<bool>& NetworkChanged();

// Publishes true each time the machine wakes from sleep (Linux: logind's
// PrepareForSleep(false); Windows: the resume power broadcast). Created with
// the process and never closed.
events::EventEmitter<bool>& Resumed();

// Starts the address-change listener and the wake-up listener, each on a
// thread of its own, and returns at once. When the address-change listener
// fails it logs "failed to listen system event" and ends; no more events
// come from it. Without a system bus (or a session to watch) there are no
// wake-up events, which is logged once.
void ListenSystemEvents();

namespace detail {
// Blocks, publishing on NetworkChanged, until listening fails (per OS).
errors::Error listenNetworkChange();
// Blocks, publishing on Resumed, until listening fails (per OS).
errors::Error listenResume();
}  // namespace detail

}  // namespace eventbus
