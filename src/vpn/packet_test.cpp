#include "vpn/packet.h"

#include <gtest/gtest.h>

#include <random>

#include "vpn/testing/packets.h"

namespace vpn::packet {
namespace {

using vpn::testing::Ip;
using vpn::testing::ReferenceIpChecksum;
using vpn::testing::ReferenceTransportChecksum;
using vpn::testing::StoredIpChecksum;
using vpn::testing::StoredTransportChecksum;
using vpn::testing::TcpSpec;

std::span<uint8_t> span(std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

TEST(Checksum, MatchesTheReferenceOnOddAndEvenLengths) {
  std::mt19937 rng(7);
  for (size_t len : {0u, 1u, 2u, 3u, 19u, 20u, 1499u, 65535u}) {
    std::vector<uint8_t> b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    EXPECT_EQ(Checksum(b), vpn::testing::ReferenceChecksum(b)) << len;
  }
  // All ones: the sum is the negative zero.
  std::vector<uint8_t> ones(40, 0xff);
  EXPECT_EQ(Checksum(ones), vpn::testing::ReferenceChecksum(ones));
}

TEST(Checksum, IncrementalUpdateAgreesWithFullRecomputation) {
  // RFC 1624's example and random words: changing one word and adjusting
  // gives the checksum computed afresh.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> b(2 * (1 + rng() % 30));
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0xff : rng());
    if (round % 7 == 0) std::fill(b.begin(), b.end(), 0);
    uint16_t before = Checksum(b);
    size_t at = 2 * (rng() % (b.size() / 2));
    uint16_t from = static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
    uint16_t to = static_cast<uint16_t>(rng() % 3 == 0 ? 0 : rng());
    b[at] = static_cast<uint8_t>(to >> 8);
    b[at + 1] = static_cast<uint8_t>(to);
    uint16_t adjusted = Adjust(before, from, to);
    uint16_t fresh = Checksum(b);
    // +0 and -0 are the same checksum; RFC 1624 eqn 3 only ever differs
    // from a fresh computation in that representation when all data is 0.
    if (adjusted != fresh) {
      EXPECT_TRUE((adjusted == 0 && fresh == 0xffff) || (adjusted == 0xffff && fresh == 0)) << round;
      EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) << round;
    }
  }
}

TEST(Ipv4View, ParseRejectsWhatItCannotReadSafely) {
  auto good = vpn::testing::TcpPacket({Ip("10.0.0.1"), Ip("10.0.0.2"), 1000, 80, kSyn, 1, 0, {}, {}, 1});
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mangle;
    Kind kind;
  };
  const Case cases[] = {
      {"whole", [](auto&) {}, Kind::kTcp},
      {"empty", [](auto& b) { b.clear(); }, Kind::kMalformed},
      {"short header", [](auto& b) { b.resize(19); }, Kind::kMalformed},
      {"version 5", [](auto& b) { b[0] = 0x55; }, Kind::kMalformed},
      {"ipv6", [](auto& b) { b[0] = 0x60; }, Kind::kOther},
      {"ihl 4", [](auto& b) { b[0] = 0x44; }, Kind::kMalformed},
      {"ihl past total", [](auto& b) { b[0] = 0x4f; }, Kind::kMalformed},
      {"total past span", [](auto& b) { b.resize(b.size() - 1); }, Kind::kMalformed},
      {"total below header", [](auto& b) { b[2] = 0, b[3] = 19; }, Kind::kMalformed},
      {"tcp header cut", [](auto& b) { b.resize(30), b[2] = 0, b[3] = 30; }, Kind::kMalformed},
      {"tcp offset 4", [](auto& b) { b[32] = 0x40; }, Kind::kMalformed},
      {"tcp offset past segment", [](auto& b) { b[32] = 0x60; }, Kind::kMalformed},
      {"more fragments", [](auto& b) { b[6] |= 0x20; }, Kind::kFragment},
      {"fragment offset", [](auto& b) { b[7] = 1; }, Kind::kFragment},
      {"icmp", [](auto& b) { b[9] = 1; }, Kind::kOther},
      {"padding after total", [](auto& b) { b.push_back(0), b.push_back(0); }, Kind::kTcp},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.mangle(b);
    EXPECT_EQ(Classify(span(b)).kind, c.kind) << c.name;
  }
  auto padded = good;
  padded.resize(good.size() + 6, 0xee);
  auto cl = Classify(span(padded));
  ASSERT_EQ(cl.kind, Kind::kTcp);
  EXPECT_EQ(cl.tcp->ip.Bytes().size(), good.size());
}

