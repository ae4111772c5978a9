#include "eventbus/eventbus.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "utils/execs/execs.h"
#include "utils/testbus/private_bus.h"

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
    if (!waitUntil([&] { return changes >= before + 2; }, 2s)) {
      failure = "add and delete were not both heard";
      return;
    }

    // The VPN's own device: its address changes are not heard, those of
    // any other interface still are (in the order the kernel sent them).
    eventbus::IgnoreInterface("varnell");
    before = changes;
    if (auto err = execs::RunCommands({{"ip", "tuntap", "add", "dev", "varnell", "mode", "tun"},
                                       {"ip", "addr", "add", "10.79.0.1/24", "dev", "varnell"},
                                       {"ip", "addr", "add", "10.79.1.1/24", "dev", "varnell", "label", "varnell:1"},
                                       {"ip", "addr", "add", "10.78.0.2/24", "dev", "lo"},
                                       {"ip", "addr", "del", "10.79.0.1/24", "dev", "varnell"},
                                       {"ip", "addr", "del", "10.78.0.2/24", "dev", "lo"}},
                                      true)) {
      failure = err.Message();
      return;
    }
    if (!waitUntil([&] { return changes >= before + 2; }, 2s)) failure = "changes of lo were not heard";
    // Published before the second of lo's, a change of varnell would show by now.
    std::this_thread::sleep_for(50ms);
    if (changes != before + 2) failure = "changes of varnell were announced: " + std::to_string(changes - before);
  }).join();

  if (failure == "unshare failed") GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(failure, "");
  EXPECT_FALSE(sawFalse);
}

// A netlink message as the kernel sends it: header, ifaddrmsg, attributes.
std::vector<uint8_t> addressMessage(uint16_t type, uint32_t index, const std::string& label, bool cut = false) {
  std::vector<uint8_t> out(NLMSG_LENGTH(sizeof(ifaddrmsg)), 0);
  auto put = [&](uint16_t attr, const void* data, size_t n) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(n)), attr};
    size_t at = out.size();
    out.resize(at + RTA_SPACE(n), 0);
    std::memcpy(out.data() + at, &a, sizeof a);
    std::memcpy(out.data() + at + RTA_LENGTH(0), data, n);
  };
  uint32_t addr = 0x0a4f0001;
  put(IFA_LOCAL, &addr, sizeof addr);
  if (!label.empty()) put(IFA_LABEL, label.c_str(), label.size() + 1);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(out.size()) + (cut ? 8 : 0);
  h.nlmsg_type = type;
  std::memcpy(out.data(), &h, sizeof h);
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_index = index;
  std::memcpy(out.data() + NLMSG_HDRLEN, &ifa, sizeof ifa);
  return out;
}

TEST(ParseAddressEvent, ReadsTheInterfaceOfAddressMessagesOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::optional<std::pair<uint32_t, std::string>> want;
  };
  std::vector<Case> cases = {
      {"new", addressMessage(RTM_NEWADDR, 7, "varnell"), std::pair<uint32_t, std::string>{7, "varnell"}},
      {"del with alias", addressMessage(RTM_DELADDR, 3, "eth0:1"), std::pair<uint32_t, std::string>{3, "eth0:1"}},
      {"no label", addressMessage(RTM_NEWADDR, 9, ""), std::pair<uint32_t, std::string>{9, ""}},
      {"a link message", addressMessage(RTM_NEWLINK, 7, "varnell"), std::nullopt},
      {"longer than what came", addressMessage(RTM_NEWADDR, 7, "varnell", true), std::nullopt},
      {"header only", std::vector<uint8_t>(NLMSG_HDRLEN, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    auto ev = eventbus::detail::ParseAddressEvent(c.msg);
    ASSERT_EQ(ev.has_value(), c.want.has_value()) << c.name;
    if (!ev) continue;
    EXPECT_EQ(ev->index, c.want->first) << c.name;
    EXPECT_EQ(ev->label, c.want->second) << c.name;
  }
  // A label without its terminating zero, or an attribute running past the
  // message, ends the reading there.
  auto msg = addressMessage(RTM_NEWADDR, 7, "varnell");
  msg.back() = 'x';
  EXPECT_EQ(eventbus::detail::ParseAddressEvent(msg)->label, "varnellx");
  msg = addressMessage(RTM_NEWADDR, 7, "varnell");
  rtattr bad{0xfff0, IFA_LABEL};
  std::memcpy(msg.data() + NLMSG_LENGTH(sizeof(ifaddrmsg)), &bad, sizeof bad);
  auto ev = eventbus::detail::ParseAddressEvent(msg);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->label, "");
}

TEST(IgnoreInterface, MatchesTheNameAndItsAliases) {
  eventbus::IgnoreInterface("tun-own");
  EXPECT_TRUE(eventbus::detail::Ignored("tun-own"));
  EXPECT_TRUE(eventbus::detail::Ignored("tun-own:2"));
  EXPECT_FALSE(eventbus::detail::Ignored("tun-own2"));
  EXPECT_FALSE(eventbus::detail::Ignored("eth0"));
  EXPECT_FALSE(eventbus::detail::Ignored(""));
  EXPECT_FALSE(eventbus::detail::Ignored(":1"));
}

