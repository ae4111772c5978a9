/*
 * Checks the order in which a host runs its services and the exact text of the errors it builds.
 * Recording services append to a shared log, while others throw different kinds of values to reach
 * the guard's separate catch branches.
 */
#include "utils/hosting/host.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Recorder : hosting::ILifecycleService {
  // The log is held by reference, so it must outlive the service; the test declares it before the
  // host.
  Recorder(std::vector<std::string>& log, std::string name, bool fail_start = false)
      : log_(log), name_(std::move(name)), fail_start_(fail_start) {}
  void Start() override {
    // Logged before the throw, so a failed start still appears in the sequence.
    log_.push_back("start " + name_);
    if (fail_start_) throw std::runtime_error("boom");
  }
  void Stop() override { log_.push_back("stop " + name_); }
  std::vector<std::string>& log_;
  std::string name_;
  bool fail_start_;
};

struct ErrorThrower : hosting::ILifecycleService {
  void Start() override { throw errors::Error::New("disk gone"); }
  void Stop() override {}
};

TEST(Host, StartsInOrderStopsInReverseAndKeepsGoingAfterFailure) {
  std::vector<std::string> log;
  hosting::Host host;
  host.AddLifecycleService(std::make_shared<Recorder>(log, "a"));
  host.AddLifecycleService(std::make_shared<Recorder>(log, "b", true));
  host.AddLifecycleFunc([&] { log.push_back("start f"); }, [&] { log.push_back("stop f"); });

  auto err = host.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to start hosted service (anonymous namespace)::Recorder, unhandled panic: boom");
  EXPECT_TRUE(err.HasStack());
  EXPECT_FALSE(host.Stop());
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start f", "stop f", "stop b", "stop a"}));
}

TEST(Host, ErrorsThrownKeepTheirTextAndFailuresAreJoined) {
  hosting::Host host;
  host.AddLifecycleService(std::make_shared<ErrorThrower>());
  // An int matches neither typed catch, so its text becomes "unknown failure". The null stop
  // function is allowed, as lifecycleFunc tests it before calling.
  host.AddLifecycleFunc([] { throw 42; }, nullptr);
  auto err = host.Start();
  EXPECT_EQ(err.Message(),
            "failed to start hosted service (anonymous namespace)::ErrorThrower, unhandled panic: disk gone\n"
            "failed to start hosted service hosting::lifecycleFunc, unhandled panic: unknown failure");
}

}  // namespace
