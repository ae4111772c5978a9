// Linux: /dev/net/tun, rtnetlink and systemd-resolved.
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>

#include "logging/log.h"
#include "vpn/device_linux.h"
#include "vpn/platform.h"
#include "vpn/resolved_linux.h"
#include "vpn/rtnetlink_linux.h"

namespace vpn {

// Puts the tunnel's platform interface onto rtnetlink and systemd-resolved helpers. InterfaceLuid
// turns a device name into the number that the other per-interface methods take, so the device has
// to exist before they can be used. Address text is parsed before any change is made, so malformed
// text returns an error and leaves the system as it was. The object keeps only the tun device
// path; interface state stays in the system.
const char* const kTunName = "varnell";
const std::chrono::seconds kTimeWait{60};

namespace {

class LinuxPlatform final : public TunPlatform {
 public:
  explicit LinuxPlatform(PlatformOptions o) : tunPath_(o.tunPath.empty() ? "/dev/net/tun" : o.tunPath) {}

  errors::Result<std::shared_ptr<Device>> OpenDevice(const std::string& name) override {
    return detail::OpenTun(tunPath_, name);
  }

  errors::Result<uint64_t> InterfaceLuid(const std::string& name) override {
    unsigned index = ::if_nametoindex(name.c_str());
    // The kernel never numbers an interface 0, so 0 can only mean that the lookup failed.
    if (index == 0) return errors::Error::New("interface " + name + " not found");
    // Linux has no LUID: the interface index plays its part.
    return static_cast<uint64_t>(index);
  }

  errors::Error SetUnicastAddress(uint64_t nic, const std::string& ip, int prefixLength) override {
    auto addr = rtnl::ParseAddr(ip);
    if (!addr.ok()) return addr.error();
    addr->prefixLength = prefixLength;
    const int index = static_cast<int>(nic);
    auto existing = rtnl::ListAddrs(index);
    if (!existing.ok()) return existing.error();
    for (const auto& a : *existing) {
      if (a.family == addr->family && a.bytes == addr->bytes && a.prefixLength == addr->prefixLength) continue;
      if (auto err = rtnl::DelAddr(index, a)) return err;
    }
    return rtnl::AddAddr(index, *addr);
  }

  errors::Error SetDns(uint64_t nic, const std::string& server, const std::string& domain) override {
    auto addr = rtnl::ParseAddr(server);
    if (!addr.ok()) return addr.error();
    auto set = resolved::SetLinkDns(static_cast<int>(nic), addr->bytes, addr->family, domain);
    if (!set.ok()) return set.error();
    // A false value without an error is not a failure: it is logged and the caller still gets
    // success.
    if (!*set) {
      logging::Warn()
          .Str("server", server)
          .Str("domain", domain)
          .Msg("systemd-resolved is not running: the tun device's dns server and search domain are not set; "
               "managed names resolve only through the fake dns ip");
    }
    return {};
  }

  errors::Error ConfigureInterface(uint64_t nic) override {
    const int index = static_cast<int>(nic);
    // Before the link comes up, so that no IPv6 link-local address, router
    // solicitation or duplicate-address probe ever appears on it.
    if (auto err = rtnl::DisableIpv6AutoConfig(index)) {
      logging::Debug().Err(err).Msg("ipv6 address generation left as it is");
    }
    return rtnl::SetLinkUp(index, kTunMtu);
  }

  errors::Error AllowListener(uint64_t, const std::string&) override { return {}; }

  errors::Error AddRoute(uint64_t nic, const std::string& ip, int metric) override {
    auto addr = rtnl::ParseAddr(ip);
    if (!addr.ok()) return addr.error();
    return rtnl::AddRoute(static_cast<int>(nic), *addr, metric);
  }

  errors::Error DeleteRoute(uint64_t nic, const std::string& ip, int metric) override {
    auto addr = rtnl::ParseAddr(ip);
    if (!addr.ok()) return addr.error();
    return rtnl::DelRoute(static_cast<int>(nic), *addr, metric);
  }

  // Best effort: the interface returns nothing, so a failure shows only in the debug log.
  void FlushDnsCache() override {
    auto flushed = resolved::FlushCaches();
    if (!flushed.ok()) logging::Debug().Err(flushed.error()).Msg("failed to flush dns cache");
  }

 private:
  std::string tunPath_;
};

}  // namespace

std::shared_ptr<TunPlatform> NewSystemPlatform(PlatformOptions options) {
  return std::make_shared<LinuxPlatform>(std::move(options));
}

}  // namespace vpn
