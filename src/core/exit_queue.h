// ExitQueue: the one way a run mode is told to end.
//
// A process-wide unbuffered queue of exit requests. A sender waits until a
// mode body takes its value, and each mode body takes exactly one, so any
// later sender stays blocked for the rest of the (ending) process. Every
// sender in the program puts 0.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "utils/errors/errors.h"
#include "utils/events/queue.h"

namespace core {

class ExitChannel {
 public:
  ExitChannel();
  ExitChannel(const ExitChannel&) = delete;
  ExitChannel& operator=(const ExitChannel&) = delete;

  // Waits for one request. Take() blocks the calling thread and must not be
  // called on a pool thread (the main thread and OS-blocking threads only).
  int Take();
  boost::asio::awaitable<int> TakeAsync();

  // Hands a request to a taker, waiting until one takes it. PutBlocking() is
  // for threads outside the pool (signal, tray or IPC threads); tasks on the
  // pool co_await Put() so that a sender never holds a pool thread.
  boost::asio::awaitable<void> Put(int code);
  void PutBlocking(int code);

  const events::Queue<int>& Queue() const { return queue_; }

 private:
  events::Queue<int> queue_;
};

// The process-wide queue, created on first use and never destroyed (senders
// may still wait on it while the process exits).
ExitChannel& ExitQueue();

// The payload of an error that asks for a process exit status.
struct ExitCodeError {
  int64_t Code = 0;
};

// An error whose text is "exit code: N" and which carries ExitCodeError{N}.
errors::Error NewExitCodeError(int64_t code);

}  // namespace core
