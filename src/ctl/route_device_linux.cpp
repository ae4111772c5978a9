#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ctl/route_device.h"

namespace ctl {

errors::Result<RouteDevice> DeviceForAddress(const std::string& ipv4) {
  in_addr target{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &target) != 1) return errors::Error::New("not an IPv4 address: " + ipv4);
  std::ifstream in("/proc/net/route");
  if (!in) return errors::Error::New("cannot read /proc/net/route");
  std::string line;
  std::getline(in, line);  // the header
  RouteDevice best;
  int bestBits = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    // Both in the kernel's byte order, as in_addr holds them.
    uint32_t d = static_cast<uint32_t>(std::stoul(dest, nullptr, 16));
    uint32_t m = static_cast<uint32_t>(std::stoul(mask, nullptr, 16));
    int bits = __builtin_popcount(m);
    if (bits == 0 || (target.s_addr & m) != d || bits <= bestBits) continue;
    bestBits = bits;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{d};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    best.name = iface;
    best.route = std::string(text) + "/" + std::to_string(bits);
  }
  if (bestBits == 0) return errors::Error::New("no route to " + ipv4 + " but the default one");
  // Asked of the kernel, not /sys: /sys shows the network namespace it was
  // mounted in, which need not be ours.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ifreq req{};
    best.name.copy(req.ifr_name, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0) best.up = (req.ifr_flags & IFF_UP) != 0;
    ::close(fd);
  }
  return best;
}

}  // namespace ctl
