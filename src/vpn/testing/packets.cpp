#include "vpn/testing/packets.h"

#include <arpa/inet.h>

namespace vpn::testing {

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v & 0xff);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::vector<uint8_t> ipHeader(uint32_t src, uint32_t dst, uint8_t proto, size_t total, uint16_t id) {
  std::vector<uint8_t> b(20, 0);
  b[0] = 0x45;
  put16(b, 2, static_cast<uint16_t>(total));
  put16(b, 4, id);
  b[8] = 64;
  b[9] = proto;
  put32(b, 12, src);
  put32(b, 16, dst);
  put16(b, 10, ReferenceChecksum(b));
  return b;
}

std::vector<uint8_t> pseudo(const std::vector<uint8_t>& packet) {
  size_t ihl = (packet[0] & 0x0f) * 4;
  size_t total = static_cast<size_t>(packet[2] << 8 | packet[3]);
  std::vector<uint8_t> out(packet.begin() + 12, packet.begin() + 20);
  out.push_back(0);
  out.push_back(packet[9]);
  size_t len = total - ihl;
  if (packet[9] == 17) len = static_cast<size_t>(packet[ihl + 4] << 8 | packet[ihl + 5]);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len & 0xff));
  out.insert(out.end(), packet.begin() + static_cast<long>(ihl), packet.begin() + static_cast<long>(ihl + len));
  return out;
}

size_t checksumOffset(const std::vector<uint8_t>& packet) {
  size_t ihl = (packet[0] & 0x0f) * 4;
  return ihl + (packet[9] == 6 ? 16 : 6);
}

}  // namespace

uint32_t Ip(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

uint16_t ReferenceChecksum(const std::vector<uint8_t>& bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint16_t word = static_cast<uint16_t>(bytes[i] << 8);
    if (i + 1 < bytes.size()) word = static_cast<uint16_t>(word | bytes[i + 1]);
    sum += word;
  }
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint16_t ReferenceIpChecksum(const std::vector<uint8_t>& packet) {
  size_t ihl = (packet[0] & 0x0f) * 4;
  std::vector<uint8_t> header(packet.begin(), packet.begin() + static_cast<long>(ihl));
  header[10] = header[11] = 0;
  return ReferenceChecksum(header);
}

uint16_t ReferenceTransportChecksum(const std::vector<uint8_t>& packet) {
  auto copy = packet;
  size_t at = checksumOffset(copy);
  copy[at] = copy[at + 1] = 0;
  uint16_t sum = ReferenceChecksum(pseudo(copy));
  if (packet[9] == 17 && sum == 0) sum = 0xffff;
  return sum;
}

uint16_t StoredIpChecksum(const std::vector<uint8_t>& packet) {
  return static_cast<uint16_t>(packet[10] << 8 | packet[11]);
}

uint16_t StoredTransportChecksum(const std::vector<uint8_t>& packet) {
  size_t at = checksumOffset(packet);
  return static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]);
}

std::vector<uint8_t> TcpPacket(const TcpSpec& s) {
  size_t tcpLen = 20 + s.options.size() + s.payload.size();
  auto b = ipHeader(s.src, s.dst, 6, 20 + tcpLen, s.id);
  std::vector<uint8_t> tcp(20, 0);
  put16(tcp, 0, s.sport);
  put16(tcp, 2, s.dport);
  put32(tcp, 4, s.seq);
  put32(tcp, 8, s.ack);
  tcp[12] = static_cast<uint8_t>(((20 + s.options.size()) / 4) << 4);
  tcp[13] = s.flags;
  put16(tcp, 14, 65535);
  tcp.insert(tcp.end(), s.options.begin(), s.options.end());
  tcp.insert(tcp.end(), s.payload.begin(), s.payload.end());
  b.insert(b.end(), tcp.begin(), tcp.end());
  put16(b, 36, ReferenceTransportChecksum(b));
  return b;
}

std::vector<uint8_t> UdpPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                               const std::vector<uint8_t>& payload) {
  auto b = ipHeader(src, dst, 17, 28 + payload.size(), 0x4321);
  std::vector<uint8_t> udp(8, 0);
  put16(udp, 0, sport);
  put16(udp, 2, dport);
  put16(udp, 4, static_cast<uint16_t>(8 + payload.size()));
  udp.insert(udp.end(), payload.begin(), payload.end());
  b.insert(b.end(), udp.begin(), udp.end());
  put16(b, 26, ReferenceTransportChecksum(b));
  return b;
}

}  // namespace vpn::testing