TEST(UdpView, LengthFieldBoundsTheDatagram) {
  auto good = vpn::testing::UdpPacket(Ip("10.0.0.1"), 5353, Ip("10.0.0.2"), 53, {1, 2, 3, 4});
  auto cl = Classify(span(good));
  ASSERT_EQ(cl.kind, Kind::kUdp);
  EXPECT_EQ(cl.udp->udp.Payload().size(), 4u);
  EXPECT_TRUE(TransportChecksumValid(cl.udp->ip));

  auto shortLen = good;
  shortLen[25] = 7;  // length 7
  EXPECT_EQ(Classify(span(shortLen)).kind, Kind::kMalformed);
  auto longLen = good;
  longLen[25] = 13;  // one past the segment
  EXPECT_EQ(Classify(span(longLen)).kind, Kind::kMalformed);
  auto fragment = good;
  fragment[6] = 0x20;  // first fragment of a bigger datagram
  EXPECT_EQ(Classify(span(fragment)).kind, Kind::kFragment);
}

TEST(RewriteTcp, FixesBothChecksumsAndReportsWhatChanged) {
  std::mt19937 rng(3);
  for (int round = 0; round < 5000; ++round) {
    TcpSpec s;
    s.src = static_cast<uint32_t>(rng());
    s.dst = static_cast<uint32_t>(rng());
    s.sport = static_cast<uint16_t>(rng());
    s.dport = static_cast<uint16_t>(rng());
    s.flags = static_cast<uint8_t>(rng() & 0x3f);
    s.seq = static_cast<uint32_t>(rng());
    s.ack = static_cast<uint32_t>(rng());
    s.payload.resize(rng() % 200);
    for (auto& x : s.payload) x = static_cast<uint8_t>(rng());
    if (round % 5 == 0) s.options = {2, 4, 0x05, 0xb4};
    auto b = vpn::testing::TcpPacket(s);
    auto cl = Classify(span(b));
    ASSERT_EQ(cl.kind, Kind::kTcp);
    Endpoint src{static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng())};
    Endpoint dst{round % 3 == 0 ? s.dst : static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng())};
    auto changed = RewriteTcp(*cl.tcp, src, dst);
    EXPECT_EQ(changed.oldSrc, (Endpoint{s.src, s.sport}));
    EXPECT_EQ(changed.oldDst, (Endpoint{s.dst, s.dport}));
    EXPECT_EQ(cl.tcp->Src(), src);
    EXPECT_EQ(cl.tcp->Dst(), dst);
    EXPECT_EQ(StoredIpChecksum(b), ReferenceIpChecksum(b)) << round;
    EXPECT_EQ(StoredTransportChecksum(b), ReferenceTransportChecksum(b)) << round;
    EXPECT_TRUE(cl.tcp->ip.HeaderChecksumValid());
    EXPECT_TRUE(TransportChecksumValid(cl.tcp->ip));
  }
}

