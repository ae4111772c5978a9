#include "utils/events/wakeup.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace events {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// 0: the wake-up came first, 1: the timer did; -1: the Wait ended with an
// error. Takes no shared_ptr: GCC 12 mishandles class temporaries made inside
// a co_await expression.
asio::awaitable<int> race(Wakeup* wake, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (wake->Wait() || t.async_wait(kTuple));
  if (r.index() == 1) co_return 1;
  co_return std::get<0>(r) ? -1 : 0;
}

// The steps a loop takes, one after the other on one thread, with nothing
// else run in between: each step finds the wake-up as the previous one left
// it, whatever a multi-threaded pool would have interleaved.
TEST(Wakeup, KeepsEveryNotificationWhateverTheWaitsLose) {
  asio::io_context io;
  auto wake = Wakeup::New();
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(round);
          // A Wait loses a race against an expired timer: it is cancelled.
          EXPECT_EQ(co_await race(wake.get(), 0ms), 1);
          // A change while the loop is busy with what the timer asked for.
          wake->Notify();
          EXPECT_EQ(co_await wake->Wait(), boost::system::error_code());
          // The loop reads the state: a change after this must wake it again.
          wake->Clear();
          wake->Notify();
          EXPECT_EQ(co_await race(wake.get(), 10s), 0) << "a notification after Clear was lost";
          // Several notifications fold into one flag, which stays until cleared.
          wake->Notify();
          EXPECT_EQ(co_await race(wake.get(), 0ms), 0);
          wake->Clear();
          EXPECT_EQ(co_await race(wake.get(), 0ms), 1);
        }
        // A Wait that wins its race together with the timer leaves the flag
        // for the next one.
        wake->Notify();
        asio::steady_timer t(io, 0ms);
        co_await t.async_wait(kTuple);
        EXPECT_EQ(co_await race(wake.get(), 0ms), 0);
        EXPECT_EQ(co_await race(wake.get(), 0ms), 0);
        wake->Close();
        EXPECT_EQ(co_await race(wake.get(), 10s), -1);
        wake->Notify();  // dropped once closed
        EXPECT_EQ(co_await race(wake.get(), 10s), -1);
        finished = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(finished);
}

// Notifications from other threads while a loop waits, clears and waits
// again: the last one always reaches the loop.
TEST(Wakeup, TheLastNotificationFromAnotherThreadAlwaysWakes) {
  asio::io_context io;
  auto wake = Wakeup::New();
  std::atomic<int> published{0};
  int seen = 0;
  constexpr int kRounds = 2000;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (seen < kRounds) {
          EXPECT_EQ(co_await race(wake.get(), 30s), 0) << "stuck with " << published.load() << " published, " << seen
                                                 << " seen";
          wake->Clear();
          seen = published.load();
        }
      },
      asio::detached);
  std::thread notifier([&] {
    for (int i = 1; i <= kRounds; ++i) {
      published.store(i);
      wake->Notify();
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  io.run();
  notifier.join();
  EXPECT_EQ(seen, kRounds);
}

// A Wait parked when the loop ends, cancelled and then closed, or closed
// while parked, lets go of the Wakeup (LeakSanitizer checks the rest).
TEST(Wakeup, IsFreedWhenItsLoopEndsWithAWaitParked) {
  for (bool cancelFirst : {true, false}) {
    SCOPED_TRACE(cancelFirst);
    asio::io_context io;
    auto wake = Wakeup::New();
    std::weak_ptr<Wakeup> weak = wake;
    asio::steady_timer end(io, cancelFirst ? 0ms : 1h);
    asio::co_spawn(
        io,
        [](std::shared_ptr<Wakeup> wake, asio::steady_timer& end) -> asio::awaitable<void> {
          // As the dashboard's loop: the call's end wins, the Wait is cancelled.
          auto r = co_await (wake->Wait() || end.async_wait(kTuple));
          (void)r;
        }(wake, end),
        asio::detached);
    if (cancelFirst) {
      io.run();
      wake->Close();
    } else {
      io.poll();      // runs the loop up to its parked Wait
      wake->Close();  // ends it with an error, which wins the race
      io.run();
    }
    wake.reset();
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace events
