// The VPN's packet codec: views over the bytes of one IPv4 packet with
// checked accessors, in-place rewriting with incremental checksums, and the
// two packets the stack builds itself (a UDP reply and a TCP reset).
//
// Nothing here touches a device or a socket. A view is made by Parse, which
// fails on a short or inconsistent header instead of reading past the span;
// every accessor of a parsed view stays inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vpn::packet {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr size_t kIpv4HeaderSize = 20;
inline constexpr size_t kTcpHeaderSize = 20;
inline constexpr size_t kUdpHeaderSize = 8;
inline constexpr size_t kMaxPacketSize = 65535;

// TCP flag bits as they sit in byte 13 of the header.
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;

// ---- the Internet checksum (RFC 1071) and its incremental update (RFC 1624) ----

// The one's-complement sum of the bytes as big-endian 16-bit words (an odd
// last byte is padded with zero), added to `initial`, not yet folded.
uint32_t Sum(std::span<const uint8_t> bytes, uint32_t initial = 0);
// Folds the carries of a sum into 16 bits and complements it: the value the
// checksum field takes.
uint16_t Finish(uint32_t sum);
// The checksum of the bytes alone.
inline uint16_t Checksum(std::span<const uint8_t> bytes) { return Finish(Sum(bytes)); }
// The sum of the IPv4 pseudo header of a TCP or UDP segment.
uint32_t PseudoHeaderSum(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t length);

// RFC 1624 equation 3: the checksum after one 16-bit word of the covered
// data changed from `from` to `to`, HC' = ~(~HC + ~m + m').
uint16_t Adjust(uint16_t checksum, uint16_t from, uint16_t to);
// The same for a 32-bit field (an address), as two words.
uint16_t Adjust32(uint16_t checksum, uint32_t from, uint32_t to);

// What a transport checksum field holds. kFull: the complemented sum over
// the pseudo header and the whole segment, as on the wire. kPartial: a
// packet whose checksum the system completes later (the offload header's
// "needs checksum"): only the pseudo header's folded sum, not complemented;
// the system adds the segment's own bytes, ports included, when it finishes
// it. So an address change moves a partial field the opposite way to a full
// one, and a port change does not touch it at all.
enum class ChecksumForm { kFull, kPartial };
// The field after the covered bytes `from` (an address of the pseudo
// header, 4 or 16 bytes, or any even-length field) became `to`.
uint16_t AdjustField(uint16_t field, ChecksumForm form, std::span<const uint8_t> from, std::span<const uint8_t> to);

// ---- the offload header -------------------------------------------------------
//
// A Linux TUN device opened with IFF_VNET_HDR puts this 10-byte header (the
// virtio-net header, little-endian here: the device is set so) in front of
// every packet both ways. It says whether the transport checksum is left
// partial and whether the packet is a GSO super-packet, to be cut into
// segments of gsoSize only where it leaves the machine (never, here: what
// we write back is delivered locally in one piece).

inline constexpr size_t kOffloadHeaderSize = 10;
inline constexpr uint8_t kNeedsChecksum = 0x01;  // checksum partial, from checksumStart, field at +checksumOffset
inline constexpr uint8_t kChecksumValid = 0x02;  // the system checked it already
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcp4 = 1;
inline constexpr uint8_t kGsoUdp = 3;
inline constexpr uint8_t kGsoTcp6 = 4;
inline constexpr uint8_t kGsoEcn = 0x80;  // a flag on the GSO type

struct OffloadHeader {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t headerLength = 0;  // of all headers up to the payload, a hint
  uint16_t gsoSize = 0;       // payload bytes per segment
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;
  bool operator==(const OffloadHeader&) const = default;
};

std::optional<OffloadHeader> ParseOffloadHeader(std::span<const uint8_t> bytes);
// Writes kOffloadHeaderSize bytes; false when `out` is shorter.
bool WriteOffloadHeader(std::span<uint8_t> out, const OffloadHeader& h);

// ---- views ----------------------------------------------------------------

