/*
 * Checks the checksum arithmetic, packet classification, TCP rewriting and the building of UDP
 * datagrams and resets against reference sums computed from scratch. Packets are plain byte
 * vectors; Classify and ClassifyFrame lay views over those bytes, and RewriteTcp edits the bytes
 * through the views. A vector must therefore stay alive and keep its size while a classification
 * made from it is in use. Random inputs come from generators with fixed seeds, so a round number
 * printed by a failure can be reached again. The tests share no mutable state and can run in any
 * order.
 */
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

// The span borrows the vector's storage, so a later insert or resize that reallocates leaves it
// dangling, along with any view made from it.
std::span<uint8_t> span(std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

TEST(Checksum, MatchesTheReferenceOnOddAndEvenLengths) {
  std::mt19937 rng(7);
  // The odd lengths end in a byte that has no partner for its 16-bit word; 0 checks the empty sum
  // and 65535 the largest size an IPv4 packet can have.
  for (size_t len : {0u, 1u, 2u, 3u, 19u, 20u, 1499u, 65535u}) {
    std::vector<uint8_t> b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    EXPECT_EQ(Checksum(b), vpn::testing::ReferenceChecksum(b)) << len;
  }
  // All ones: the sum is the negative zero.
  std::vector<uint8_t> ones(40, 0xff);
  // Twenty words of 0xffff add up to 0x13ffec, which folds to 0xffec + 0x13 = 0xffff, so the
  // complement is 0.
  EXPECT_EQ(Checksum(ones), vpn::testing::ReferenceChecksum(ones));
}

TEST(Checksum, IncrementalUpdateAgreesWithFullRecomputation) {
  // RFC 1624's example and random words: changing one word and adjusting
  // gives the checksum computed afresh.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    // An even length from 2 to 60 bytes, so the buffer is made of whole words and any of them can
    // be replaced.
    std::vector<uint8_t> b(2 * (1 + rng() % 30));
    // About a quarter of the bytes are forced to 0xff, which makes carries and end-around folding
    // frequent.
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0xff : rng());
    if (round % 7 == 0) std::fill(b.begin(), b.end(), 0);
    uint16_t before = Checksum(b);
    // The offset is even because Adjust takes a word as the checksum sums it; a pair at an odd
    // offset would straddle two summed words.
    size_t at = 2 * (rng() % (b.size() / 2));
    uint16_t from = static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
    // A zero replacement in a third of the rounds, together with the cleared buffers, reaches the
    // all-zero data where the two representations of zero can part.
    uint16_t to = static_cast<uint16_t>(rng() % 3 == 0 ? 0 : rng());
    b[at] = static_cast<uint8_t>(to >> 8);
    b[at + 1] = static_cast<uint8_t>(to);
    uint16_t adjusted = Adjust(before, from, to);
    uint16_t fresh = Checksum(b);
    // +0 and -0 are the same checksum; RFC 1624 eqn 3 only ever differs
    // from a fresh computation in that representation when all data is 0.
    if (adjusted != fresh) {
      // With an all-zero buffer and a zero word replaced by zero, the fresh checksum is 0xffff,
      // while equation 3 gives ~(0x0000 + 0xffff + 0x0000) = 0. Such a pair is the one difference
      // allowed, and the next check ties it to data that is all zero after the change.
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
  // The base packet is 40 bytes: 20 of IPv4 header and 20 of TCP header without payload. That
  // fixes the limits used here: 0x4f claims a 60-byte IP header, a total of 30 leaves 10 bytes for
  // TCP, and offset 6 in byte 32 claims 24 bytes in a 20-byte segment. The IP checksum is not
  // refilled after a change, so the expected kinds also require that classification does not
  // depend on it.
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
    // Each case changes its own copy, so one mangling cannot leak into the next.
    auto b = good;
    c.mangle(b);
    EXPECT_EQ(Classify(span(b)).kind, c.kind) << c.name;
  }
  auto padded = good;
  padded.resize(good.size() + 6, 0xee);
  auto cl = Classify(span(padded));
  ASSERT_EQ(cl.kind, Kind::kTcp);
  // The view ends at the header's total length and not at the end of the buffer; otherwise the six
  // trailing bytes would count as payload and enter the transport checksum.
  EXPECT_EQ(cl.tcp->ip.Bytes().size(), good.size());
}

