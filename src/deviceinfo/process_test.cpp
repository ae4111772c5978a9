#include "deviceinfo/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <vector>

namespace deviceinfo {
namespace {

TEST(Process, CpuTracksBusyTime) {
  // Compared with the CPU time the test itself measures, so that a loaded
  // machine (which slows the loop down) does not fail it.
  auto cpuNow = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  ASSERT_TRUE(ProcessCpu());  // sets the base
  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = cpuNow();
  volatile unsigned long x = 0;
  while (cpuNow() - cpu0 < 0.3) x = x + 1;
  auto busy = ProcessCpu();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double expected = 100.0 * (cpuNow() - cpu0) / wall;
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_GT(*busy, expected * 0.6);
  EXPECT_LT(*busy, expected * 1.4 + 10);
}

TEST(Process, MemorySeesAllocations) {
  auto before = ProcessMemory();
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_GT(before->Used, 0u);
  EXPECT_GT(before->Total, before->Used);
  std::vector<char> block(64 << 20, 1);
  auto after = ProcessMemory();
  ASSERT_TRUE(after);
  EXPECT_GE(after->Used, before->Used + (48u << 20));
  EXPECT_EQ(after->Total, before->Total);
}

}  // namespace
}  // namespace deviceinfo
