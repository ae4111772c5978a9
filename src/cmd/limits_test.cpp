/*
 * Lowers the soft descriptor limit to 64, has RaiseOpenFileLimit lift it, and restores the
 * original limits before the expectations, so a failed one leaves the process as it was.
 */
#include "cmd/limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(RaiseOpenFileLimit, TakesTheSoftLimitUpToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFileLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  EXPECT_EQ(now.rlim_max, old.rlim_max);
}

}  // namespace
}  // namespace cmd
