// Test helpers: packets built the slow, obvious way, and a reference
// checksum independent of the codec's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vpn::testing {

// Dotted quad to host byte order.
uint32_t Ip(const std::string& text);

// RFC 1071 computed word by word with a 64-bit accumulator.
uint16_t ReferenceChecksum(const std::vector<uint8_t>& bytes);

// The checksums a packet should carry, recomputed from scratch.
uint16_t ReferenceIpChecksum(const std::vector<uint8_t>& packet);
uint16_t ReferenceTransportChecksum(const std::vector<uint8_t>& packet);
uint16_t StoredIpChecksum(const std::vector<uint8_t>& packet);
uint16_t StoredTransportChecksum(const std::vector<uint8_t>& packet);

struct TcpSpec {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> options;  // multiple of 4 bytes
  uint16_t id = 0x1234;
};

std::vector<uint8_t> TcpPacket(const TcpSpec& s);
std::vector<uint8_t> UdpPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                               const std::vector<uint8_t>& payload);

}  // namespace vpn::testing
