// What the VPN needs of the operating system: a TUN device, and the
// adapter's address, DNS, interface settings and host routes. The portable
// code (Tun, the stack) sees only these two interfaces, so tests run it over
// fakes without a network namespace; platform_<os>.cpp and device_<os>.cpp
// provide the real ones (Linux: /dev/net/tun and rtnetlink and
// systemd-resolved; Windows: Wintun and IP Helper).
//
// Addresses cross this border as texts ("100.80.0.100", "10.1.2.3",
// "fd00::1"), so the interface speaks only standard C++ types.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "utils/errors/errors.h"

namespace vpn {

// The adapter's name: "Varnell" on Windows, "varnell" on Linux, where
// interface names are lower case by convention.
extern const char* const kTunName;

// The system's TIME_WAIT (60 s on Linux, 120 s on Windows): how long a NAT
// port cools down before it is handed out again.
extern const std::chrono::seconds kTimeWait;

// The MTU the adapter gets. All traffic through it is local, so a large MTU
// costs nothing and cuts the packets per byte (and system calls) by forty.
inline constexpr int kTunMtu = 65000;

// The error of Read and Write once the device is closed: an expected end,
// found with As<DeviceClosed>().
struct DeviceClosed {};
inline errors::Error ErrDeviceClosed() {
  return errors::Error::WithPayload("device closed", DeviceClosed{}, false);
}

// An open TUN device.
class Device {
 public:
  virtual ~Device() = default;
  // Bytes of offload header (packet::OffloadHeader) in front of every
  // packet Read returns and WriteFrame takes; 0 on a device without
  // offloads.
  virtual size_t OffloadHeaderSize() const { return 0; }
  // Blocks until one packet (behind its offload header, if the device has
  // them) is read into `buf` and returns the length of both. Fails once
  // the device is closed. One reader at a time.
  virtual errors::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes one complete packet (checksums filled, no segmentation) into
  // the system; a device with offloads puts a header saying so in front.
  // Never blocks for long; safe from any thread and beside Read.
  virtual errors::Error Write(std::span<const uint8_t> packet) = 0;
  // Writes a packet as Read gave it: behind its own offload header, which
  // may leave the checksum partial or ask for segmentation.
  virtual errors::Error WriteFrame(std::span<const uint8_t> frame) { return Write(frame); }
  // Wakes a blocked Read and releases the device; the adapter goes away
  // with everything on it (addresses, routes, DNS settings). Idempotent.
  virtual errors::Error Close() = 0;
};

class TunPlatform {
 public:
  virtual ~TunPlatform() = default;

  // Creates the adapter `name` and opens it.
  virtual errors::Result<std::shared_ptr<Device>> OpenDevice(const std::string& name) = 0;
  // postStart step 1: the adapter found by name, its interface index turned
  // into the 64-bit LUID (on Linux the index itself).
  virtual errors::Result<uint64_t> InterfaceLuid(const std::string& name) = 0;
  // Step 2: every unicast address of the adapter replaced by ip/prefixLength.
  virtual errors::Error SetUnicastAddress(uint64_t nic, const std::string& ip, int prefixLength) = 0;
  // Step 3: the adapter's IPv4 DNS servers and search list, one each.
  virtual errors::Error SetDns(uint64_t nic, const std::string& server, const std::string& domain) = 0;
  // Step 4: the IPv4 interface row with router discovery off, DAD transmits
  // 0, the managed-address and other-stateful flags false (and the link up
  // with kTunMtu).
  virtual errors::Error ConfigureInterface(uint64_t nic) = 0;
  // Lets connections in to our own listener on the adapter (Windows: an
  // inbound firewall rule for this executable); nothing elsewhere. A
  // failure is logged by the caller and does not stop the start.
  virtual errors::Error AllowListener(uint64_t nic, const std::string& localIp) = 0;
  // A host route (/32 or /128 by the address' family) on the adapter, next
  // hop on-link. A route the system already has for the address and metric
  // is left as it is (Linux: the add fails with "File exists").
  virtual errors::Error AddRoute(uint64_t nic, const std::string& ip, int metric) = 0;
  virtual errors::Error DeleteRoute(uint64_t nic, const std::string& ip, int metric) = 0;
  // The system's DNS cache flushed (Windows "ipconfig /flushdns" through
  // RunCommands; Linux systemd-resolved's FlushCaches). Failures ignored.
  virtual void FlushDnsCache() = 0;
};

struct PlatformOptions {
  // Linux: the clone device opened for a new TUN; "/dev/net/tun" when empty.
  std::string tunPath;
};

// The real platform of this system.
std::shared_ptr<TunPlatform> NewSystemPlatform(PlatformOptions options = {});

}  // namespace vpn