TEST(UdpView, LengthFieldBoundsTheDatagram) {
  auto good = vpn::testing::UdpPacket(Ip("10.0.0.1"), 5353, Ip("10.0.0.2"), 53, {1, 2, 3, 4});
  auto cl = Classify(span(good));
  ASSERT_EQ(cl.kind, Kind::kUdp);
  EXPECT_EQ(cl.udp->udp.Payload().size(), 4u);
  EXPECT_TRUE(TransportChecksumValid(cl.udp->ip));

  auto shortLen = good;
  // Bytes 24 and 25 hold the UDP length. The right value is 12, 8 of header and 4 of payload; 7
  // would not even cover the header.
  shortLen[25] = 7;  // length 7
  EXPECT_EQ(Classify(span(shortLen)).kind, Kind::kMalformed);
  auto longLen = good;
  longLen[25] = 13;  // one past the segment
  EXPECT_EQ(Classify(span(longLen)).kind, Kind::kMalformed);
  auto fragment = good;
  // This sets the more-fragments bit alone. The UDP header is still whole, but the packet must not
  // pass as kUdp, since its payload is only a part of the datagram.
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
    // Lengths from 0 to 199 cover empty and odd payloads, where the last byte is summed as the
    // high half of a word.
    s.payload.resize(rng() % 200);
    for (auto& x : s.payload) x = static_cast<uint8_t>(rng());
    // A four-byte maximum segment size option (0x05b4 = 1460) lengthens the TCP header to 24
    // bytes, so the payload no longer starts at a fixed place.
    if (round % 5 == 0) s.options = {2, 4, 0x05, 0xb4};
    auto b = vpn::testing::TcpPacket(s);
    auto cl = Classify(span(b));
    ASSERT_EQ(cl.kind, Kind::kTcp);
    Endpoint src{static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng())};
    // Every third round keeps the destination address, so a rewrite that replaces an address with
    // itself must leave the checksums right too.
    Endpoint dst{round % 3 == 0 ? s.dst : static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng())};
    // The rewrite changes b in place, so from here the old endpoints survive only in s and in the
    // returned value, which are compared next.
    auto changed = RewriteTcp(*cl.tcp, src, dst);
    EXPECT_EQ(changed.oldSrc, (Endpoint{s.src, s.sport}));
    EXPECT_EQ(changed.oldDst, (Endpoint{s.dst, s.dport}));
    EXPECT_EQ(cl.tcp->Src(), src);
    EXPECT_EQ(cl.tcp->Dst(), dst);
    EXPECT_EQ(StoredIpChecksum(b), ReferenceIpChecksum(b)) << round;
    // The reference sums the rewritten bytes from scratch, so an error in an incremental update
    // shows up here even if the endpoints read back correctly.
    EXPECT_EQ(StoredTransportChecksum(b), ReferenceTransportChecksum(b)) << round;
    EXPECT_TRUE(cl.tcp->ip.HeaderChecksumValid());
    EXPECT_TRUE(TransportChecksumValid(cl.tcp->ip));
  }
}

