/*
 * Exercises an emitter that passes published values to callbacks and queues. Callback results
 * arrive on other threads, so they are counted in atomics and awaited through waitFor, while a
 * queue's content and a hook's sum are checked directly after Publish. Each test builds its own
 * emitter, so no listener carries over to the next.
 */
#include "utils/events/event_emitter.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls up to 200 times with 5 ms between tries, so a false condition costs about a second or
// more. The last call catches a change made during the final sleep.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(EventEmitter, CallbacksRunOnThePoolAndPublishDoesNotWait) {
  events::EventEmitter<int> e;
  EXPECT_FALSE(e.HasListeners());
  e.Publish(1);  // nobody listens: nothing happens

  std::promise<void> release;
  // Shared, so that the listener's calls for 2 and for 3 can both wait on the one release.
  auto released = release.get_future().share();
  std::atomic<int> sum{0};
  e.SubscribeCallback([&, released](int v) {
    released.wait();  // a slow listener must not hold up Publish
    sum += v;
  });
  // The release comes only after both calls, so a Publish that ran the listener itself would hang
  // here.
  auto before = std::chrono::steady_clock::now();
  e.Publish(2);
  e.Publish(3);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  release.set_value();
  EXPECT_TRUE(waitFor([&] { return sum == 5; }));
}

TEST(EventEmitter, SameIdReplacesAndRandomIdsDiffer) {
  events::EventEmitter<int> e;
  std::atomic<int> first{0}, second{0};
  auto s1 = e.SubscribeCallbackWithId([&](int) { first++; }, "core");
  auto s2 = e.SubscribeCallbackWithId([&](int) { second++; }, "core");
  e.Publish(1);
  EXPECT_TRUE(waitFor([&] { return second == 1; }));
  EXPECT_EQ(first, 0);

  auto fn = [](int) {};
  auto a = e.SubscribeCallback(fn);
  auto b = e.SubscribeCallback(fn);
  EXPECT_NE(a.Id, b.Id);
  EXPECT_EQ(a.Id.size(), 36u);
  s1.Unsubscribe();  // removes the listener under "core", which is s2's
  a.Unsubscribe();
  b.Unsubscribe();
  EXPECT_FALSE(e.HasListeners());
}

TEST(EventEmitter, QueuesAreOfferedWithoutWaiting) {
  events::EventEmitter<int> e;
  auto unbuffered = events::MakeQueue<int>(0);
  auto roomy = events::MakeQueue<int>(2);
  e.SubscribeChannel(unbuffered);
  e.SubscribeChannel(roomy);
  e.Publish(7);  // no reader waits on the unbuffered queue: it misses the value
  int got = 0;
  // try_receive runs its handler before it returns, so got can be read straight away.
  EXPECT_TRUE(roomy->try_receive([&](boost::system::error_code, int v) { got = v; }));
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(unbuffered->try_receive([](boost::system::error_code, int) {}));

  // With a reader waiting, the unbuffered queue takes the value.
  std::promise<int> received;
  unbuffered->async_receive([&](boost::system::error_code, int v) { received.set_value(v); });
  std::this_thread::sleep_for(20ms);
  e.Publish(9);
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), 9);
}

TEST(EventEmitter, HookReplacesPublishButNotReceive) {
  events::EventEmitter<int> e;
  std::atomic<int> hooked{0}, delivered{0};
  e.SubscribeCallback([&](int) { delivered++; });
  e.Hook([&](int v) { hooked += v; });
  e.Publish(4);
  EXPECT_EQ(hooked, 4);
  e.Receive(1);
  EXPECT_TRUE(waitFor([&] { return delivered == 1; }));
  // Leaves time for a wrong second delivery to show up: 4 went to the hook alone, so the count
  // must stay at 1.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(delivered, 1);
  e.Clear();
  EXPECT_FALSE(e.HasListeners());
}

TEST(EventEmitter, CallbackMayUnsubscribeItself) {
  events::EventEmitter<int> e;
  std::atomic<int> calls{0};
  events::EventSubscription<int> sub;
  sub = e.SubscribeCallbackWithId(
      [&](int) {
        calls++;
        e.Unsubscribe("self");
      },
      "self");
  e.Publish(1);
  // The callback counts before it unsubscribes, so once the listener is gone calls already holds
  // 1.
  EXPECT_TRUE(waitFor([&] { return !e.HasListeners(); }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
