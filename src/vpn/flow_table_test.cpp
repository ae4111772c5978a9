/*
 * Checks eviction order and guarded removal in the flow table, with plain integers as values and
 * keys that differ only in their source port.
 */
#include "vpn/flow_table.h"

#include <gtest/gtest.h>

namespace vpn {
namespace {

FlowKey key(uint16_t sport) { return {{0x64500064, sport}, {0x64500001, 53}}; }

TEST(FlowTable, EvictsTheFlowQuietLongestWhenFull) {
  FlowTable<int> t(3);
  EXPECT_FALSE(t.Insert(key(1), 1));
  EXPECT_FALSE(t.Insert(key(2), 2));
  EXPECT_FALSE(t.Insert(key(3), 3));
  ASSERT_NE(t.Find(key(1)), nullptr);  // 1 is active again; 2 is now the quietest
  // The order is now 1, 3, 2 from the most recent, so 2 at the back makes room for 4.
  auto evicted = t.Insert(key(4), 4);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, 2);
  EXPECT_EQ(t.Find(key(2)), nullptr);
  EXPECT_EQ(t.Size(), 3u);
  // A flood of new sources never grows the table.
  for (uint16_t i = 10; i < 1000; ++i) t.Insert(key(i), i);
  EXPECT_EQ(t.Size(), 3u);
}

TEST(FlowTable, EraseRemovesOnlyTheExpectedValue) {
  FlowTable<int> t(4);
  t.Insert(key(1), 1);
  // The flow holds 1, so an Erase that expects 2 must leave it in place.
  EXPECT_FALSE(t.Erase(key(1), 2));
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_TRUE(t.Erase(key(1), 1));
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_FALSE(t.Erase(key(1), 1));
  t.Insert(key(5), 5);
  t.Insert(key(6), 6);
  auto all = t.Clear();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace vpn
