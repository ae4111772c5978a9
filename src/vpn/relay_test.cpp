/*
 * Pins the byte layout of SOCKS5 UDP datagrams and of the associate handshake, and the address
 * forms from which a relay can be made. The codec tests compare whole byte vectors, so a shifted
 * field or a swapped byte order shows at once. The tests share no state.
 */
#include "vpn/relay.h"

#include <gtest/gtest.h>

#include "vpn/testing/packets.h"

namespace vpn {
namespace {

using vpn::testing::Ip;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Socks5Udp, EncodesTheRfc1928HeaderForIpv4) {
  std::vector<uint8_t> payload{0x78, 0x79};
  auto d = socks5::EncodeUdp({Ip("10.0.0.1"), 53}, payload);
  // Port 53 is 0x0035 with the high byte first: 0, 0x35. The payload follows the 10-byte header
  // unchanged.
  EXPECT_EQ(bytes(d), (std::vector<uint8_t>{0, 0, 0, 1, 10, 0, 0, 1, 0, 0x35, 0x78, 0x79}));
}

TEST(Socks5Udp, DecodesEveryAddressTypeAndRefusesCutHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<std::vector<uint8_t>> payload;
  };
  // In the keyed row the first byte is 1: after the port come a two-byte length, 0 2, and that
  // many key bytes, which leaves 'z' as payload. An empty payload is a result and differs from
  // nullopt.
  const Case cases[] = {
      {"ipv4", {0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'h', 'i'}, std::vector<uint8_t>{'h', 'i'}},
      {"ipv4 empty", {0, 0, 0, 1, 10, 0, 0, 1, 0, 53}, std::vector<uint8_t>{}},
      {"domain", {0, 0, 0, 3, 3, 'a', 'b', 'c', 0, 53, 'x'}, std::vector<uint8_t>{'x'}},
      {"ipv6", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'y'}, std::vector<uint8_t>{'y'}},
      {"keyed", {1, 0, 0, 1, 10, 0, 0, 1, 0, 53, 0, 2, 'k', 'k', 'z'}, std::vector<uint8_t>{'z'}},
      {"bad flag", {2, 0, 0, 1, 10, 0, 0, 1, 0, 53}, std::nullopt},
      {"bad atyp", {0, 0, 0, 9, 10, 0, 0, 1, 0, 53}, std::nullopt},
      {"cut address", {0, 0, 0, 1, 10, 0}, std::nullopt},
      {"cut domain", {0, 0, 0, 3, 9, 'a'}, std::nullopt},
      {"cut key", {1, 0, 0, 1, 10, 0, 0, 1, 0, 53, 0, 9, 'k'}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = socks5::DecodeUdp(c.datagram);
    // Ends the test on a mismatch, so *c.payload below is dereferenced only when it holds a value.
    ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), *c.payload) << c.name;
    }
  }
}

TEST(Socks5Udp, AssociateRequestIsGreetingThenAssociate) {
  EXPECT_EQ(bytes(socks5::AssociateRequest()), (std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(Socks5Relay, NewTakesOnlyHostAndPort) {
  EXPECT_TRUE(Socks5Relay::New("127.0.0.1:10800").ok());
  EXPECT_TRUE(Socks5Relay::New("[::1]:10800").ok());
  auto unix = Socks5Relay::New("/run/varnell.sock");
  ASSERT_FALSE(unix.ok());
  EXPECT_NE(unix.error().Message().find("unix socket"), std::string::npos);
  EXPECT_FALSE(Socks5Relay::New("127.0.0.1").ok());
  // Ports 0 and 70000 lie outside 1 to 65535.
  EXPECT_FALSE(Socks5Relay::New("127.0.0.1:0").ok());
  EXPECT_FALSE(Socks5Relay::New("127.0.0.1:70000").ok());
  EXPECT_FALSE(Socks5Relay::New("localhost:10800").ok());
}

}  // namespace
}  // namespace vpn
