#include "vyr/network_refresh.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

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

TEST(NetworkRefresh, BurstsRunOnceAndEitherEventStartsOver) {
  events::EventEmitter<bool> changed, resumed;
  Recorder rec;
  auto r = NetworkRefresh::Start(rec.Actions(), changed, resumed, 50ms);
  // A DHCP renewal: several address events at once.
  for (int i = 0; i < 5; ++i) changed.Publish(true);
  ASSERT_TRUE(eventually([&] { return rec.Get().size() == 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r->Runs(), 1);
  auto calls = rec.Get();
  ASSERT_EQ(calls.size(), 4u);
  // The new stream must find the new controller connection.
  EXPECT_EQ(calls[0], "controller");
  EXPECT_EQ(calls[1], "routes");

  resumed.Publish(true);
  ASSERT_TRUE(eventually([&] { return r->Runs() == 2 && rec.Get().size() == 8; }));

  r->Stop();
  changed.Publish(true);
  resumed.Publish(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r->Runs(), 2);
  EXPECT_EQ(rec.Get().size(), 8u);
}

}  // namespace
}  // namespace vyr
