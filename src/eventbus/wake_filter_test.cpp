/*
 * Checks which sleep signals count as a wake-up, using a clock that the tests set themselves. The
 * first test puts a single signal to each filter; the second moves the clock through the gap of
 * one filter and then changes its owner.
 */
#include "eventbus/detail/wake_filter.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using eventbus::detail::WakeFilter;

TEST(WakeFilter, OnlyTheOwnersBroadcastWakeUpCounts) {
  struct Case {
    const char* name;
    std::string owner, sender, destination;
    bool sleeping;
    bool want;
  };
  Case cases[] = {
      {"owner's broadcast wake-up", ":1.5", ":1.5", "", false, true},
      {"owner going to sleep", ":1.5", ":1.5", "", true, false},
      {"another connection", ":1.5", ":1.6", "", false, false},
      {"owner, sent to one connection", ":1.5", ":1.5", ":1.9", false, false},
      {"no owner", "", ":1.5", "", false, false},
      {"no owner, no sender", "", "", "", false, false},
      {"the well-known name as sender", ":1.5", "org.freedesktop.login1", "", false, false},
  };
  for (const auto& c : cases) {
    // A new filter for each case: the gap counts only after a first acceptance, so a clock
    // standing still at zero cannot refuse a signal.
    WakeFilter f([] { return std::chrono::steady_clock::time_point{}; });
    f.SetOwner(c.owner);
    EXPECT_EQ(f.Accept(c.sender, c.destination, c.sleeping), c.want) << c.name;
  }
}

TEST(WakeFilter, AtMostOneWakeUpPerFiveSecondsAndRefusalsDoNotCount) {
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  WakeFilter f([&] { return now; });
  f.SetOwner(":1.5");
  EXPECT_TRUE(f.Accept(":1.5", "", false));
  // 4.9 s after the acceptance is too soon; the next 100 ms make it exactly 5 s, which counts.
  now += 4900ms;
  EXPECT_FALSE(f.Accept(":1.5", "", false));
  now += 100ms;
  EXPECT_TRUE(f.Accept(":1.5", "", false));
  // A refused forgery does not start a gap of its own.
  now += 5s;
  EXPECT_FALSE(f.Accept(":1.6", "", false));
  EXPECT_TRUE(f.Accept(":1.5", "", false));

  // logind restarted: its old connection is nobody now.
  now += 5s;
  f.SetOwner(":1.8");
  EXPECT_FALSE(f.Accept(":1.5", "", false));
  EXPECT_TRUE(f.Accept(":1.8", "", false));
  f.SetOwner("");
  now += 5s;
  EXPECT_FALSE(f.Accept(":1.8", "", false));
}

}  // namespace