// An IPv4 packet: the header checked (version 4, header length at least 20
// and inside the total length, total length inside the span). Bytes after
// the total length (padding) are outside the view.
class Ipv4View {
 public:
  static std::optional<Ipv4View> Parse(std::span<uint8_t> bytes);

  size_t HeaderLength() const { return static_cast<size_t>(b_[0] & 0x0f) * 4; }
  uint16_t TotalLength() const { return get16(2); }
  uint16_t Id() const { return get16(4); }
  bool MoreFragments() const { return (b_[6] & 0x20) != 0; }
  uint16_t FragmentOffset() const { return get16(6) & 0x1fff; }
  // A fragment of a larger datagram (the first one included).
  bool IsFragment() const { return MoreFragments() || FragmentOffset() != 0; }
  uint8_t Ttl() const { return b_[8]; }
  uint8_t Protocol() const { return b_[9]; }
  uint16_t HeaderChecksum() const { return get16(10); }
  uint32_t Src() const { return get32(12); }
  uint32_t Dst() const { return get32(16); }
  bool HeaderChecksumValid() const;

  // The bytes of the packet, header to total length.
  std::span<uint8_t> Bytes() const { return b_; }
  std::span<uint8_t> Payload() const { return b_.subspan(HeaderLength()); }

  // Each setter keeps the header checksum right, incrementally.
  void SetSrc(uint32_t addr);
  void SetDst(uint32_t addr);

 private:
  explicit Ipv4View(std::span<uint8_t> b) : b_(b) {}
  uint16_t get16(size_t at) const { return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]); }
  uint32_t get32(size_t at) const {
    return static_cast<uint32_t>(b_[at]) << 24 | static_cast<uint32_t>(b_[at + 1]) << 16 |
           static_cast<uint32_t>(b_[at + 2]) << 8 | b_[at + 3];
  }
  std::span<uint8_t> b_;
};

// A TCP segment: data offset at least 5 words and inside the segment.
class TcpView {
 public:
  static std::optional<TcpView> Parse(std::span<uint8_t> segment);

  uint16_t SrcPort() const { return get16(0); }
  uint16_t DstPort() const { return get16(2); }
  uint32_t Seq() const { return get32(4); }
  uint32_t AckNum() const { return get32(8); }
  size_t HeaderLength() const { return static_cast<size_t>(b_[12] >> 4) * 4; }
  uint8_t Flags() const { return b_[13]; }
  bool Has(uint8_t flag) const { return (b_[13] & flag) != 0; }
  uint16_t Checksum() const { return get16(16); }
  size_t PayloadLength() const { return b_.size() - HeaderLength(); }
  // How much sequence space the segment takes: payload, SYN and FIN.
  uint32_t SeqLength() const;
  std::span<uint8_t> Bytes() const { return b_; }

  // Which form the checksum field is in (kFull unless the packet came with
  // an offload header saying it is partial).
  ChecksumForm Form() const { return form_; }
  void SetForm(ChecksumForm form) { form_ = form; }

  // Each mutator keeps the TCP checksum right, incrementally, in its form.
  void SetSrcPort(uint16_t port);
  void SetDstPort(uint16_t port);
  // An address of the pseudo header changed from `from` to `to`.
  void AddressChanged(uint32_t from, uint32_t to);

 private:
  explicit TcpView(std::span<uint8_t> b) : b_(b) {}
  uint16_t get16(size_t at) const { return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]); }
  uint32_t get32(size_t at) const {
    return static_cast<uint32_t>(b_[at]) << 24 | static_cast<uint32_t>(b_[at + 1]) << 16 |
           static_cast<uint32_t>(b_[at + 2]) << 8 | b_[at + 3];
  }
  void set16(size_t at, uint16_t v) {
    b_[at] = static_cast<uint8_t>(v >> 8);
    b_[at + 1] = static_cast<uint8_t>(v);
  }
  std::span<uint8_t> b_;
  ChecksumForm form_ = ChecksumForm::kFull;
};

