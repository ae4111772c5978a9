// Tun: VPN mode. A TUN adapter owns the fake IP subnet and host routes for
// the organisation's other addresses (the router's unmanaged IPs); the stack
// behind it terminates every captured TCP connection and UDP flow and relays
// it as SOCKS5 to the client's own local port, where the tunnel client takes
// it to a gateway.
//
// The rest of the program sees it only as IVpn; it sees the router and the
// DNS server only as IRouter and IDns, so the same code runs in the main
// process and in the elevated child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/dns.h"
#include "routing/router.h"
#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"
#include "vpn/handler.h"
#include "vpn/ivpn.h"
#include "vpn/platform.h"
#include "vpn/relay.h"
#include "vpn/stack.h"

namespace vpn {

// The subscription id of the VPN on the router's UnmanagedIpsUpdated and on
// NetworkChanged.
inline constexpr const char* kSubscriptionId = "tun";
// Metric of the host routes of unmanaged IPs.
inline constexpr int kRouteMetric = 1;

// What a Tun reaches outside itself; every member has a production default.
struct TunOptions {
  // Default: NewSystemPlatform().
  std::shared_ptr<TunPlatform> platform;
  // Default: eventbus::NetworkChanged().
  events::EventEmitter<bool>* networkChanged = nullptr;
  // Default: the stack's defaults with the system's TIME_WAIT as cool-down.
  std::optional<StackOptions> stack;
  // How long a drained UDP flow may stay quiet; default 60 s.
  std::chrono::milliseconds drainTimeout{60000};
  // The local DNS server's "127.0.0.1:port", asked once its server has
  // started. Given, queries to the fake DNS address go straight there;
  // absent or empty, they take the SOCKS5 port like any UDP flow.
  std::function<std::string()> dnsServer;
  // The local DNS server's answer from memory (dns::AnswerFromMemory), where
  // that server runs in this process: the device loop then answers the
  // names of destinations itself (StackOptions::answerDns).
  dns::MemoryAnswer answerDns;
};

class Tun final : public IVpn, public std::enable_shared_from_this<Tun> {
  struct Tag {};

 public:
  Tun(Tag, int port, std::shared_ptr<routing::IRouter> router, std::shared_ptr<dns::IDns> dns, TunOptions opts);
  ~Tun() override;
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  friend std::shared_ptr<Tun> NewTun(int port, std::shared_ptr<routing::IRouter> router,
                                     std::shared_ptr<dns::IDns> dns, TunOptions opts);

  errors::Error Start() override;
  vpn::State State() const override;
  events::EventEmitter<vpn::State>& StateUpdated() override { return stateUpdated_; }
  errors::Error Stop() override;

  // The stack of the current run, null while off (diagnostics and tests).
  std::shared_ptr<Stack> CurrentStack();
  const std::string& Socks5Addr() const { return socks5addr_; }

 private:
  void lock();
  bool tryLock();
  void unlock();
  void setIsOn(bool on);
  void publish(vpn::State s) { stateUpdated_.Publish(s); }

  errors::Error stop();
  errors::Error postStart();
  void addRoutes(const std::vector<std::string>& ips);
  errors::Error removeRoutes(const std::vector<std::string>& ips);
  void onNetworkChange();
  void onUnmanagedIpsUpdated(const routing::UnmanagedIpsUpdatedEvent& ev);

  // Fields in their documented order.
  std::string socks5addr_;
  std::shared_ptr<routing::IRouter> router_;
  std::shared_ptr<dns::IDns> dns_;
  routing::RouteOptions options_;
  std::mutex mu_;  // the VPN lock
  std::shared_ptr<Socks5Relay> proxy_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Stack> stack_;
  struct {
    std::atomic<uint64_t> nic{0};  // the adapter's LUID (Linux: its index)
  } tunPlatform_;
  std::atomic<bool> isStarted_{false};
  std::atomic<bool> isBusy_{false};
  events::EventEmitter<vpn::State> stateUpdated_;

  TunOptions opts_;
  std::mutex stackMu_;  // guards stack_ for CurrentStack beside start and stop
};

// Off until Start. `port` is the client's local port: the SOCKS5 upstream
// is 127.0.0.1:<port>.
std::shared_ptr<Tun> NewTun(int port, std::shared_ptr<routing::IRouter> router, std::shared_ptr<dns::IDns> dns,
                            TunOptions opts = {});

}  // namespace vpn
