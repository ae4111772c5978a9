#include "deviceinfo/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace deviceinfo {
namespace {

TEST(Process, CpuTracksBusyTime) {
  ASSERT_TRUE(ProcessCpu());  // sets the base
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  volatile unsigned long x = 0;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto busy = ProcessCpu();
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_GT(*busy, 30.0);
  EXPECT_LT(*busy, 150.0);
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
