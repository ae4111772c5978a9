/*
 * Checks that the heap figures follow a large allocation and that the system total covers the part
 * in use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "metrics/mem_stats.h"

namespace {

TEST(MemStats, FollowWhatTheProcessHolds) {
  metrics::MemStats before = metrics::ReadMemStats();
  EXPECT_GT(before.HeapInuse, 0u);
  EXPECT_GE(before.HeapSys, before.HeapInuse);

  constexpr size_t kBlock = 64u << 20;
  auto block = std::make_unique<char[]>(kBlock);
  std::memset(block.get(), 1, kBlock);
  metrics::MemStats after = metrics::ReadMemStats();
  // Half of the 64 MiB is enough, which leaves room for other memory being released between the
  // readings.
  EXPECT_GE(after.HeapInuse, before.HeapInuse + kBlock / 2);
  EXPECT_GE(after.HeapSys, after.HeapInuse);
  EXPECT_EQ(block[kBlock - 1], 1);
}

}  // namespace