// One client of the private bus: logind itself once it takes the name, or
// anybody else.
class Peer {
 public:
  explicit Peer(const std::string& address) {
    ok_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0;
  }
  ~Peer() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool TakeLogindsName() { return ok_ && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0; }
  bool DropLogindsName() { return ok_ && sd_bus_release_name(bus_, "org.freedesktop.login1") >= 0; }
  std::string UniqueName() {
    const char* n = nullptr;
    return ok_ && sd_bus_get_unique_name(bus_, &n) >= 0 ? n : "";
  }
  // PrepareForSleep(sleeping) as a broadcast, or to one connection only.
  // Returns once the bus has routed it: a call on the same connection is
  // answered only after everything sent before it.
  bool Sleep(bool sleeping, const std::string& to = "") {
    if (!ok_) return false;
    sd_bus_message* m = nullptr;
    bool sent = sd_bus_message_new_signal(bus_, &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          "PrepareForSleep") >= 0 &&
                (to.empty() || sd_bus_message_set_destination(m, to.c_str()) >= 0) &&
                sd_bus_message_append(m, "b", int(sleeping)) >= 0 && sd_bus_send(bus_, m, nullptr) >= 0;
    sd_bus_message_unref(m);
    return sent && sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetId", nullptr, nullptr, "") >= 0;
  }
  // Returns once `to` has handled everything routed to it before: sd-bus
  // answers a peer's Ping in turn with the messages ahead of it.
  bool Sync(const std::string& to) {
    return ok_ && sd_bus_call_method(bus_, to.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                     "") >= 0;
  }
  // The unique names on the bus other than the bus's and this peer's own.
  std::vector<std::string> Others() {
    std::vector<std::string> out;
    sd_bus_message* reply = nullptr;
    if (!ok_ || sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames", nullptr, &reply, "") < 0)
      return out;
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply, &names) >= 0) {
      for (char** n = names; n && *n; ++n) {
        if ((*n)[0] == ':' && *n != UniqueName()) out.emplace_back(*n);
        free(*n);
      }
      free(names);
    }
    sd_bus_message_unref(reply);
    return out;
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
};

// The listener's clock and count: it outlives the test on a detached thread.
std::atomic<int64_t> g_wakeClockSeconds{0};
std::atomic<int> g_resumed{0};
std::chrono::steady_clock::time_point wakeClock() {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(g_wakeClockSeconds.load()));
}

TEST(ListenSystemEvents, OnlyLogindsBroadcastWakeUpsPublishResumedAtMostOncePerFiveSeconds) {
  // A bus of the test's own stands in for the system bus.
  testbus::PrivateBus bus;
  if (!bus.Start(testbus::PrivateBus::Kind::System)) GTEST_SKIP() << "dbus-daemon cannot start here";
  // Counted on the listener's thread, so that a Sync covers the count too.
  eventbus::Resumed().Hook([](bool) { g_resumed++; });
  g_wakeClockSeconds = 1000;
  Peer logind(bus.Address()), stranger(bus.Address());
  ASSERT_TRUE(logind.TakeLogindsName());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
  // Ends with an error once the bus goes away at the end of the test.
  std::thread([] { (void)eventbus::detail::listenResume(wakeClock); }).detach();

  // The listener subscribes on its own thread: wake up until it hears one.
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    g_wakeClockSeconds += 10;
    ASSERT_TRUE(logind.Sleep(false));
    heard = waitUntil([&] { return g_resumed > 0; }, 50ms);
  }
  ASSERT_TRUE(heard);
  std::string listener;
  for (const auto& n : stranger.Others()) {
    if (n != logind.UniqueName()) listener = n;
  }
  ASSERT_FALSE(listener.empty());
  ASSERT_TRUE(stranger.Sync(listener));

  // The clock moves past the gap before each one, so only the sender and
  // the destination can keep a forgery out; a real wake-up after it shows
  // the listener still counts.
  struct Case {
    const char* name;
    std::function<bool()> send;
  };
  Case forgeries[] = {
      {"a stranger's broadcast", [&] { return stranger.Sleep(false); }},
      {"a stranger's signal to the listener", [&] { return stranger.Sleep(false, listener); }},
      {"logind's signal to the listener alone", [&] { return logind.Sleep(false, listener); }},
      {"going to sleep", [&] { return logind.Sleep(true); }},
  };
  for (const auto& c : forgeries) {
    int before = g_resumed;
    g_wakeClockSeconds += 10;
    ASSERT_TRUE(c.send()) << c.name;
    ASSERT_TRUE(stranger.Sync(listener));
    EXPECT_EQ(g_resumed.load(), before) << c.name;
    g_wakeClockSeconds += 10;
    ASSERT_TRUE(logind.Sleep(false));
    ASSERT_TRUE(stranger.Sync(listener));
    EXPECT_EQ(g_resumed.load(), before + 1) << c.name;
  }

  // Within 5 s of the last wake-up another one is dropped; at 5 s it counts.
  int before = g_resumed;
  g_wakeClockSeconds += 4;
  ASSERT_TRUE(logind.Sleep(false));
  ASSERT_TRUE(stranger.Sync(listener));
  EXPECT_EQ(g_resumed.load(), before);
  g_wakeClockSeconds += 1;
  ASSERT_TRUE(logind.Sleep(false));
  ASSERT_TRUE(stranger.Sync(listener));
  EXPECT_EQ(g_resumed.load(), before + 1);

  // logind restarts under a new unique name: the old connection is nobody.
  Peer restarted(bus.Address());
  ASSERT_TRUE(logind.DropLogindsName());
  ASSERT_TRUE(restarted.TakeLogindsName());
  before = g_resumed;
  g_wakeClockSeconds += 10;
  ASSERT_TRUE(logind.Sleep(false));
  ASSERT_TRUE(stranger.Sync(listener));
  EXPECT_EQ(g_resumed.load(), before);
  g_wakeClockSeconds += 10;
  ASSERT_TRUE(restarted.Sleep(false));
  ASSERT_TRUE(stranger.Sync(listener));
  EXPECT_EQ(g_resumed.load(), before + 1);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
