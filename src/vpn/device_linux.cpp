// The Linux TUN device: /dev/net/tun with IFF_TUN | IFF_NO_PI, so that each
// read and write is one IP packet, and with IFF_VNET_HDR and offloads
// (partial checksums, TCP segmentation) so that the kernel neither cuts
// bulk TCP into MTU-sized segments nor checksums each one on its way
// through us: reads then come as GSO super-packets of up to 64 KiB behind
// the offload header (packet::OffloadHeader), which goes back with them.
// Offloads are never set without the header: the kernel would then hand
// us partial checksums without saying so. Where the kernel refuses them
// the device is opened plain.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "logging/log.h"
#include "vpn/device_linux.h"
#include "vpn/packet.h"

namespace vpn::detail {

namespace {

errors::Error sysError(const std::string& what, int err) {
  return errors::Error::New(what + ": " + std::strerror(err));
}

class LinuxDevice final : public Device {
 public:
  LinuxDevice(int fd, int wake, bool offloads) : fd_(fd), wake_(wake), offloads_(offloads) {}
  ~LinuxDevice() override { (void)Close(); }

  size_t OffloadHeaderSize() const override { return offloads_ ? packet::kOffloadHeaderSize : 0; }

  errors::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::shared_lock lock(mu_);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return ErrDeviceClosed();
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return sysError("read tun", errno);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return sysError("poll tun", errno);
    }
  }

  errors::Error Write(std::span<const uint8_t> packet) override {
    // A header of zeros: checksums complete, no segmentation.
    static const uint8_t kPlain[packet::kOffloadHeaderSize] = {};
    iovec iov[2] = {{const_cast<uint8_t*>(kPlain), sizeof kPlain},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    return offloads_ ? writev(iov, 2) : writev(iov + 1, 1);
  }

  errors::Error WriteFrame(std::span<const uint8_t> frame) override {
    iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
    return writev(&iov, 1);
  }

  errors::Error writev(const iovec* iov, int n) {
    std::shared_lock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return ErrDeviceClosed();
    for (;;) {
      if (::writev(fd_, iov, n) >= 0) return {};
      if (errno == EINTR) continue;
      return sysError("write tun", errno);
    }
  }

  errors::Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    // Wake a reader blocked in poll (the counter is never drained, so it
    // stays readable), then wait until no call uses the descriptors: they
    // are closed only when no other thread can still pass their numbers to
    // the system.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    errors::Error err;
    // The adapter goes away with its last descriptor.
    if (::close(fd_) != 0) err = sysError("close tun", errno);
    ::close(wake_);
    return err;
  }

 private:
  std::shared_mutex mu_;  // shared by Read and Write, exclusive for Close
  std::atomic<bool> closed_{false};
  const int fd_;
  const int wake_;
  const bool offloads_;
};

// Creates the interface on a fresh descriptor of the clone device; with
// `offloads`, the offload header and the offloads on it.
errors::Result<int> openTun(const std::string& path, const std::string& name, bool offloads) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path, errno);
  auto fail = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    return sysError(what, e);
  };
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (offloads) ifr.ifr_flags |= IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return fail("create tun " + name);
  if (!offloads) return fd;
  int size = static_cast<int>(packet::kOffloadHeaderSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) return fail("set tun offload header size");
  // The codec reads the header little-endian, whatever this machine is.
  int le = 1;
  if (::ioctl(fd, TUNSETVNETLE, &le) != 0) return fail("set tun offload header byte order");
  // No UDP segmentation: a UDP datagram must stay one datagram for its
  // flow.
  unsigned long features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, features) != 0) return fail("set tun offloads");
  return fd;
}

}  // namespace

errors::Result<std::shared_ptr<Device>> OpenTun(const std::string& path, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return errors::Error::New("invalid device name " + name);
  bool offloads = true;
  auto opened = openTun(path, name, true);
  if (!opened.ok()) {
    // The interface went with its descriptor; a kernel without these
    // ioctls still has a plain device.
    offloads = false;
    auto plain = openTun(path, name, false);
    if (!plain.ok()) return plain.error();
    logging::Warn().Err(opened.error()).Msg("tun device runs without offloads");
    opened = plain;
  }
  const int fd = *opened;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return sysError("eventfd", e);
  }
  return std::shared_ptr<Device>(std::make_shared<LinuxDevice>(fd, wake, offloads));
}

}  // namespace vpn::detail
