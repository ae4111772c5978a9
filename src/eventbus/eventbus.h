// System events: address changes on any interface, announced process-wide.
#pragma once

#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"

namespace eventbus {

// Publishes true each time the IPv4 address table of some interface changes.
// Created with the process and never closed.
events::EventEmitter<bool>& NetworkChanged();

// Starts one listener on a thread of its own and returns at once. When the
// listener fails it logs "failed to listen system event" and ends; no more
// events come from it.
void ListenSystemEvents();

namespace detail {
// Blocks, publishing on NetworkChanged, until listening fails (per OS).
errors::Error listenNetworkChange();
}  // namespace detail

}  // namespace eventbus
