#include "core/exit_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/runtime/runtime.h"

namespace {

using namespace std::chrono_literals;

TEST(ExitQueue, SenderWaitsForTheTakerAndOnlyOneValueIsTaken) {
  core::ExitChannel q;
  std::atomic<int> delivered{0};
  std::thread first([&] {
    q.PutBlocking(7);
    delivered++;
  });
  std::thread second([&] {
    q.PutBlocking(8);
    delivered++;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delivered, 0) << "an unbuffered put must wait for a taker";

  int got = q.Take();
  EXPECT_TRUE(got == 7 || got == 8);
  for (int i = 0; i < 200 && delivered < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delivered, 1) << "the later sender stays blocked until another take";

  int other = q.Take();
  EXPECT_EQ(got + other, 15);
  first.join();
  second.join();
}

TEST(ExitQueue, OfferWithoutWaitingFailsWithNoTakerAndTaskPutsReachBlockingTake) {
  core::ExitChannel q;
  EXPECT_FALSE(events::TryOffer(q.Queue(), 1));

  runtime::Spawn([](core::ExitChannel* ch) -> boost::asio::awaitable<void> { co_await ch->Put(0); }(&q));
  EXPECT_EQ(q.Take(), 0);
}

TEST(ExitCodeError, TextAndCodeSurviveWrapping) {
  auto err = core::NewExitCodeError(0);
  EXPECT_EQ(err.Message(), "exit code: 0");
  auto wrapped = errors::Error::Wrap(core::NewExitCodeError(-3), "plugin");
  ASSERT_NE(wrapped.As<core::ExitCodeError>(), nullptr);
  EXPECT_EQ(wrapped.As<core::ExitCodeError>()->Code, -3);
  EXPECT_EQ(wrapped.Message(), "plugin: exit code: -3");
  EXPECT_EQ(errors::Error::New("other").As<core::ExitCodeError>(), nullptr);
}

}  // namespace
