/*
 * Tests the snapshot map in three settings: plain calls on one thread, changes made from inside a
 * Range callback, and readers running against a writer. The pairs returned carry the value and a
 * flag that tells a stored 0 from a missing key.
 */
#include "utils/syncs/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Map, BasicOperations) {
  syncs::Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), (std::pair{0, false}));
  m.Store("a", 1);
  EXPECT_EQ(m.Load("a"), (std::pair{1, true}));
  EXPECT_EQ(m.LoadOrStore("a", 5), (std::pair{1, true}));
  EXPECT_EQ(m.LoadOrStore("b", 2), (std::pair{2, false}));
  EXPECT_EQ(m.LoadAndDelete("a"), (std::pair{1, true}));
  EXPECT_EQ(m.LoadAndDelete("a"), (std::pair{0, false}));
  m.Delete("b");
  EXPECT_EQ(m.Size(), 0u);
}

TEST(Map, RangeToleratesChangesFromTheCallbackAndVisitsEachKeyOnce) {
  syncs::Map<int, int> m;
  for (int i = 0; i < 50; ++i) m.Store(i, i);
  std::multiset<int> seen;
  m.Range([&](int k, int) {
    // Delete and Store publish new tables while the walk holds the old one, so the callback can
    // change the map without breaking the iteration.
    seen.insert(k);
    m.Delete(k);
    m.Store(k + 1000, 0);  // added during the walk: may or may not be seen
    return true;
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen.count(i), 1u);
  for (int k : seen) EXPECT_LE(seen.count(k), 1u);
  int stops = 0;
  // The callback returns true at 1 and 2 and false at 3, which ends the walk.
  m.Range([&](int, int) { return ++stops < 3; });
  EXPECT_EQ(stops, 3);
}

TEST(Map, ConcurrentReadersAndWriters) {
  syncs::Map<int, int> m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> reads{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto [v, ok] = m.Load(7);
        if (ok) {
          // The writer stores just multiples of 7, so a remainder would reveal a torn value.
          EXPECT_EQ(v % 7, 0);
        }
        reads++;
      }
    });
  }
  // Writes start once the readers run, so that the two overlap however the
  // threads are scheduled.
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) m.Store(7, i * 7);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(m.Load(7).first, 1999 * 7);
}

}  // namespace
