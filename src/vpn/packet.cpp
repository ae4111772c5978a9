/*
 * Parses and rewrites IPv4, TCP and UDP packets in place and builds UDP packets and TCP resets
 * from nothing. Incoming bytes go through ClassifyFrame or Classify, whose Parse functions check
 * the lengths that the accessors later rely on; the resulting views share the caller's buffer, so
 * RewriteTcp changes the packet itself. Rewriting updates checksums from the old and new field
 * values, so the old value must be read before it is overwritten. Built packets are summed in
 * full, with their checksum field zeroed first.
 */
#include "vpn/packet.h"

#include <algorithm>
#include <cstring>

namespace vpn::packet {

namespace {

// Network byte order. The index is not checked, so callers must have made sure that at + 1 lies
// inside the span.
void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// One round can produce a new carry, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, and
// then 1.
uint32_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// A minimal IPv4 header without options, checksum filled.
void writeIpv4Header(std::span<uint8_t> out, uint16_t total, uint16_t id, uint8_t protocol, uint32_t src,
                     uint32_t dst) {
  // Version 4 and a header of 5 words, 20 bytes.
  out[0] = 0x45;
  out[1] = 0;
  put16(out, 2, total);
  put16(out, 4, id);
  put16(out, 6, 0x4000);  // don't fragment
  out[8] = 64;
  out[9] = protocol;
  // The checksum covers its own field, which must be zero while the header is summed, whatever the
  // buffer held before.
  put16(out, 10, 0);
  put32(out, 12, src);
  put32(out, 16, dst);
  put16(out, 10, Checksum(out.first(kIpv4HeaderSize)));
}

}  // namespace

// The result is already folded to 16 bits and can be passed on as `initial` for more data. Only
// the last piece of such a chain may have an odd length, because the padding would shift the words
// that follow.
uint32_t Sum(std::span<const uint8_t> bytes, uint32_t initial) {
  // 64 bits keep the carries even when a large `initial` is added to a long buffer.
  uint64_t sum = initial;
  size_t i = 0;
  const size_t n = bytes.size();
  for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte is the high half of its word: 0xab counts as 0xab00.
  if (i < n) sum += static_cast<uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

uint16_t Finish(uint32_t sum) { return static_cast<uint16_t>(~fold(sum) & 0xffff); }

// Left unfolded: the largest result is 327930, so there is ample room in 32 bits.
uint32_t PseudoHeaderSum(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t length) {
  return (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + protocol + length;
}

uint16_t Adjust(uint16_t checksum, uint16_t from, uint16_t to) {
  // ~ works on int and would set the upper bits, so each complement is cut back to 16 bits before
  // adding. If the only word changes from 1 to 3, the checksum 0xfffe gives 1 + 0xfffe + 3 =
  // 0x10002, folded to 3, and the complement 0xfffc is the new checksum.
  uint32_t sum = static_cast<uint16_t>(~checksum) + static_cast<uint32_t>(static_cast<uint16_t>(~from)) + to;
  return static_cast<uint16_t>(~fold(sum) & 0xffff);
}

uint16_t Adjust32(uint16_t checksum, uint32_t from, uint32_t to) {
  checksum = Adjust(checksum, static_cast<uint16_t>(from >> 16), static_cast<uint16_t>(to >> 16));
  return Adjust(checksum, static_cast<uint16_t>(from), static_cast<uint16_t>(to));
}

// A partial field is complemented on the way in and out so that one Adjust serves both forms: a
// partial 0x0001 whose word goes from 1 to 3 passes through 0xfffe and 0xfffc and ends as 0x0003.
uint16_t AdjustField(uint16_t field, ChecksumForm form, std::span<const uint8_t> from, std::span<const uint8_t> to) {
  // A full field is the complement of the sum, so it moves against the
  // data (RFC 1624); a partial field is the sum itself and moves with it.
  uint16_t c = form == ChecksumForm::kFull ? field : static_cast<uint16_t>(~field);
  // Only whole words present in both spans are counted.
  const size_t n = std::min(from.size(), to.size());
  for (size_t i = 0; i + 1 < n; i += 2)
    c = Adjust(c, static_cast<uint16_t>(from[i] << 8 | from[i + 1]), static_cast<uint16_t>(to[i] << 8 | to[i + 1]));
  return form == ChecksumForm::kFull ? c : static_cast<uint16_t>(~c);
}

// ---- the offload header -----------------------------------------------------------

std::optional<OffloadHeader> ParseOffloadHeader(std::span<const uint8_t> b) {
  // Length is the sole check here; whether the values fit the packet is decided in ClassifyFrame.
  if (b.size() < kOffloadHeaderSize) return std::nullopt;
  auto le16 = [&](size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
  OffloadHeader h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.headerLength = le16(2);
  h.gsoSize = le16(4);
  h.checksumStart = le16(6);
  h.checksumOffset = le16(8);
  return h;
}

bool WriteOffloadHeader(std::span<uint8_t> out, const OffloadHeader& h) {
  if (out.size() < kOffloadHeaderSize) return false;
  auto le16 = [&](size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  out[0] = h.flags;
  out[1] = h.gsoType;
  le16(2, h.headerLength);
  le16(4, h.gsoSize);
  le16(6, h.checksumStart);
  le16(8, h.checksumOffset);
  return true;
}

// ---- Ipv4View ----------------------------------------------------------------

std::optional<Ipv4View> Ipv4View::Parse(std::span<uint8_t> bytes) {
  if (bytes.size() < kIpv4HeaderSize) return std::nullopt;
  if ((bytes[0] >> 4) != 4) return std::nullopt;
  size_t ihl = static_cast<size_t>(bytes[0] & 0x0f) * 4;
  size_t total = static_cast<size_t>(bytes[2] << 8 | bytes[3]);
  // total >= ihl keeps Payload() from starting past the end of the view, and total <= bytes.size()
  // refuses a truncated packet.
  if (ihl < kIpv4HeaderSize || total < ihl || total > bytes.size()) return std::nullopt;
  return Ipv4View(bytes.first(total));
}

// Summed together with its own checksum field, an intact header gives all ones.
bool Ipv4View::HeaderChecksumValid() const { return fold(Sum(b_.first(HeaderLength()))) == 0xffff; }

void Ipv4View::SetSrc(uint32_t addr) {
  // The checksum goes first because it needs the old address, which the next line overwrites. The
  // TCP checksum also covers this address and is not touched here; AddressChanged does that part.
  put16(b_, 10, Adjust32(HeaderChecksum(), Src(), addr));
  put32(b_, 12, addr);
}

void Ipv4View::SetDst(uint32_t addr) {
  put16(b_, 10, Adjust32(HeaderChecksum(), Dst(), addr));
  put32(b_, 16, addr);
}

// ---- TcpView -----------------------------------------------------------------

std::optional<TcpView> TcpView::Parse(std::span<uint8_t> segment) {
  if (segment.size() < kTcpHeaderSize) return std::nullopt;
  size_t off = static_cast<size_t>(segment[12] >> 4) * 4;
  // An offset equal to the segment size is allowed and means no payload.
  if (off < kTcpHeaderSize || off > segment.size()) return std::nullopt;
  return TcpView(segment);
}

// A FIN with 10 bytes of data takes 11 numbers, so if it starts at 1001 it is acknowledged by
// 1012.
uint32_t TcpView::SeqLength() const {
  return static_cast<uint32_t>(PayloadLength()) + (Has(kSyn) ? 1 : 0) + (Has(kFin) ? 1 : 0);
}

// Ports are not in the pseudo header: a partial field leaves them to the
// system, which sums the segment as it then is.
void TcpView::SetSrcPort(uint16_t port) {
  if (form_ == ChecksumForm::kFull) set16(16, Adjust(Checksum(), SrcPort(), port));
  set16(0, port);
}

void TcpView::SetDstPort(uint16_t port) {
  if (form_ == ChecksumForm::kFull) set16(16, Adjust(Checksum(), DstPort(), port));
  set16(2, port);
}

// Changes the checksum field alone. It belongs with one SetSrc or SetDst on the IPv4 view; calling
// it twice for the same change would spoil the checksum.
void TcpView::AddressChanged(uint32_t from, uint32_t to) {
  const uint8_t f[4] = {static_cast<uint8_t>(from >> 24), static_cast<uint8_t>(from >> 16),
                        static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(from)};
  const uint8_t t[4] = {static_cast<uint8_t>(to >> 24), static_cast<uint8_t>(to >> 16), static_cast<uint8_t>(to >> 8),
                        static_cast<uint8_t>(to)};
  set16(16, AdjustField(Checksum(), form_, f, t));
}

// ---- UdpView -----------------------------------------------------------------

std::optional<UdpView> UdpView::Parse(std::span<uint8_t> segment) {
  if (segment.size() < kUdpHeaderSize) return std::nullopt;
  // The length field, not the span, sets the end of the view, so bytes after the datagram are left
  // out of the payload and the checksum.
  size_t len = static_cast<size_t>(segment[4] << 8 | segment[5]);
  if (len < kUdpHeaderSize || len > segment.size()) return std::nullopt;
  return UdpView(segment.first(len));
}

// ---- whole packets -------------------------------------------------------------

Classified Classify(std::span<uint8_t> bytes) {
  // The kind starts as kMalformed, so the early returns for a TCP or UDP header that fails to
  // parse need not set it. Checksums are not verified here.
  Classified c;
  auto ip = Ipv4View::Parse(bytes);
  if (!ip) {
    c.kind = !bytes.empty() && (bytes[0] >> 4) == 6 ? Kind::kOther : Kind::kMalformed;
    return c;
  }
  // This must come before the protocol switch: a later fragment has data where the transport
  // header would be.
  if (ip->IsFragment()) {
    c.kind = Kind::kFragment;
    return c;
  }
  switch (ip->Protocol()) {
    case kProtoTcp: {
      auto tcp = TcpView::Parse(ip->Payload());
      if (!tcp) return c;
      c.kind = Kind::kTcp;
      c.tcp = TcpPacket{*ip, *tcp};
      return c;
    }
    case kProtoUdp: {
      auto udp = UdpView::Parse(ip->Payload());
      if (!udp) return c;
      c.kind = Kind::kUdp;
      c.udp = UdpPacket{*ip, *udp};
      return c;
    }
    default:
      c.kind = Kind::kOther;
      return c;
  }
}

Classified ClassifyFrame(std::span<uint8_t> frame) {
  Classified bad;
  auto h = ParseOffloadHeader(frame);
  if (!h) return bad;
  // The ECN bit is a flag on top of the type: 0x81 is TCP over IPv4 with ECN and becomes 1.
  const uint8_t gso = h->gsoType & static_cast<uint8_t>(~kGsoEcn);
  if (gso != kGsoNone && gso != kGsoTcp4 && gso != kGsoTcp6) return bad;
  if (gso != kGsoNone && h->gsoSize == 0) return bad;
  auto packet = frame.subspan(kOffloadHeaderSize);
  const bool v6 = !packet.empty() && (packet[0] >> 4) == 6;
  if (gso == kGsoTcp6 || v6) {
    // IPv6 is not ours (dropped as kOther), whatever its header says.
    Classified c;
    c.kind = gso == kGsoTcp4 ? Kind::kMalformed : Kind::kOther;
    if (c.kind == Kind::kOther) c.offload = h;
    return c;
  }
  Classified c = Classify(packet);
  if (c.kind == Kind::kMalformed) return c;
  if (gso == kGsoTcp4 && c.kind != Kind::kTcp) return bad;
  if (h->flags & kNeedsChecksum) {
    // checksumStart counts from the start of the IPv4 packet, checksumOffset from checksumStart.
    // For TCP after a 20-byte header they must be 20 and 16, for UDP 20 and 6.
    size_t at = 0, field = 0;
    if (c.kind == Kind::kTcp) {
      at = c.tcp->ip.HeaderLength();
      field = 16;
    } else if (c.kind == Kind::kUdp) {
      at = c.udp->ip.HeaderLength();
      field = 6;
    } else {
      // Another protocol or a fragment: dropped anyway, nothing to check.
      c.offload = h;
      return c;
    }
    if (h->checksumStart != at || h->checksumOffset != field) return bad;
    // Must happen before any rewrite, since the setters choose their arithmetic by this form.
    if (c.tcp) c.tcp->tcp.SetForm(ChecksumForm::kPartial);
  }
  c.offload = h;
  return c;
}

Rewritten RewriteTcp(TcpPacket& p, Endpoint src, Endpoint dst) {
  // Copies of the old endpoints, taken first because p reads from the bytes about to change. Each
  // field is compared with them, and unchanged ones are skipped.
  Rewritten r{p.Src(), p.Dst()};
  if (src.addr != r.oldSrc.addr) {
    p.tcp.AddressChanged(r.oldSrc.addr, src.addr);
    p.ip.SetSrc(src.addr);
  }
  if (dst.addr != r.oldDst.addr) {
    p.tcp.AddressChanged(r.oldDst.addr, dst.addr);
    p.ip.SetDst(dst.addr);
  }
  if (src.port != r.oldSrc.port) p.tcp.SetSrcPort(src.port);
  if (dst.port != r.oldDst.port) p.tcp.SetDstPort(dst.port);
  return r;
}

size_t BuildUdp(std::span<uint8_t> out, Endpoint src, Endpoint dst, std::span<const uint8_t> payload,
                uint16_t id) {
  const size_t total = kIpv4HeaderSize + kUdpHeaderSize + payload.size();
  // Leaves at most 65507 bytes of payload. Nothing is written when the packet does not fit.
  if (total > kMaxPacketSize || total > out.size()) return 0;
  writeIpv4Header(out, static_cast<uint16_t>(total), id, kProtoUdp, src.addr, dst.addr);
  auto udp = out.subspan(kIpv4HeaderSize, kUdpHeaderSize + payload.size());
  const auto udpLen = static_cast<uint16_t>(udp.size());
  put16(udp, 0, src.port);
  put16(udp, 2, dst.port);
  put16(udp, 4, udpLen);
  put16(udp, 6, 0);
  // An empty span may hold a null pointer, which memmove must not be given even for zero bytes.
  // The headers are already written here, so the payload must not lie in the first 28 bytes of
  // `out`.
  if (!payload.empty()) std::memmove(udp.data() + kUdpHeaderSize, payload.data(), payload.size());
  uint16_t sum = Finish(Sum(udp, PseudoHeaderSum(src.addr, dst.addr, kProtoUdp, udpLen)));
  // RFC 768: a computed zero is sent as all ones; zero means "no checksum".
  put16(udp, 6, sum == 0 ? 0xffff : sum);
  return total;
}

// `in` is still read after writing has begun, so `out` must not overlap its bytes.
size_t BuildReset(std::span<uint8_t> out, const TcpPacket& in) {
  constexpr size_t total = kIpv4HeaderSize + kTcpHeaderSize;
  if (out.size() < total) return 0;
  writeIpv4Header(out, total, 0, kProtoTcp, in.ip.Dst(), in.ip.Src());
  auto tcp = out.subspan(kIpv4HeaderSize, kTcpHeaderSize);
  std::memset(tcp.data(), 0, tcp.size());
  put16(tcp, 0, in.tcp.DstPort());
  put16(tcp, 2, in.tcp.SrcPort());
  if (in.tcp.Has(kAck)) {
    put32(tcp, 4, in.tcp.AckNum());
    tcp[13] = kRst;
  } else {
    // Sequence stays 0 from the memset. A SYN with sequence 1000 and no data is answered with ACK
    // 1001.
    put32(tcp, 8, in.tcp.Seq() + in.tcp.SeqLength());
    tcp[13] = kRst | kAck;
  }
  // The data offset of 5 words sits in the upper half of the byte, giving 0x50. It must be set
  // before the checksum is computed.
  tcp[12] = 5 << 4;
  put16(tcp, 16, Finish(Sum(tcp, PseudoHeaderSum(in.ip.Dst(), in.ip.Src(), kProtoTcp, kTcpHeaderSize))));
  return total;
}

// For UDP the sum ends at the datagram's own length. Protocols other than TCP and UDP give false.
bool TransportChecksumValid(const Ipv4View& ip) {
  auto seg = ip.Payload();
  if (ip.Protocol() == kProtoUdp) {
    auto udp = UdpView::Parse(seg);
    if (!udp) return false;
    if (udp->Checksum() == 0) return true;  // sent without a checksum
    seg = udp->Bytes();
  } else if (ip.Protocol() != kProtoTcp) {
    return false;
  }
  uint32_t sum = Sum(seg, PseudoHeaderSum(ip.Src(), ip.Dst(), ip.Protocol(), static_cast<uint16_t>(seg.size())));
  return fold(sum) == 0xffff;
}

bool PartialChecksumValid(const TcpPacket& p) {
  const auto len = static_cast<uint16_t>(p.tcp.Bytes().size());
  return p.tcp.Checksum() == static_cast<uint16_t>(fold(PseudoHeaderSum(p.ip.Src(), p.ip.Dst(), kProtoTcp, len)));
}

}  // namespace vpn::packet
