#include "eventbus/eventbus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/execs/execs.h"

namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The listener and the address changes run in a network namespace of their
// own (a thread's namespace is inherited by the threads and programs it
// starts), so nothing else on the machine is touched or heard.
TEST(ListenSystemEvents, AddressChangesInTheNamespacePublishTrue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  std::atomic<int> changes{0};
  std::atomic<bool> sawFalse{false};
  eventbus::NetworkChanged().SubscribeCallback([&](bool v) {
    if (!v) sawFalse = true;
    changes++;
  });

  std::string failure;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = "unshare failed";
      return;
    }
    eventbus::ListenSystemEvents();
    // The listener binds on its own thread: repeat the change until it hears one.
    bool heard = false;
    for (int i = 1; i <= 50 && !heard; ++i) {
      std::string addr = "10.77.0." + std::to_string(i) + "/32";
      if (auto err = execs::RunCommands({{"ip", "addr", "add", addr, "dev", "lo"}}, true)) {
        failure = err.Message();
        return;
      }
      heard = waitUntil([&] { return changes > 0; }, 100ms);
    }
    if (!heard) {
      failure = "no publication after adding addresses";
      return;
    }
    int before = changes;
    if (auto err = execs::RunCommands({{"ip", "addr", "add", "10.78.0.1/24", "dev", "lo"},
                                       {"ip", "addr", "del", "10.78.0.1/24", "dev", "lo"}},
                                      true)) {
      failure = err.Message();
      return;
    }
    if (!waitUntil([&] { return changes >= before + 2; }, 2s)) failure = "add and delete were not both heard";
  }).join();

  if (failure == "unshare failed") GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(failure, "");
  EXPECT_FALSE(sawFalse);
}

}  // namespace
