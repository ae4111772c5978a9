#include "utils/memtrim/memtrim.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace memtrim {
namespace {

// What a burst of connections leaves behind: buffers taken and given back
// on threads of their own, which glibc serves from arenas of their own.
TEST(Memtrim, GivesBackWhatABurstOnOtherThreadsFreed) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's own allocator keeps freed arenas (this build's allocator is another)";
#else
  constexpr size_t kThreads = 4, kBlocks = 2000, kBlockSize = 16 << 10;  // 128 MiB in all
  // Small survivors between the blocks, as live connections' state would
  // be: what is freed around them sits in the middle of the arenas, which
  // the allocator never gives back by itself.
  std::vector<std::vector<std::unique_ptr<char[]>>> survivors(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kept = survivors[t]] {
      std::vector<std::unique_ptr<char[]>> blocks;
      blocks.reserve(kBlocks);
      kept.reserve(kBlocks / 50);
      for (size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::make_unique<char[]>(kBlockSize));
        blocks.back()[0] = 1;  // touched, so resident
        if (i % 50 == 49) kept.push_back(std::make_unique<char[]>(64));
      }
    });
  }
  for (auto& t : threads) t.join();
  const size_t freed = kThreads * kBlocks * kBlockSize;
  const size_t before = Slack();
  ASSERT_GT(before, freed / 2);
  TrimNow();
  const size_t after = Slack();
  EXPECT_GT(before - std::min(before, after), freed / 2) << "slack before " << before << ", after " << after;
#endif
}

// Sockets opened after a reserve take their records from it: the heap does
// not grow for them, while the same number beyond the reserve grows it.
TEST(Memtrim, SocketsOpenedWithinTheReserveAllocateNoRecords) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
  GTEST_SKIP() << "the reserve is made only where glibc's allocator serves the heap";
#else
  constexpr size_t kSockets = 256;
  boost::asio::io_context ctx;
  ASSERT_EQ(ReserveSocketRecords(ctx, kSockets), kSockets);
  std::vector<boost::asio::ip::udp::socket> open;
  open.reserve(2 * kSockets);
  auto openMore = [&] {
    const size_t before = InUse();
    for (size_t i = 0; i < kSockets; ++i) open.emplace_back(ctx, boost::asio::ip::udp::v4());
    return InUse() - before;
  };
  const size_t within = openMore(), beyond = openMore();
  EXPECT_LT(within, kSockets * 16) << "heap grew by " << within << " bytes for sockets within the reserve";
  EXPECT_GT(beyond, kSockets * 64) << "heap grew by " << beyond << " bytes for sockets beyond it";
#endif
}

}  // namespace
}  // namespace memtrim