TEST(BuildUdp, FillsEveryFieldAndSendsAComputedZeroAsAllOnes) {
  std::vector<uint8_t> out(100);
  const Endpoint src{Ip("100.80.0.1"), 53}, dst{Ip("100.80.0.100"), 40000};
  size_t n = BuildUdp(out, src, dst, std::vector<uint8_t>{0xde, 0xad, 0xbe}, 7);
  // 20 bytes of IPv4 header, 8 of UDP header and 3 of payload.
  ASSERT_EQ(n, 31u);
  // BuildUdp returns the length and leaves the buffer's size alone; the reference functions take
  // the whole vector, so it is cut to the datagram first.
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
  // The probe has the same payload length as the final packet, so the pseudo header and the UDP
  // length add the same amount in both and only the payload word differs.
  n = BuildUdp(probe, src, dst, std::vector<uint8_t>{0, 0});
  probe.resize(n);
  uint16_t sumWithZeros = static_cast<uint16_t>(~ReferenceTransportChecksum(probe));
  // If the sum with zeros is 0x1234, the word is 0xedcb and the two add up to 0xffff, whose
  // complement is 0.
  uint16_t word = static_cast<uint16_t>(~sumWithZeros);  // sum + word == 0xffff in one's complement
  std::vector<uint8_t> zeroing(40);
  n = BuildUdp(zeroing, src, dst, std::vector<uint8_t>{static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)});
  zeroing.resize(n);
  // In UDP over IPv4 a stored 0 means that no checksum was sent. 0xffff is the same number in
  // one's complement and keeps the datagram verifiable.
  EXPECT_EQ(StoredTransportChecksum(zeroing), 0xffff);
  EXPECT_TRUE(TransportChecksumValid(Classify(span(zeroing)).udp->ip));

  // Too big for the buffer or for IPv4.
  std::vector<uint8_t> small(30);
  // Three payload bytes need 31 bytes, one more than the buffer has; failure is reported as length
  // 0.
  EXPECT_EQ(BuildUdp(small, src, dst, std::vector<uint8_t>(3)), 0u);
  std::vector<uint8_t> huge(70000);
  // 28 header bytes and 65507 of payload give 65535, the most the 16-bit total length can hold.
  // One byte more must fail although the 70000-byte buffer has room for it.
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
  // A segment with ACK is answered by a bare RST whose sequence number is the segment's ack.
  // Without ACK the reset has sequence 0 and acknowledges seq plus payload, with one more for SYN
  // or FIN: 1000 + 4 + 1 = 1005. The last row wraps modulo 2^32: 0xffffffff + 2 = 1.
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
    // A reset is two 20-byte headers without options or payload, whatever the size of the segment
    // it answers.
    ASSERT_EQ(n, 40u);
    out.resize(n);
    auto r = Classify(span(out));
    ASSERT_EQ(r.kind, Kind::kTcp);
    // The reset travels back to the sender, so the endpoints are swapped.
    EXPECT_EQ(r.tcp->Src(), cl.tcp->Dst());
    EXPECT_EQ(r.tcp->Dst(), cl.tcp->Src());
    EXPECT_EQ(r.tcp->tcp.Flags(), c.wantFlags);
    EXPECT_EQ(r.tcp->tcp.Seq(), c.wantSeq);
    EXPECT_EQ(r.tcp->tcp.AckNum(), c.wantAck);
    EXPECT_EQ(StoredIpChecksum(out), ReferenceIpChecksum(out));
    EXPECT_EQ(StoredTransportChecksum(out), ReferenceTransportChecksum(out));
  }
  // One byte less than a reset needs: nothing may be reported as built.
  std::vector<uint8_t> tiny(39);
  auto in = vpn::testing::TcpPacket({Ip("1.1.1.1"), Ip("2.2.2.2"), 1, 2, kSyn, 0, 0, {}});
  EXPECT_EQ(BuildReset(tiny, *Classify(span(in)).tcp), 0u);
}

// ---- checksums behind the offload header -------------------------------------------

