// Wakeup: a wake-up call for one waiting loop. Notify may come from any
// thread at any time; a notification made while the loop is busy elsewhere
// is kept (several fold into a few) and ends the loop's next Wait at once.
//
//   auto wake = events::Wakeup::New();
//   source.Subscribe([wake] { wake->Notify(); });
//   for (;;) {
//     auto r = co_await (wake->Wait() || timer.async_wait(kTuple));
//     ...
//   }
//
// Wait may lose a `||` race without losing a notification: it is a receive
// on a buffered channel, and a notification delivered to a receive that was
// then cancelled is the only one that can go, so a loop that must not miss
// one keeps a flag of its own beside it (see the dashboard's state stream).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>

#include "utils/events/queue.h"

namespace events {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  // `room`: notifications kept while nobody waits (at least 1).
  static std::shared_ptr<Wakeup> New(size_t room = 1);

  void Notify();
  // Completes with no error on a notification, with an error once closed.
  boost::asio::awaitable<boost::system::error_code> Wait();
  // Ends every Wait; later notifications are dropped. The owner closes it
  // when done: a notification still waiting to be taken holds the Wakeup
  // until then.
  void Close();

 private:
  explicit Wakeup(size_t room);

  Queue<bool> ch_;
  std::atomic<bool> sending_{false};
};

}  // namespace events
