#include "vpn/dns_ids.h"

#include <gtest/gtest.h>

#include <set>

namespace vpn {
namespace {

using namespace std::chrono_literals;

const packet::Endpoint kA{0x0a000001, 40000}, kB{0x0a000002, 40001};

TEST(DnsIds, CollidingIdsOfTwoApplicationsLeadBackToEach) {
  DnsIds ids(30s, 16);
  TimePoint t0{};
  auto a = ids.Assign(kA, 0x1234, t0);
  auto b = ids.Assign(kB, 0x1234, t0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Answers in the other order.
  auto qb = ids.Answer(*b);
  auto qa = ids.Answer(*a);
  ASSERT_TRUE(qa && qb);
  EXPECT_EQ(qa->app, kA);
  EXPECT_EQ(qb->app, kB);
  EXPECT_EQ(qa->id, 0x1234);
  EXPECT_EQ(qb->id, 0x1234);
  // A second answer to the same query, or one to an ID never handed out.
  EXPECT_FALSE(ids.Answer(*a));
  EXPECT_FALSE(ids.Answer(0xbeef));
  EXPECT_EQ(ids.Pending(), 0u);
}

TEST(DnsIds, AFullTableDropsUntilQueriesAreAnsweredOrGoStale) {
  DnsIds ids(10s, 3);
  TimePoint t0{};
  std::set<uint16_t> ours;
  for (int i = 0; i < 3; ++i) {
    auto id = ids.Assign(kA, 7, t0 + std::chrono::seconds(i));
    ASSERT_TRUE(id);
    ours.insert(*id);
  }
  EXPECT_EQ(ours.size(), 3u);
  EXPECT_FALSE(ids.Assign(kB, 8, t0 + 5s));
  // An answer frees its place.
  ASSERT_TRUE(ids.Answer(*ours.begin()));
  EXPECT_TRUE(ids.Assign(kB, 8, t0 + 5s));
  EXPECT_FALSE(ids.Assign(kB, 9, t0 + 9s));
  // Past its life the oldest unanswered query gives its place up; the
  // younger ones keep theirs.
  EXPECT_TRUE(ids.Assign(kB, 9, t0 + 11s));
  EXPECT_EQ(ids.Pending(), 3u);
  EXPECT_FALSE(ids.Assign(kB, 10, t0 + 11s));
}

TEST(DnsIds, IdsComeRoundOnlyWhenFreeOrStale) {
  DnsIds ids(10s, 65535);
  TimePoint t0{};
  // One query left unanswered holds its ID through the counter's wrap.
  auto held = ids.Assign(kA, 1, t0);
  ASSERT_TRUE(held);
  for (int i = 0; i < 70000; ++i) {
    auto id = ids.Assign(kB, 2, t0 + 1s);
    ASSERT_TRUE(id);
    ASSERT_NE(*id, *held);
    ASSERT_TRUE(ids.Answer(*id));
  }
  auto q = ids.Answer(*held);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->app, kA);
  // Stale, an ID is taken over by the next query that reaches it.
  DnsIds small(10s, 65535);
  auto first = small.Assign(kA, 1, t0);
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(small.Answer(*small.Assign(kB, 2, t0 + 20s)));
  auto again = small.Assign(kB, 3, t0 + 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(small.Answer(*again)->app, kB);
}

}  // namespace
}  // namespace vpn
