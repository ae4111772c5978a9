// The Linux TUN device: /dev/net/tun with IFF_TUN | IFF_NO_PI, so that each
// read and write is one bare IP packet. No offloads: without IFF_VNET_HDR
// the kernel hands us packets with complete checksums and checks those we
// write, which keeps the codec honest.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "vpn/device_linux.h"

namespace vpn::detail {

namespace {

errors::Error sysError(const std::string& what, int err) {
  return errors::Error::New(what + ": " + std::strerror(err));
}

class LinuxDevice final : public Device {
 public:
  LinuxDevice(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~LinuxDevice() override { (void)Close(); }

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
    std::shared_lock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return ErrDeviceClosed();
    for (;;) {
      ssize_t n = ::write(fd_, packet.data(), packet.size());
      if (n >= 0) return {};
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
};

}  // namespace

errors::Result<std::shared_ptr<Device>> OpenTun(const std::string& path, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return errors::Error::New("invalid device name " + name);
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path, errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("create tun " + name, e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return sysError("eventfd", e);
  }
  return std::shared_ptr<Device>(std::make_shared<LinuxDevice>(fd, wake));
}

}  // namespace vpn::detail
