/*
 * Makes the random ids given to listeners subscribed without one.
 */
#include "utils/events/event_emitter.h"

#include "utils/uuids/uuids.h"

namespace events {

std::string NewSubscriptionId() { return uuids::NewV4().String(); }

}  // namespace events
