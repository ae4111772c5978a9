/*
 * Starts two calls with the same key on the shared pool and expects one run whose value reaches
 * both. A further call after they finish must run anew and carry its own error.
 */
#include "utils/singleflights/singleflights.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include "utils/runtime/runtime.h"

namespace {

namespace asio = boost::asio;

TEST(SingleFlight, OverlappingCallsShareOneRun) {
  singleflights::Group<int> group;
  std::atomic<int> runs{0};
  auto fn = [&]() -> asio::awaitable<errors::Result<int>> {
    runs++;
    // Keeps the first run open for 100 ms, so that the second call arrives while it is still
    // going.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    co_return 42;
  };
  auto call = [&]() { return asio::co_spawn(runtime::Executor(), group.Do("k", fn), asio::use_future); };
  auto a = call();
  auto b = call();
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ra.value, 42);
  EXPECT_EQ(rb.value, 42);
  EXPECT_TRUE(ra.shared);
  EXPECT_TRUE(rb.shared);

  // A later call runs again, and errors are shared the same way.
  auto failing = [&]() -> asio::awaitable<errors::Result<int>> {
    runs++;
    co_return errors::Error::New("controller down");
  };
  // The key was dropped when the first run ended, so this caller leads a new run; nobody joins it,
  // hence shared is false.
  auto r = runtime::BlockOn(group.Do("k", failing));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(r.err.Message(), "controller down");
  EXPECT_FALSE(r.shared);
}

}  // namespace
