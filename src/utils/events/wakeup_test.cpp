#include "utils/events/wakeup.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "utils/runtime/runtime.h"

namespace events {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// True when the wake-up comes before `limit`.
asio::awaitable<bool> wokenWithin(std::shared_ptr<Wakeup> wake, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (wake->Wait() || t.async_wait(kTuple));
  co_return r.index() == 0 && !std::get<0>(r);
}

TEST(Wakeup, KeepsANotificationMadeRightAfterWaitLostARace) {
  auto wake = Wakeup::New(4);
  runtime::BlockOn([](std::shared_ptr<Wakeup> wake) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      // An expired timer beats the empty channel: the receive is cancelled.
      EXPECT_FALSE(co_await wokenWithin(wake, 0ms));
      // Made before the next Wait starts, as a change that lands while the
      // loop is busy with what its timer asked for.
      wake->Notify();
      EXPECT_TRUE(co_await wokenWithin(wake, 2s)) << "round " << i;
    }
  }(wake));
}

TEST(Wakeup, FoldsNotificationsMadeWhileNobodyWaitsAndEndsOnClose) {
  auto wake = Wakeup::New(1);
  for (int i = 0; i < 100; ++i) wake->Notify();
  runtime::BlockOn([](std::shared_ptr<Wakeup> wake) -> asio::awaitable<void> {
    int woken = 0;
    while (co_await wokenWithin(wake, 100ms)) ++woken;
    EXPECT_GE(woken, 1);
    EXPECT_LE(woken, 2);
    wake->Close();
    EXPECT_TRUE(co_await wake->Wait());  // an error: closed
  }(wake));
}

}  // namespace
}  // namespace events
