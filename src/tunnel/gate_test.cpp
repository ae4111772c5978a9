/*
 * Runs several coroutines against one Gate and checks who gets in, in what order, and who times
 * out. Each visitor writes its outcome to a shared Log and holds its Pass until its own flag is
 * set. The test thread starts visitors, polls the gate or the log until the expected state is
 * reached, and only then takes the next step.
 */
#include "tunnel/gate.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/runtime/runtime.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records who got in, in order, and who gave up.
struct Log {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so the caller can compare it while visitors go on adding.
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return events;
  }
};

// Enters, notes the outcome, holds the place until `release` is set.
asio::awaitable<void> visitor(std::shared_ptr<Gate> g, std::string key, std::string name,
                              std::chrono::milliseconds wait, std::shared_ptr<Log> log,
                              std::shared_ptr<std::atomic<bool>> release) {
  auto pass = co_await g->Enter(key, wait);
  log->add(name + (pass ? " in" : " gave up"));
  if (!pass) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  // The pass lives in this coroutine's frame, so the place is given back when the loop ends and
  // the frame is destroyed.
  while (!release->load()) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Gives up after 2000 sleeps of 1 ms, so a condition that stays false costs at least two seconds.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void spawn(asio::awaitable<void> a) { asio::co_spawn(asio::make_strand(runtime::Executor()), std::move(a), asio::detached); }

TEST(Gate, AdmitsInArrivalOrderAndWaitersGiveUpAtTheirBound) {
  auto g = Gate::New(2);
  auto log = std::make_shared<Log>();
  std::vector<std::shared_ptr<std::atomic<bool>>> rel;
  auto start = [&](std::string name, std::string key, std::chrono::milliseconds wait) {
    rel.push_back(std::make_shared<std::atomic<bool>>(false));
    spawn(visitor(g, key, name, wait, log, rel.back()));
  };
  start("a", "gw1", 10s);
  start("b", "gw1", 10s);
  ASSERT_TRUE(waitFor([&] { return g->Inside("gw1") == 2; }));
  start("c", "gw1", 10s);
  // c must be in line before e starts: each visitor has its own strand, so starting order alone
  // does not fix arrival order.
  ASSERT_TRUE(waitFor([&] { return g->Waiting("gw1") == 1; }));
  start("d", "gw1", 300ms);  // gives up before a place is free
  start("e", "gw1", 10s);
  start("x", "gw2", 10s);  // another gateway is not held up by this one
  ASSERT_TRUE(waitFor([&] { return log->get().size() == 4; }));
  EXPECT_EQ(log->get(), (std::vector<std::string>{"a in", "b in", "x in", "d gave up"}));
  EXPECT_EQ(g->Waiting("gw1"), 2u);

  rel[1]->store(true);  // b leaves: c, the oldest waiter, goes in
  ASSERT_TRUE(waitFor([&] { return log->get().size() == 5; }));
  EXPECT_EQ(log->get().back(), "c in");
  // c still holds b's old place, so e gets the one a leaves.
  rel[0]->store(true);
  ASSERT_TRUE(waitFor([&] { return log->get().size() == 6; }));
  EXPECT_EQ(log->get().back(), "e in");
  for (auto& r : rel) r->store(true);
  ASSERT_TRUE(waitFor([&] { return g->Inside("gw1") == 0 && g->Inside("gw2") == 0; }));
  EXPECT_EQ(g->Waiting("gw1"), 0u);
}

}  // namespace
}  // namespace tunnel
