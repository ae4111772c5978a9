#include "vyr/network_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "utils/events/wakeup.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(const char* what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return calls;
  }
  RefreshActions Actions() {
    return RefreshActions{[this] { Add("controller"); }, [this] { Add("routes"); }, [this] { Add("udp"); },
                          [this] { Add("dns"); }};
  }
};

// The settle wait, held until the test opens it: how long a burst takes to
// arrive never decides what runs.
struct Gate {
  std::mutex mu;
  std::vector<std::shared_ptr<events::Wakeup>> waiting;

  NetworkRefresh::Settle Fn() {
    return [this]() -> boost::asio::awaitable<void> {
      auto w = events::Wakeup::New();
      {
        std::lock_guard lock(mu);
        waiting.push_back(w);
      }
      co_await w->Wait();
    };
  }
  size_t Waiting() {
    std::lock_guard lock(mu);
    return waiting.size();
  }
  void OpenOne() {
    std::lock_guard lock(mu);
    ASSERT_FALSE(waiting.empty());
    waiting.front()->Notify();
    waiting.erase(waiting.begin());
  }
};

TEST(NetworkRefresh, ABurstRunsTheActionsOnceInOrderAndEitherEventStartsOver) {
  events::EventEmitter<bool> changed, resumed;
  Recorder rec;
  Gate gate;
  auto r = NetworkRefresh::Start(rec.Actions(), changed, resumed, gate.Fn());
  // A DHCP renewal: several address events, more of them while the first
  // one's wait is under way.
  for (int i = 0; i < 5; ++i) changed.Publish(true);
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  for (int i = 0; i < 3; ++i) changed.Publish(true);
  EXPECT_EQ(rec.Get().size(), 0u);  // nothing before the wait ends
  gate.OpenOne();
  // The DNS servers are read on a thread of their own: the run is counted
  // after the other actions, and may be after that read too.
  ASSERT_TRUE(eventually([&] { return rec.Get().size() == 4 && r->Runs() == 1; }));
  auto calls = rec.Get();
  // The new stream must find the new controller connection; the DNS servers
  // are read on a thread of their own, so they may come anywhere.
  calls.erase(std::find(calls.begin(), calls.end(), "dns"));
  EXPECT_EQ(calls, (std::vector<std::string>{"controller", "routes", "udp"}));

  // A wake-up starts a round of its own (or joins one that an event still
  // on its way has started): the actions run once more when it ends.
  resumed.Publish(true);
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  gate.OpenOne();
  ASSERT_TRUE(eventually([&] { return r->Runs() == 2 && rec.Get().size() == 8; }));

  r->Stop();
  EXPECT_FALSE(changed.HasListeners());
  EXPECT_FALSE(resumed.HasListeners());
  r->Trigger("after stop");
  EXPECT_EQ(gate.Waiting(), 0u);
  EXPECT_EQ(r->Runs(), 2);
}

}  // namespace
}  // namespace vyr
