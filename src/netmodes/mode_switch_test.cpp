// SwitchTo against a VPN and a system-proxy tool that record the calls made,
// in order, and can be told to fail.
#include "netmodes/mode_switch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "rpc/status.h"
#include "utils/runtime/runtime.h"

namespace netmodes {
namespace {

// One log shared by both fakes, so the order between VPN and proxy calls can be checked. The lock
// is there because VPN calls arrive on the thread ToggleVpn starts.
struct Calls {
  std::mutex mu;
  std::vector<std::string> made;
  void add(std::string c) {
    std::lock_guard l(mu);
    made.push_back(std::move(c));
  }
};

class RecordingVpn final : public vpn::IVpn {
 public:
  explicit RecordingVpn(Calls& calls) : calls_(calls) {}
  errors::Error Start() override {
    // Logged before the failure test, so a refused start still shows up among the calls made.
    calls_.add("vpn start");
    if (failStart) return errors::Error::New("no right to make the device");
    state = vpn::StateOn;
    return {};
  }
  vpn::State State() const override { return state; }
  events::EventEmitter<vpn::State>& StateUpdated() override { return updated_; }
  errors::Error Stop() override {
    calls_.add("vpn stop");
    state = vpn::StateOff;
    return {};
  }
  vpn::State state = vpn::StateOff;
  bool failStart = false;

 private:
  Calls& calls_;
  events::EventEmitter<vpn::State> updated_;
};

// Logs the address with each call, so a row also proves that the port from the callback reached
// the tool.
class RecordingTool final : public proxies::ISysProxyTool {
 public:
  explicit RecordingTool(Calls& calls) : calls_(calls) {}
  // Succeeds without logging, so the expected lists hold only real switches.
  errors::Error EnsurePresent(const std::string&) override { return {}; }
  errors::Error TurnOn(const std::string& address) override {
    calls_.add("proxy on " + address);
    return {};
  }
  errors::Error TurnOff(const std::string& address) override {
    calls_.add("proxy off " + address);
    return {};
  }

 private:
  Calls& calls_;
};

// Each row builds fresh fakes in a starting state, runs one SwitchTo to its end and compares the
// calls, the error and the resulting mode.
TEST(ModeSwitch, SwitchToMakesThePagesCallsVpnFirstAndStopsAtAFailure) {
  struct Case {
    const char* name;
    vpn::State vpn;
    bool proxy;
    bool failStart;
    Mode want;
    std::vector<std::string> calls;
    rpc::Code code;  // OK, or the failure's status; Unknown for our own error
    Mode after;
  };
  // In "proxy to global refused" the proxy is already set, so the plan holds only the VPN toggle.
  // The start fails and the mode stays Proxy. In "global to off" both toggles are due, and the VPN
  // stop must come first.
  const Case cases[] = {
      {"off to proxy", vpn::StateOff, false, false, Mode::Proxy, {"proxy on localhost:10801"}, rpc::Code::OK,
       Mode::Proxy},
      {"off to global", vpn::StateOff, false, false, Mode::Global, {"vpn start", "proxy on localhost:10801"},
       rpc::Code::OK, Mode::Global},
      {"global refused", vpn::StateOff, false, true, Mode::Global, {"vpn start"}, rpc::Code::Unknown, Mode::Off},
      {"proxy to global refused", vpn::StateOff, true, true, Mode::Global, {"vpn start"}, rpc::Code::Unknown,
       Mode::Proxy},
      {"global to off", vpn::StateOn, true, false, Mode::Off, {"vpn stop", "proxy off localhost:10801"},
       rpc::Code::OK, Mode::Off},
      {"already there", vpn::StateOff, true, false, Mode::Proxy, {}, rpc::Code::OK, Mode::Proxy},
      {"vpn between states", vpn::StateBusy, false, false, Mode::Proxy, {}, rpc::Code::FailedPrecondition,
       Mode::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    auto vpn = std::make_shared<RecordingVpn>(calls);
    vpn->state = c.vpn;
    vpn->failStart = c.failStart;
    auto sysProxy = std::make_shared<proxies::SysProxyMgr>(std::make_shared<RecordingTool>(calls));
    // Set directly rather than through Toggle, so that arranging the case leaves no entry in the
    // log.
    sysProxy->State = c.proxy ? 1 : 0;
    ModeSwitch sw(sysProxy, [vpn] { return vpn; }, [] { return 10801; });

    auto err = runtime::BlockOn(sw.SwitchTo(c.want));
    // Comparing whole vectors catches a wrong order and an extra call as well as a missing one.
    EXPECT_EQ(calls.made, c.calls);
    if (c.code == rpc::Code::OK) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.code == rpc::Code::Unknown) {
      // The fake's own message must come back unchanged through the worker thread and the queue.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "no right to make the device");
    } else {
      auto st = rpc::StatusFromError(err);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->code, c.code);
      EXPECT_EQ(st->message, kVpnBusyMessage);
    }
    // The busy row is judged by its error and its empty call list instead.
    if (c.vpn != vpn::StateBusy) {
      EXPECT_EQ(CurrentMode(sw.State()), c.after);
    }
  }
}

}  // namespace
}  // namespace netmodes
