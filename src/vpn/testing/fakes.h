// Test doubles of what the Tun reaches outside itself: a TUN device, the
// platform, the router and the DNS server. All thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dns/dns.h"
#include "routing/router.h"
#include "vpn/platform.h"

namespace vpn::testing {

// A device whose Read waits for injected packets until closed.
class FakeDevice final : public Device {
 public:
  errors::Result<size_t> Read(std::span<uint8_t> buf) override;
  errors::Error Write(std::span<const uint8_t> packet) override;
  errors::Error Close() override;

  void Inject(std::vector<uint8_t> packet);
  std::vector<std::vector<uint8_t>> Written();
  bool Closed();
  errors::Error closeError;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  std::vector<std::vector<uint8_t>> out_;
  bool closed_ = false;
};

// Records every call as one line ("OpenDevice varnell", "AddRoute 7 10.1.2.3
// 1"), answers from its settings.
class FakePlatform final : public TunPlatform {
 public:
  errors::Result<std::shared_ptr<Device>> OpenDevice(const std::string& name) override;
  errors::Result<uint64_t> InterfaceLuid(const std::string& name) override;
  errors::Error SetUnicastAddress(uint64_t nic, const std::string& ip, int prefixLength) override;
  errors::Error SetDns(uint64_t nic, const std::string& server, const std::string& domain) override;
  errors::Error ConfigureInterface(uint64_t nic) override;
  errors::Error AllowListener(uint64_t nic, const std::string& localIp) override;
  errors::Error AddRoute(uint64_t nic, const std::string& ip, int metric) override;
  errors::Error DeleteRoute(uint64_t nic, const std::string& ip, int metric) override;
  void FlushDnsCache() override;

  std::vector<std::string> Calls();
  void ClearCalls();
  size_t Count(const std::string& prefix);
  std::shared_ptr<FakeDevice> LastDevice();

  // Settings, set before use.
  errors::Error openError;
  errors::Error luidError;
  errors::Error configureError;
  errors::Error allowError;
  std::set<std::string> refusedRoutes;  // AddRoute/DeleteRoute fail for these
  uint64_t luid = 7;
  // Called inside ConfigureInterface (to hold a start in the middle).
  std::function<void()> onConfigure;

 private:
  void record(std::string line);
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::shared_ptr<FakeDevice> last_;
};

class FakeRouter final : public routing::IRouter {
 public:
  routing::RouteOptions GetOptions() const override;
  std::vector<std::string> GetUnmanagedIps() const override;
  events::EventEmitter<routing::UnmanagedIpsUpdatedEvent>& UnmanagedIpsUpdated() override { return updated_; }

  // 100.80.0.0/16, local .100, dns .1, "corp.internal".
  static routing::RouteOptions SandboxOptions();
  void SetOptions(routing::RouteOptions o);
  void SetUnmanaged(std::vector<std::string> ips);

 private:
  mutable std::mutex mu_;
  routing::RouteOptions options_ = SandboxOptions();
  std::vector<std::string> unmanaged_;
  events::EventEmitter<routing::UnmanagedIpsUpdatedEvent> updated_;
};

class FakeDns final : public dns::IDns {
 public:
  errors::Error Start() override;
  void ConfigureFromSystem() override;
  int starts();
  int configures();
  errors::Error startError;

 private:
  std::mutex mu_;
  int starts_ = 0, configures_ = 0;
};

}  // namespace vpn::testing