// A UDP datagram: the length field at least 8 and inside the segment; the
// view ends at that length.
class UdpView {
 public:
  static std::optional<UdpView> Parse(std::span<uint8_t> segment);

  uint16_t SrcPort() const { return get16(0); }
  uint16_t DstPort() const { return get16(2); }
  uint16_t Length() const { return get16(4); }
  uint16_t Checksum() const { return get16(6); }
  std::span<uint8_t> Payload() const { return b_.subspan(kUdpHeaderSize); }
  std::span<uint8_t> Bytes() const { return b_; }

 private:
  explicit UdpView(std::span<uint8_t> b) : b_(b) {}
  uint16_t get16(size_t at) const { return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]); }
  std::span<uint8_t> b_;
};

// ---- whole packets ---------------------------------------------------------

// An IPv4 endpoint in host byte order.
struct Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// A TCP/IPv4 packet that parsed as a whole and is not a fragment.
struct TcpPacket {
  Ipv4View ip;
  TcpView tcp;
  Endpoint Src() const { return {ip.Src(), tcp.SrcPort()}; }
  Endpoint Dst() const { return {ip.Dst(), tcp.DstPort()}; }
};

struct UdpPacket {
  Ipv4View ip;
  UdpView udp;
  Endpoint Src() const { return {ip.Src(), udp.SrcPort()}; }
  Endpoint Dst() const { return {ip.Dst(), udp.DstPort()}; }
};

// What a packet read from the device is, for the stack.
enum class Kind {
  kTcp,
  kUdp,
  kFragment,     // any fragment: dropped (UDP is never reassembled, TCP never fragments here)
  kOther,        // another protocol or an IPv6 packet: dropped
  kMalformed,    // a header that does not parse: dropped
};

struct Classified {
  Kind kind = Kind::kMalformed;
  std::optional<TcpPacket> tcp;
  std::optional<UdpPacket> udp;
  // The packet's offload header, when it came with one.
  std::optional<OffloadHeader> offload;
};

Classified Classify(std::span<uint8_t> bytes);
// A packet behind an offload header. The header must agree with the
// packet: a partial checksum starts at the transport header and points at
// its checksum field; a TCP GSO type goes with a TCP segment of that IP
// version and a gsoSize; UDP segmentation (never enabled) and unknown types
// are not taken. What does not agree is kMalformed, as a header that does
// not parse would be. A TCP packet with a partial checksum has its view in
// ChecksumForm::kPartial.
Classified ClassifyFrame(std::span<uint8_t> frame);

// What RewriteTcp changed, for the caller's records and for tests.
struct Rewritten {
  Endpoint oldSrc, oldDst;
};

// Makes the packet go from `src` to `dst`, adjusting the IPv4 header
// checksum and the TCP checksum incrementally.
Rewritten RewriteTcp(TcpPacket& p, Endpoint src, Endpoint dst);

// Writes an IPv4/UDP packet from src to dst carrying payload into `out` and
// returns its length, 0 when it does not fit `out` or 65535 bytes. The UDP
// checksum is always filled; one that computes to 0 is sent as 0xFFFF.
size_t BuildUdp(std::span<uint8_t> out, Endpoint src, Endpoint dst, std::span<const uint8_t> payload,
                uint16_t id = 0);

// Writes the RST that answers `in` (RFC 793, "Reset Generation"): from the
// segment's destination to its source; with the segment's ACK number as
// sequence number when it carried an ACK, otherwise sequence 0 and an ACK of
// everything it occupied. Returns the length (40), 0 when `out` is too
// small. Never call it for a segment that itself carries RST.
size_t BuildReset(std::span<uint8_t> out, const TcpPacket& in);

// True when the TCP or UDP checksum of a whole packet verifies.
bool TransportChecksumValid(const Ipv4View& ip);
// True when a partial TCP checksum field holds the pseudo header's sum for
// the segment's addresses and length.
bool PartialChecksumValid(const TcpPacket& p);

}  // namespace vpn::packet
