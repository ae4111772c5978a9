// The click-waiting task shared by the platform trays.
#pragma once

#include <cstdint>
#include <memory>

#include "tray/tray.h"

namespace tray::detail {

// Hands menu clicks from the tray loop to a thread of their own that runs
// the item's action. The thread is never stopped: it may be blocked for good
// in an action (the exit request is taken only once), and the process ends
// soon after the tray quits.
class Clicks {
 public:
  Clicks(int port, Actions actions);
  // Never blocks. Ids other than the two items are ignored, and so is a click
  // on an item that already has one waiting (one running does not count).
  void Clicked(int32_t item);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tray::detail
