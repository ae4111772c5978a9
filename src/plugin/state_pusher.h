// StatePusher: sends status pushes to the host from a thread of its own.
//
// A write to the host blocks while the host is not reading its input. The
// status changes come from pool tasks that must never wait for that, so they
// only queue the status here; the pusher's thread does the sending, in the
// order the changes were made.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "plugin/bodies.h"
#include "plugin/client/client.h"

namespace plugin {

class StatePusher {
 public:
  // At most this many pushes wait; past it the oldest waiting one is dropped
  // (each push carries the whole status, so the host still learns the latest).
  static constexpr size_t kMaxQueued = 256;

  explicit StatePusher(std::shared_ptr<client::Client> c);
  // Lets the thread finish the push it is in and drops the rest.
  ~StatePusher();
  StatePusher(const StatePusher&) = delete;
  StatePusher& operator=(const StatePusher&) = delete;

  // Never blocks on the host.
  void Push(Status status);
  // Waits until every push queued so far has been handed to the client, or
  // the timeout passes; true when the queue ran empty.
  bool Drain(std::chrono::milliseconds timeout);
  size_t Dropped() const;

 private:
  // Shared with the thread, which may outlive the pusher while a send hangs.
  struct Shared {
    std::shared_ptr<client::Client> client;
    std::mutex mu;
    std::condition_variable cv;       // work arrived or stopping
    std::condition_variable drained;  // the queue ran empty
    std::deque<Status> queue;
    bool sending = false;
    bool stopping = false;
    size_t dropped = 0;
  };
  static void run(std::shared_ptr<Shared> sh);

  std::shared_ptr<Shared> sh_;
};

}  // namespace plugin
