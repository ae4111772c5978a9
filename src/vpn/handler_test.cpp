/*
 * Checks which addresses count as deliverable, and which flows the handler drains once the
 * subnet's own broadcast address is added to that rule. No flow is handed over; the tests only ask
 * for the decision.
 */
#include "vpn/handler.h"

#include <gtest/gtest.h>

#include "vpn/testing/packets.h"

namespace vpn {
namespace {

using vpn::testing::Ip;

TEST(Deliverable, RefusesWhatCanNeverBeRelayed) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"0.0.0.0", false},         {"127.0.0.1", false},     {"127.255.0.9", false}, {"224.0.0.251", false},
      {"239.255.255.250", false}, {"169.254.10.1", false},  {"255.255.255.255", false},
      {"100.80.0.10", true},      {"10.1.2.3", true},       {"8.8.8.8", true},      {"169.255.0.1", true},
      {"223.255.255.255", true},  {"240.0.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Deliverable(boost::asio::ip::make_address_v4(c.ip)), c.want) << c.ip;
  }
}

TEST(Handler, DrainsBroadcastMulticastLinkLocalAndTheSubnetBroadcast) {
  auto relay = Socks5Relay::New("127.0.0.1:10800");
  ASSERT_TRUE(relay.ok());
  Handler h(*nets::ParsePrefix("100.80.0.0/16"), *relay);
  EXPECT_EQ(h.BroadcastIp(), Ip("100.80.255.255"));
  const uint32_t app = Ip("100.80.0.100");
  struct Case {
    const char* name;
    uint32_t src, dst;
    bool drain;
  };
  // Deliverable sees one address and knows no subnet, so the two subnet broadcast cases rest on
  // the comparison with broadcastIp_, once for each end of the flow.
  const Case cases[] = {
      {"fake dns", app, Ip("100.80.0.1"), false},
      {"fake ip", app, Ip("100.80.0.10"), false},
      {"unmanaged ip", app, Ip("10.1.2.3"), false},
      {"limited broadcast", app, Ip("255.255.255.255"), true},
      {"subnet broadcast", app, Ip("100.80.255.255"), true},
      {"from the subnet broadcast", Ip("100.80.255.255"), Ip("100.80.0.10"), true},
      {"multicast", app, Ip("224.0.0.251"), true},
      {"link-local source", Ip("169.254.3.4"), Ip("100.80.0.10"), true},
      {"link-local destination", app, Ip("169.254.3.4"), true},
      {"unspecified source", 0, Ip("100.80.0.10"), true},
      {"loopback", app, Ip("127.0.0.1"), true},
  };
  for (const auto& c : cases) {
    // The ports stay the same throughout because the decision looks at addresses alone.
    EXPECT_EQ(h.ShouldDrain({{c.src, 5353}, {c.dst, 53}}), c.drain) << c.name;
  }
  // A /24 has its own broadcast.
  Handler small(*nets::ParsePrefix("198.18.7.0/24"), *relay);
  EXPECT_EQ(small.BroadcastIp(), Ip("198.18.7.255"));
}

}  // namespace
}  // namespace vpn
