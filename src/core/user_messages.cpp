#include "core/user_messages.h"

namespace core {

events::EventEmitter<UserMessage>& UserMessages() {
  static auto* e = new events::EventEmitter<UserMessage>();
  return *e;
}

}  // namespace core
