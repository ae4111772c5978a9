#include "tunnel/gateway_health.h"

#include <gtest/gtest.h>

#include <map>

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using Outcome = GatewayHealth::Outcome;
using Change = GatewayHealth::Change;
using Strings = std::vector<std::string>;

// Two destinations sharing gateway "a": app prefers a then b, wiki prefers
// c then a.
const Strings kApp = {"a", "b"};
const Strings kWiki = {"c", "a"};

// One step of a scripted run against a clock that starts at 0 s.
struct Step {
  enum Kind { kConn, kCheck, kReset } kind;
  std::string gateway;
  Outcome outcome = Outcome::Answered;  // kConn
  bool answered = false;                // kCheck
  std::chrono::seconds at{};            // the clock at this step
  Change change = Change::None;
  Strings app, wiki;  // the orders after the step
  // When the watcher of `gateway` checks next after the step (0: no check pending).
  std::chrono::seconds next{};
};

TEST(GatewayHealth, OrderAndBackoffFollowFailuresChecksAndSignOut) {
  const Step steps[] = {
      // Everything up: the routes' own order.
      {Step::kConn, "a", Outcome::Answered, false, 0s, Change::None, {"a", "b"}, {"c", "a"}},
      // A refused ticket is the session's: a stays up and first.
      {Step::kConn, "a", Outcome::TicketRefused, false, 1s, Change::None, {"a", "b"}, {"c", "a"}},
      // a fails: down for 5 s, and both destinations move it last.
      {Step::kConn, "a", Outcome::Failed, false, 2s, Change::Down, {"b", "a"}, {"c", "a"}, 7s},
      // Another failure of a (tried while everything else was down) neither
      // announces again nor moves its check.
      {Step::kConn, "a", Outcome::Failed, false, 3s, Change::None, {"b", "a"}, {"c", "a"}, 7s},
      // Failed checks double the back-off: 10 s, 20 s, 40 s, 80 s, then 2 min at most.
      {Step::kCheck, "a", {}, false, 7s, Change::None, {"b", "a"}, {"c", "a"}, 17s},
      {Step::kCheck, "a", {}, false, 17s, Change::None, {"b", "a"}, {"c", "a"}, 37s},
      {Step::kCheck, "a", {}, false, 37s, Change::None, {"b", "a"}, {"c", "a"}, 77s},
      {Step::kCheck, "a", {}, false, 77s, Change::None, {"b", "a"}, {"c", "a"}, 157s},
      {Step::kCheck, "a", {}, false, 157s, Change::None, {"b", "a"}, {"c", "a"}, 277s},
      {Step::kCheck, "a", {}, false, 277s, Change::None, {"b", "a"}, {"c", "a"}, 397s},
      // c fails too: wiki's only healthy gateway is gone; both down, so it
      // tries them in its own order.
      {Step::kConn, "c", Outcome::Failed, false, 300s, Change::Down, {"b", "a"}, {"c", "a"}, 305s},
      // The check of a answers: the preference order returns everywhere.
      {Step::kCheck, "a", {}, true, 397s, Change::Up, {"a", "b"}, {"a", "c"}},
      // A connection that gets through to a down gateway brings it up as well.
      {Step::kConn, "c", Outcome::TicketRefused, false, 398s, Change::Up, {"a", "b"}, {"c", "a"}},
      // A new outage starts from the first back-off again.
      {Step::kConn, "a", Outcome::Failed, false, 400s, Change::Down, {"b", "a"}, {"c", "a"}, 405s},
      // Sign-out forgets it.
      {Step::kReset, "a", {}, false, 401s, Change::None, {"a", "b"}, {"c", "a"}},
  };
  GatewayHealth h;
  const auto t0 = GatewayHealth::Clock::time_point{};
  std::map<std::string, uint64_t> tokens;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.gateway + " at " + std::to_string(s.at.count()) + "s");
    Change got = Change::None;
    switch (s.kind) {
      case Step::kConn:
        got = h.Record(s.gateway, s.outcome, t0 + s.at);
        break;
      case Step::kCheck:
        got = h.RecordCheck(s.gateway, tokens[s.gateway], s.answered, t0 + s.at);
        break;
      case Step::kReset:
        h.Reset();
        break;
    }
    EXPECT_EQ(got, s.change);
    EXPECT_EQ(h.Order(kApp), s.app);
    EXPECT_EQ(h.Order(kWiki), s.wiki);
    if (got == Change::Down) {
      tokens[s.gateway] = h.Watch(s.gateway);
      EXPECT_NE(tokens[s.gateway], 0u);
      EXPECT_EQ(h.Watch(s.gateway), 0u);  // one watcher per outage
    }
    auto next = h.NextCheck(s.gateway, tokens[s.gateway]);
    if (s.next.count() == 0) {
      EXPECT_FALSE(next);
      EXPECT_FALSE(h.IsDown(s.gateway));
    } else {
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, t0 + s.next);
      EXPECT_TRUE(h.IsDown(s.gateway));
    }
  }
  EXPECT_TRUE(h.Down().empty());
}

// A watcher of an earlier outage never takes over a later one's checks, even
// when the gateway went down again before it looked.
TEST(GatewayHealth, WatchersBelongToOneOutage) {
  GatewayHealth h;
  const auto t0 = GatewayHealth::Clock::time_point{};
  ASSERT_EQ(h.Record("a", Outcome::Failed, t0), Change::Down);
  uint64_t first = h.Watch("a");
  ASSERT_NE(first, 0u);
  h.Reset();
  ASSERT_EQ(h.Record("a", Outcome::Failed, t0 + 1s), Change::Down);
  EXPECT_FALSE(h.NextCheck("a", first));
  uint64_t second = h.Watch("a");
  ASSERT_NE(second, 0u);
  EXPECT_EQ(h.NextCheck("a", second), t0 + 6s);
  // The old watcher's failed check leaves the new outage's back-off alone.
  h.RecordCheck("a", first, false, t0 + 2s);
  EXPECT_EQ(h.NextCheck("a", second), t0 + 6s);
  EXPECT_EQ(h.Down(), Strings{"a"});
}

// One report per outage of a destination's gateways: not while one of them
// is up, once when all are down, again only after one came back and all
// went down anew. Destinations with the same gateways share the outage.
TEST(GatewayHealth, OutagesAreReportedOncePerDestinationSet) {
  GatewayHealth h;
  const auto t0 = GatewayHealth::Clock::time_point{};
  h.Record("a", Outcome::Failed, t0);
  EXPECT_FALSE(h.NewOutage(kApp));  // b is up
  h.Record("b", Outcome::Failed, t0);
  EXPECT_TRUE(h.NewOutage(kApp));
  EXPECT_FALSE(h.NewOutage(kApp));
  EXPECT_FALSE(h.NewOutage({"b", "a"}));
  EXPECT_FALSE(h.NewOutage(kWiki));  // c is up
  EXPECT_EQ(h.Down(), (Strings{"a", "b"}));
  h.RecordCheck("b", 0, true, t0 + 5s);
  h.Record("b", Outcome::Failed, t0 + 6s);
  EXPECT_TRUE(h.NewOutage(kApp));
  h.Reset();
  h.Record("a", Outcome::Failed, t0 + 7s);
  h.Record("b", Outcome::Failed, t0 + 7s);
  EXPECT_TRUE(h.NewOutage(kApp));
  EXPECT_FALSE(h.NewOutage({}));
}

}  // namespace
}  // namespace tunnel