TEST(BuildUdp, FillsEveryFieldAndSendsAComputedZeroAsAllOnes) {
  std::vector<uint8_t> out(100);
  const Endpoint src{Ip("100.80.0.1"), 53}, dst{Ip("100.80.0.100"), 40000};
  size_t n = BuildUdp(out, src, dst, std::vector<uint8_t>{0xde, 0xad, 0xbe}, 7);
  ASSERT_EQ(n, 31u);
  out.resize(n);
  auto cl = Classify(span(out));
  ASSERT_EQ(cl.kind, Kind::kUdp);
  EXPECT_EQ(cl.udp->Src(), src);
  EXPECT_EQ(cl.udp->Dst(), dst);
  EXPECT_EQ(cl.udp->ip.Id(), 7);
  EXPECT_EQ(StoredIpChecksum(out), ReferenceIpChecksum(out));
  EXPECT_EQ(StoredTransportChecksum(out), ReferenceTransportChecksum(out));

  // Pick two payload bytes that make the sum all ones, so the checksum
  // computes to 0: it must go out as 0xFFFF.
  std::vector<uint8_t> probe(40);
  n = BuildUdp(probe, src, dst, std::vector<uint8_t>{0, 0});
  probe.resize(n);
  uint16_t sumWithZeros = static_cast<uint16_t>(~ReferenceTransportChecksum(probe));
  uint16_t word = static_cast<uint16_t>(~sumWithZeros);  // sum + word == 0xffff in one's complement
  std::vector<uint8_t> zeroing(40);
  n = BuildUdp(zeroing, src, dst, std::vector<uint8_t>{static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)});
  zeroing.resize(n);
  EXPECT_EQ(StoredTransportChecksum(zeroing), 0xffff);
  EXPECT_TRUE(TransportChecksumValid(Classify(span(zeroing)).udp->ip));

  // Too big for the buffer or for IPv4.
  std::vector<uint8_t> small(30);
  EXPECT_EQ(BuildUdp(small, src, dst, std::vector<uint8_t>(3)), 0u);
  std::vector<uint8_t> huge(70000);
  EXPECT_EQ(BuildUdp(huge, src, dst, std::vector<uint8_t>(65535 - 28)), 65535u);
  EXPECT_EQ(BuildUdp(huge, src, dst, std::vector<uint8_t>(65535 - 27)), 0u);
}

TEST(BuildReset, AnswersAsRfc793Says) {
  struct Case {
    uint8_t flags;
    uint32_t seq, ack;
    size_t payload;
    uint8_t wantFlags;
    uint32_t wantSeq, wantAck;
  };
  const Case cases[] = {
      {kSyn, 1000, 0, 0, kRst | kAck, 0, 1001},
      {kAck, 1000, 5000, 10, kRst, 5000, 0},
      {kAck | kPsh, 1000, 77, 3, kRst, 77, 0},
      {kFin, 1000, 0, 4, kRst | kAck, 0, 1005},
      {0, 0xffffffff, 0, 2, kRst | kAck, 0, 1},
  };
  for (const auto& c : cases) {
    auto in = vpn::testing::TcpPacket(
        {Ip("100.80.0.100"), Ip("100.80.0.10"), 40000, 80, c.flags, c.seq, c.ack, std::vector<uint8_t>(c.payload)});
    auto cl = Classify(span(in));
    ASSERT_EQ(cl.kind, Kind::kTcp);
    std::vector<uint8_t> out(64);
    size_t n = BuildReset(out, *cl.tcp);
    ASSERT_EQ(n, 40u);
    out.resize(n);
    auto r = Classify(span(out));
    ASSERT_EQ(r.kind, Kind::kTcp);
    EXPECT_EQ(r.tcp->Src(), cl.tcp->Dst());
    EXPECT_EQ(r.tcp->Dst(), cl.tcp->Src());
    EXPECT_EQ(r.tcp->tcp.Flags(), c.wantFlags);
    EXPECT_EQ(r.tcp->tcp.Seq(), c.wantSeq);
    EXPECT_EQ(r.tcp->tcp.AckNum(), c.wantAck);
    EXPECT_EQ(StoredIpChecksum(out), ReferenceIpChecksum(out));
    EXPECT_EQ(StoredTransportChecksum(out), ReferenceTransportChecksum(out));
  }
  std::vector<uint8_t> tiny(39);
  auto in = vpn::testing::TcpPacket({Ip("1.1.1.1"), Ip("2.2.2.2"), 1, 2, kSyn, 0, 0, {}});
  EXPECT_EQ(BuildReset(tiny, *Classify(span(in)).tcp), 0u);
}

}  // namespace
}  // namespace vpn::packet