// The pseudo header's fold, not complemented: what a partial field holds,
// computed from scratch (the reference checksum of the pseudo header alone,
// complemented back).
uint16_t referencePartial(const std::vector<uint8_t>& src, const std::vector<uint8_t>& dst, size_t length) {
  std::vector<uint8_t> ph(src);
  ph.insert(ph.end(), dst.begin(), dst.end());
  // The address length picks the pseudo header's layout. IPv4 has a zero, the protocol and a
  // 16-bit length; IPv6 has a 32-bit length, three zeros and the next header. The length's upper
  // half is written as 0, so it must stay below 65536.
  if (src.size() == 4) {
    ph.insert(ph.end(), {0, kProtoTcp, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  } else {
    ph.insert(ph.end(), {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, kProtoTcp});
  }
  return static_cast<uint16_t>(~vpn::testing::ReferenceChecksum(ph));
}

std::vector<uint8_t> bytesOf(uint32_t v) {
  // Big-endian, the order in which the address stands in the packet and is summed.
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// An IPv6/TCP packet: 40-byte header, 20-byte TCP header, payload; the
// checksum left 0.
std::vector<uint8_t> tcp6(const std::vector<uint8_t>& src, const std::vector<uint8_t>& dst, uint16_t sport,
                          uint16_t dport, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(60, 0);
  b[0] = 0x60;
  // The IPv6 payload length counts the TCP header and data but not the 40-byte IPv6 header, unlike
  // the IPv4 total length.
  const size_t len = 20 + payload.size();
  b[4] = static_cast<uint8_t>(len >> 8), b[5] = static_cast<uint8_t>(len);
  b[6] = kProtoTcp, b[7] = 64;
  std::copy(src.begin(), src.end(), b.begin() + 8);
  std::copy(dst.begin(), dst.end(), b.begin() + 24);
  b[40] = static_cast<uint8_t>(sport >> 8), b[41] = static_cast<uint8_t>(sport);
  b[42] = static_cast<uint8_t>(dport >> 8), b[43] = static_cast<uint8_t>(dport);
  b[52] = 5 << 4;
  b[53] = kAck;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The full checksum of an IPv6/TCP packet, from scratch.
uint16_t referenceFull6(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> ph(b.begin() + 8, b.begin() + 40);
  const size_t len = b.size() - 40;
  ph.insert(ph.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, kProtoTcp});
  ph.insert(ph.end(), b.begin() + 40, b.end());
  // The checksum field lies 16 bytes into the segment, behind 32 bytes of addresses and 8 of
  // length and protocol. It is cleared in the copy, so the function works on packets whose
  // checksum is already filled.
  ph[32 + 8 + 16] = ph[32 + 8 + 17] = 0;
  return vpn::testing::ReferenceChecksum(ph);
}

// What the system does with a partial field when it finishes the packet:
// sums the segment (field included) and stores the complement.
uint16_t complete(std::vector<uint8_t> segment, size_t field, uint16_t partial) {
  // The segment is taken by value, so the caller's bytes keep their old field.
  segment[field] = static_cast<uint8_t>(partial >> 8);
  segment[field + 1] = static_cast<uint8_t>(partial);
  return vpn::testing::ReferenceChecksum(segment);
}

TEST(OffloadChecksum, RewritesKeepEachFormRightAgainstAFreshComputation) {
  struct Case {
    const char* name;
    bool v6, partial;
    uint16_t gsoSize;  // 0: one segment
  };
  const Case cases[] = {
      {"v4 full", false, false, 0},         {"v4 partial", false, true, 0},
      {"v4 partial gso", false, true, 1000}, {"v4 full gso", false, false, 1000},
      {"v6 full", true, false, 0},          {"v6 partial", true, true, 0},
      {"v6 partial gso", true, true, 1000},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    for (int round = 0; round < 200; ++round) {
      // With a segment size of 1000 the payload of 2500 to 3499 bytes splits into three or four
      // segments, the last usually shorter; the other cases also meet an empty payload.
      std::vector<uint8_t> payload(c.gsoSize ? 2500 + rng() % 1000 : rng() % 300);
      for (auto& x : payload) x = static_cast<uint8_t>(rng());
      const ChecksumForm form = c.partial ? ChecksumForm::kPartial : ChecksumForm::kFull;
      const uint16_t sport = static_cast<uint16_t>(rng()), dport = static_cast<uint16_t>(rng());
      const uint16_t nsport = static_cast<uint16_t>(rng()), ndport = static_cast<uint16_t>(rng());
      std::vector<uint8_t> pkt, newSrc, newDst;
      size_t ipHeader = 0;
      if (!c.v6) {
        const uint32_t src = static_cast<uint32_t>(rng()), dst = static_cast<uint32_t>(rng());
        const uint32_t nsrc = static_cast<uint32_t>(rng()), ndst = static_cast<uint32_t>(rng());
        pkt = vpn::testing::TcpPacket({src, dst, sport, dport, kAck, 1, 2, payload});
        ipHeader = 20;
        if (c.partial) {
          const uint16_t f = referencePartial(bytesOf(src), bytesOf(dst), pkt.size() - 20);
          pkt[36] = static_cast<uint8_t>(f >> 8), pkt[37] = static_cast<uint8_t>(f);
        }
        // Through the frame path, as the stack reads it from the device.
        OffloadHeader h;
        // The start is counted from the packet, not from the frame: 20 is where TCP begins behind
        // the IPv4 header, and 16 is the place of the checksum field within TCP.
        if (c.partial) h.flags = kNeedsChecksum, h.checksumStart = 20, h.checksumOffset = 16;
        if (c.gsoSize) h.gsoType = kGsoTcp4, h.gsoSize = c.gsoSize, h.headerLength = 40;
        std::vector<uint8_t> frame(kOffloadHeaderSize);
        ASSERT_TRUE(WriteOffloadHeader(frame, h));
        frame.insert(frame.end(), pkt.begin(), pkt.end());
        auto cl = ClassifyFrame(span(frame));
        ASSERT_EQ(cl.kind, Kind::kTcp) << c.name;
        ASSERT_EQ(cl.offload, h) << c.name;
        ASSERT_EQ(cl.tcp->tcp.Form(), form) << c.name;
        RewriteTcp(*cl.tcp, {nsrc, nsport}, {ndst, ndport});
        // RewriteTcp edited the frame, not pkt, so the packet is copied back from behind the
        // offload header before it is checked.
        pkt.assign(frame.begin() + kOffloadHeaderSize, frame.end());
        // The IP header's own checksum must be complete in every case; only the transport checksum
        // may be partial.
        EXPECT_EQ(StoredIpChecksum(pkt), ReferenceIpChecksum(pkt)) << c.name;
        newSrc = bytesOf(nsrc), newDst = bytesOf(ndst);
      } else {
        std::vector<uint8_t> src(16), dst(16);
        newSrc.resize(16), newDst.resize(16);
        for (auto* a : {&src, &dst, &newSrc, &newDst})
          for (auto& x : *a) x = static_cast<uint8_t>(rng());
        pkt = tcp6(src, dst, sport, dport, payload);
        ipHeader = 40;
        // ClassifyFrame reports IPv6 as kOther and so offers no TCP view to rewrite; this branch
        // applies AdjustField directly to a field computed here.
        uint16_t f = c.partial ? referencePartial(src, dst, pkt.size() - 40) : referenceFull6(pkt);
        // The rewrite the NAT makes, field by field.
        f = AdjustField(f, form, src, newSrc);
        f = AdjustField(f, form, dst, newDst);
        // The old ports must be saved before the new ones overwrite bytes 40 to 43, as the
        // adjustment needs both.
        const uint8_t op[4] = {pkt[40], pkt[41], pkt[42], pkt[43]};
        const uint8_t np[4] = {static_cast<uint8_t>(nsport >> 8), static_cast<uint8_t>(nsport),
                               static_cast<uint8_t>(ndport >> 8), static_cast<uint8_t>(ndport)};
        // A partial field covers the pseudo header only. The ports belong to the segment, which is
        // summed when the packet is finished, so adjusting for them here would count the change
        // twice.
        if (!c.partial) f = AdjustField(f, form, op, np);
        std::copy(newSrc.begin(), newSrc.end(), pkt.begin() + 8);
        std::copy(newDst.begin(), newDst.end(), pkt.begin() + 24);
        std::copy(np, np + 4, pkt.begin() + 40);
        pkt[56] = static_cast<uint8_t>(f >> 8), pkt[57] = static_cast<uint8_t>(f);
      }
      const size_t field = ipHeader + 16;
      const uint16_t stored = static_cast<uint16_t>(pkt[field] << 8 | pkt[field + 1]);
      if (!c.partial) {
        EXPECT_EQ(stored, c.v6 ? referenceFull6(pkt) : ReferenceTransportChecksum(pkt)) << c.name << " " << round;
        continue;
      }
      // The field must still carry the length of the whole unsegmented TCP part; it is moved to
      // each segment's length further down.
      EXPECT_EQ(stored, referencePartial(newSrc, newDst, pkt.size() - ipHeader)) << c.name << " " << round;
      // Finish it as the system would: each segment (one without GSO) gets
      // the field moved to its own length, then the sum of its bytes. The
      // result must be the checksum that segment has when computed afresh.
      const size_t mss = c.gsoSize ? c.gsoSize : payload.size();
      const size_t total = pkt.size() - ipHeader;
      // The second condition lets a packet without payload pass through once, as a segment made of
      // the header alone.
      for (size_t off = 0; off < payload.size() || off == 0; off += mss) {
        const size_t n = std::min(mss, payload.size() - off);
        // The TCP header is copied unchanged for each segment, sequence number included. Both
        // sides of the comparison are computed from these same bytes, so that does not affect the
        // result.
        std::vector<uint8_t> seg(pkt.begin() + static_cast<long>(ipHeader), pkt.begin() + static_cast<long>(field + 4));
        seg.insert(seg.end(), pkt.begin() + static_cast<long>(field + 4), pkt.begin() + static_cast<long>(ipHeader + 20));
        seg.insert(seg.end(), payload.begin() + static_cast<long>(off), payload.begin() + static_cast<long>(off + n));
        // Adjust works on complemented checksums while the partial field holds the plain sum,
        // hence the complement before and after. For a 2500-byte payload the length word goes from
        // 2520 to 1020 in the first segment and to 520 in the last.
        const uint16_t own = static_cast<uint16_t>(~Adjust(static_cast<uint16_t>(~stored), static_cast<uint16_t>(total),
                                                           static_cast<uint16_t>(seg.size())));
        const uint16_t finished = complete(seg, 16, own);
        // The same segment as a whole packet with a full checksum.
        std::vector<uint8_t> whole(pkt.begin(), pkt.begin() + static_cast<long>(ipHeader));
        whole.insert(whole.end(), seg.begin(), seg.end());
        if (!c.v6) {
          // The IPv4 total length includes the IP header. The IP checksum is left stale here, as
          // only the transport checksum is compared.
          whole[2] = static_cast<uint8_t>(whole.size() >> 8), whole[3] = static_cast<uint8_t>(whole.size());
          EXPECT_EQ(finished, ReferenceTransportChecksum(whole)) << c.name << " " << round << " at " << off;
        } else {
          whole[4] = static_cast<uint8_t>(seg.size() >> 8), whole[5] = static_cast<uint8_t>(seg.size());
          EXPECT_EQ(finished, referenceFull6(whole)) << c.name << " " << round << " at " << off;
        }
        // With an empty payload and no GSO the step is 0, so off would stay 0 and the loop would
        // never end.
        if (payload.empty()) break;
      }
    }
  }
}

TEST(ClassifyFrame, TakesOnlyHeadersThatAgreeWithTheirPacket) {
  auto tcp = vpn::testing::TcpPacket({Ip("10.0.0.1"), Ip("10.0.0.2"), 1000, 80, kAck, 1, 0, std::vector<uint8_t>(100)});
  auto udp = vpn::testing::UdpPacket(Ip("10.0.0.1"), 5353, Ip("10.0.0.2"), 53, {1, 2, 3});
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60;
  struct Case {
    const char* name;
    OffloadHeader h;
    const std::vector<uint8_t>* packet;
    Kind kind;
    ChecksumForm form = ChecksumForm::kFull;
  };
  // The header fields are flags, GSO type, header length, segment size, checksum start and
  // checksum offset. A partial checksum must start at the transport header (20) and point at that
  // protocol's field: 16 for TCP, 6 for UDP. The ECN bit may be combined with the TCP type, and a
  // segment size above the payload, as 1448 over 100 bytes, is accepted.
  const Case cases[] = {
      {"plain tcp", {}, &tcp, Kind::kTcp},
      {"partial tcp", {kNeedsChecksum, kGsoNone, 0, 0, 20, 16}, &tcp, Kind::kTcp, ChecksumForm::kPartial},
      {"gso tcp", {kNeedsChecksum, kGsoTcp4, 40, 1448, 20, 16}, &tcp, Kind::kTcp, ChecksumForm::kPartial},
      {"gso tcp with ecn", {kNeedsChecksum, kGsoTcp4 | kGsoEcn, 40, 1448, 20, 16}, &tcp, Kind::kTcp,
       ChecksumForm::kPartial},
      {"checked already", {kChecksumValid, kGsoNone, 0, 0, 0, 0}, &tcp, Kind::kTcp},
      {"partial udp", {kNeedsChecksum, kGsoNone, 0, 0, 20, 6}, &udp, Kind::kUdp},
      {"partial starting elsewhere", {kNeedsChecksum, kGsoNone, 0, 0, 24, 16}, &tcp, Kind::kMalformed},
      {"partial pointing elsewhere", {kNeedsChecksum, kGsoNone, 0, 0, 20, 6}, &tcp, Kind::kMalformed},
      {"gso without a size", {kNeedsChecksum, kGsoTcp4, 40, 0, 20, 16}, &tcp, Kind::kMalformed},
      {"gso tcp on udp", {kNeedsChecksum, kGsoTcp4, 28, 1000, 20, 6}, &udp, Kind::kMalformed},
      {"udp segmentation", {kNeedsChecksum, kGsoUdp, 28, 1000, 20, 6}, &udp, Kind::kMalformed},
      {"unknown gso", {0, 9, 0, 1000, 0, 0}, &tcp, Kind::kMalformed},
      {"gso tcp6 on ipv4", {kNeedsChecksum, kGsoTcp6, 40, 1000, 20, 16}, &tcp, Kind::kOther},
      {"ipv6", {kNeedsChecksum, kGsoTcp6, 60, 1000, 40, 16}, &v6, Kind::kOther},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> frame(kOffloadHeaderSize);
    ASSERT_TRUE(WriteOffloadHeader(frame, c.h));
    EXPECT_EQ(ParseOffloadHeader(frame), c.h) << c.name;
    frame.insert(frame.end(), c.packet->begin(), c.packet->end());
    auto cl = ClassifyFrame(span(frame));
    EXPECT_EQ(cl.kind, c.kind) << c.name;
    // The TCP view is read only for packets classified as TCP; the other kinds are settled by the
    // kind alone.
    if (cl.kind == Kind::kTcp) EXPECT_EQ(cl.tcp->tcp.Form(), c.form) << c.name;
  }
  // The header is little-endian on the wire.
  std::vector<uint8_t> wire(kOffloadHeaderSize);
  WriteOffloadHeader(wire, {kNeedsChecksum, kGsoTcp4, 0x0102, 0x0304, 0x0506, 0x0708});
  // Each 16-bit field goes out low byte first, so 0x0102 becomes 2, 1; the two leading ones are
  // the single-byte flags and type.
  EXPECT_EQ(wire, (std::vector<uint8_t>{1, 1, 2, 1, 4, 3, 6, 5, 8, 7}));
  // A frame one byte shorter than the offload header must be refused before any packet is looked
  // for behind it.
  std::vector<uint8_t> cut(kOffloadHeaderSize - 1);
  EXPECT_EQ(ClassifyFrame(span(cut)).kind, Kind::kMalformed);
}

}  // namespace
}  // namespace vpn::packet
