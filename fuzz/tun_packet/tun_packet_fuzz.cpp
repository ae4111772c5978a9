// Packets as they might come out of the TUN device, through the codec and
// one long-lived NAT table (with a clock that moves on each input):
// - nothing reads or writes outside the packet;
// - a TCP segment whose checksums verified still verifies after the rewrite,
//   and an answering RST always parses and verifies;
// - a UDP payload built into a reply parses back to the same payload with a
//   checksum that verifies and is never 0;
// - with the top bit of the first byte set, the rest is a frame behind an offload
//   header: a header that ClassifyFrame takes agrees with its packet, and a
//   partial checksum that held the pseudo header's sum still does after
//   the rewrite.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vpn/nat.h"
#include "vpn/packet.h"

namespace {

using namespace vpn;

constexpr uint32_t kA = 0x64500064;  // 100.80.0.100
constexpr uint32_t kB = 0x64500065;  // 100.80.0.101

NatTable& table() {
  static NatTable* t = [] {
    NatConfig c;
    c.local = kA;
    c.listenPort = 4321;
    c.spare = kB;
    c.firstPort = 60000;  // a small range, so exhaustion and cool-down are reached
    c.maxEntries = 64;
    return new NatTable(c);
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TimePoint now = TimePoint{} + std::chrono::hours(1);
  if (size > packet::kMaxPacketSize) return 0;
  // The first byte steers the clock and which side of the table is taken.
  uint8_t steer = size > 0 ? data[0] : 0;
  now += std::chrono::milliseconds(steer * 97);
  const bool framed = (steer & 0x80) != 0;
  std::vector<uint8_t> buf(data + (framed ? 1 : 0), data + size);
  std::span<uint8_t> bytes(buf.data(), buf.size());

  auto cl = framed ? packet::ClassifyFrame(bytes) : packet::Classify(bytes);
  if (framed && cl.offload) {
    const auto& h = *cl.offload;
    if (cl.kind == packet::Kind::kTcp && (h.flags & packet::kNeedsChecksum)) {
      assert(h.checksumStart == cl.tcp->ip.HeaderLength() && h.checksumOffset == 16);
      assert(cl.tcp->tcp.Form() == packet::ChecksumForm::kPartial);
    }
    if ((h.gsoType & 0x7f) == packet::kGsoTcp4) assert(cl.kind == packet::Kind::kTcp && h.gsoSize != 0);
  }
  if (cl.kind == packet::Kind::kTcp) {
    auto& p = *cl.tcp;
    const bool partial = p.tcp.Form() == packet::ChecksumForm::kPartial;
    if (steer & 1) {
      // Make it a reply of the listener, to reach that side too.
      packet::RewriteTcp(p, {kA, 4321}, {kB, p.tcp.DstPort()});
    }
    const bool valid = p.ip.HeaderChecksumValid() &&
                       (partial ? packet::PartialChecksumValid(p) : packet::TransportChecksumValid(p.ip));
    uint8_t rst[64];
    auto v = table().Translate(p, now, rst);
    if (v.action == NatVerdict::kForward && valid) {
      assert(p.ip.HeaderChecksumValid());
      assert(partial ? packet::PartialChecksumValid(p) : packet::TransportChecksumValid(p.ip));
    }
    if (v.action == NatVerdict::kReset) {
      assert(v.resetLength == 40);
      auto r = packet::Classify({rst, v.resetLength});
      assert(r.kind == packet::Kind::kTcp);
      assert(r.tcp->ip.HeaderChecksumValid() && packet::TransportChecksumValid(r.tcp->ip));
    }
    if (steer & 2) (void)table().Accept(kB, p.tcp.DstPort(), now);
    if (steer & 4) table().RelayClosed(steer, now);
    if ((steer & 0x38) == 0x38) (void)table().Expire(now);
    assert(table().Size() <= 64);
  } else if (cl.kind == packet::Kind::kUdp) {
    auto& u = *cl.udp;
    auto payload = u.udp.Payload();
    std::vector<uint8_t> out(packet::kIpv4HeaderSize + packet::kUdpHeaderSize + payload.size());
    size_t n = packet::BuildUdp(out, u.Dst(), u.Src(), payload, u.ip.Id());
    assert(n == out.size());
    auto back = packet::Classify({out.data(), n});
    assert(back.kind == packet::Kind::kUdp);
    assert(back.udp->Src() == u.Dst() && back.udp->Dst() == u.Src());
    assert(back.udp->udp.Payload().size() == payload.size());
    assert(payload.empty() || std::memcmp(back.udp->udp.Payload().data(), payload.data(), payload.size()) == 0);
    assert(back.udp->udp.Checksum() != 0);
    assert(packet::TransportChecksumValid(back.udp->ip));
  }
  return 0;
}
