// User messages: short notices for the user (for example a failed browser
// sign-in), announced on one process-wide emitter. The dashboard's state
// stream delivers each to the page.
#pragma once

#include <string>

#include "utils/events/event_emitter.h"

namespace core {

struct UserMessage {
  std::string type;     // an info-bar severity such as "critical"
  std::string message;  // Chinese text for the user
};

// The process-wide user-message emitter; never destroyed.
events::EventEmitter<UserMessage>& UserMessages();

}  // namespace core
