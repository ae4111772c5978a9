#include "vpn/tun.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <charconv>
#include <optional>

#include "eventbus/eventbus.h"
#include "logging/log.h"
#include "utils/nets/nets.h"

namespace vpn {

namespace asio = boost::asio;
using errors::Error;

namespace {

// The router always has options (placeholders before the first
// sign-in); only an unreachable parent behind the pipe gives none. Either
// way there is nothing to build an adapter from.
Error checkOptions(const routing::RouteOptions& o) {
  const auto& subnet = o.FakeIpSubnet;
  if (!subnet.addr.is_v4() || subnet.addr.is_unspecified() || subnet.bits <= 0 || subnet.bits > 30)
    return Error::New("no route options: no fake ip subnet (" + subnet.String() + "), sign in first");
  if (!o.FakeLocalIp.is_v4() || o.FakeLocalIp.is_unspecified() || !subnet.Contains(o.FakeLocalIp))
    return Error::New("no route options: no fake local ip in " + subnet.String());
  if (!o.FakeDnsIp.is_v4() || o.FakeDnsIp.is_unspecified())
    return Error::New("no route options: no fake dns ip in " + subnet.String());
  return {};
}

// The text as an address in its canonical form; the error reads like the
// parse failure of the original.
errors::Result<std::string> parseIp(const std::string& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return Error::New("ParseAddr(\"" + text + "\"): unable to parse IP");
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// Why an unmanaged IP gets no host route; empty when it may have one. The
// list comes from the parent over the pipe: only unicast addresses outside
// our own subnet are routed, so no entry can take loopback, multicast, the
// link's neighbours or the fake addresses from the system.
std::string unroutable(const asio::ip::address& a, const nets::Prefix& fakeSubnet) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return "not a unicast address";
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    if ((v >> 24) == 0 || (v >> 28) == 0xf) return "not a unicast address";  // "this network", class E, broadcast
    if ((v >> 16) == 0xa9fe) return "link-local address";
    if (fakeSubnet.Contains(a)) return "inside the fake ip subnet";
    return "";
  }
  const auto v6 = a.to_v6();
  if (v6.is_link_local()) return "link-local address";
  return "";
}

// "addr:port" of the local DNS server; nullopt when it is not one.
std::optional<asio::ip::udp::endpoint> dnsEndpoint(const std::string& text) {
  auto hp = nets::SplitHostPort(text);
  if (!hp) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec || perr != std::errc() || end != hp->second.data() + hp->second.size() || port == 0 || port > 65535)
    return std::nullopt;
  return asio::ip::udp::endpoint(addr, static_cast<uint16_t>(port));
}

}  // namespace

std::shared_ptr<Tun> NewTun(int port, std::shared_ptr<routing::IRouter> router, std::shared_ptr<dns::IDns> dns,
                            TunOptions opts) {
  // The stack here is our own and writes through the program's logger, so
  // there is no library logging to silence.
  return std::make_shared<Tun>(Tun::Tag{}, port, std::move(router), std::move(dns), std::move(opts));
}

Tun::Tun(Tag, int port, std::shared_ptr<routing::IRouter> router, std::shared_ptr<dns::IDns> dns,
         TunOptions opts)
    : socks5addr_("127.0.0.1:" + std::to_string(port)),
      router_(std::move(router)),
      dns_(std::move(dns)),
      opts_(std::move(opts)) {
  if (!opts_.platform) opts_.platform = NewSystemPlatform();
  if (opts_.networkChanged == nullptr) opts_.networkChanged = &eventbus::NetworkChanged();
  // The device's own address comes and goes with the VPN.
  eventbus::IgnoreInterface(kTunName);
}

Tun::~Tun() {
  // Subscriptions hold only weak references; a Tun dropped while on still
  // lets go of its adapter.
  if (stack_) stack_->Close();
  if (device_) (void)device_->Close();
}

// ---- the VPN lock and the state publications ------------------------------------------

void Tun::lock() {
  mu_.lock();
  isBusy_ = true;
  publish(StateBusy);
}

bool Tun::tryLock() {
  if (!mu_.try_lock()) return false;
  isBusy_ = true;
  publish(StateBusy);
  return true;
}

void Tun::unlock() {
  // isBusy is cleared while the lock is still held, so that a caller that
  // takes it next cannot have its own busy flag cleared by this one.
  isBusy_ = false;
  const bool on = isStarted_.load();
  mu_.unlock();
  publish(on ? StateOn : StateOff);
}

void Tun::setIsOn(bool on) {
  isStarted_ = on;
  if (isBusy_) {
    publish(StateBusy);
  } else {
    publish(on ? StateOn : StateOff);
  }
}

vpn::State Tun::State() const {
  if (isBusy_) return StateBusy;
  return isStarted_ ? StateOn : StateOff;
}

std::shared_ptr<Stack> Tun::CurrentStack() {
  std::lock_guard lock(stackMu_);
  return stack_;
}

// ---- Start and Stop ------------------------------------------------------------------------

Error Tun::Start() {
  lock();
  struct Unlock {
    Tun* t;
    ~Unlock() { t->unlock(); }
  } unlockOnReturn{this};

  if (isStarted_) return {};

  options_ = router_->GetOptions();
  if (auto err = checkOptions(options_)) return err;

  if (auto err = dns_->Start()) return Error::Wrap(err, "failed to start dns");

  auto proxy = Socks5Relay::New(socks5addr_);
  if (!proxy.ok()) return proxy.error();
  proxy_ = *proxy;

  // From here on a failure tears down what was built.
  auto fail = [this](Error err) {
    (void)stop();
    return err;
  };

  auto device = opts_.platform->OpenDevice(kTunName);
  if (!device.ok()) return fail(Error::Wrap(device.error(), "failed to open tun device"));
  device_ = *device;

  auto handler = std::make_shared<Handler>(options_.FakeIpSubnet, proxy_);
  handler->SetDrainTimeout(opts_.drainTimeout);

  StackOptions so;
  if (opts_.stack) so = *opts_.stack;
  if (!opts_.stack) so.coolDown = kTimeWait;
  so.subnet = options_.FakeIpSubnet;
  so.local = options_.FakeLocalIp.to_v4();
  so.unlimited.push_back(options_.FakeDnsIp.to_v4());
  if (opts_.dnsServer) {
    if (auto server = dnsEndpoint(opts_.dnsServer())) so.dnsServer = *server;
  }
  so.answerDns = opts_.answerDns;
  if (so.dnsServer || so.answerDns) so.dnsAddress = options_.FakeDnsIp.to_v4();
  auto stack = Stack::Create(device_, handler, so);
  if (!stack.ok()) return fail(Error::Wrap(stack.error(), "failed to create tun stack"));
  {
    std::lock_guard lock(stackMu_);
    stack_ = *stack;
  }

  if (auto err = postStart()) return fail(Error::Wrap(err, "failed to execute post-start commands"));
  // Bound already where the system allows it before the address exists.
  if (auto err = (*stack)->Listen()) return fail(Error::Wrap(err, "failed to listen on the tun address"));

  addRoutes(router_->GetUnmanagedIps());

  std::weak_ptr<Tun> weak = weak_from_this();
  router_->UnmanagedIpsUpdated().SubscribeCallbackWithId(
      [weak](routing::UnmanagedIpsUpdatedEvent ev) {
        if (auto self = weak.lock()) self->onUnmanagedIpsUpdated(ev);
      },
      kSubscriptionId);
  opts_.networkChanged->SubscribeCallbackWithId(
      [weak](bool) {
        if (auto self = weak.lock()) self->onNetworkChange();
      },
      kSubscriptionId);

  setIsOn(true);
  logging::Info()
      .Str("subnet", options_.FakeIpSubnet.String())
      .Str("localIp", options_.FakeLocalIp.to_string())
      .Str("dnsIp", options_.FakeDnsIp.to_string())
      .Msg("vpn started");
  return {};
}

Error Tun::Stop() {
  lock();
  Error err;
  const bool wasOn = isStarted_;
  if (wasOn) err = stop();
  unlock();
  if (wasOn) logging::Info().Msg("vpn stopped");
  return err;
}

Error Tun::stop() {
  router_->UnmanagedIpsUpdated().Unsubscribe(kSubscriptionId);
  opts_.networkChanged->Unsubscribe(kSubscriptionId);

  Error err;
  if (device_) {
    if (auto cerr = device_->Close()) err = Error::Wrap(cerr, "failed to close tun device");
    device_.reset();
  }
  std::shared_ptr<Stack> stack;
  {
    std::lock_guard lock(stackMu_);
    stack.swap(stack_);
  }
  if (stack) stack->Close();

  opts_.platform->FlushDnsCache();
  setIsOn(false);
  return err;
}

Error Tun::postStart() {
  auto& p = *opts_.platform;
  auto luid = p.InterfaceLuid(kTunName);
  if (!luid.ok()) return luid.error();
  const uint64_t nic = *luid;
  tunPlatform_.nic = nic;

  // With this address the whole fake subnet is on-link on the adapter.
  if (auto err = p.SetUnicastAddress(nic, options_.FakeLocalIp.to_string(), options_.FakeIpSubnet.bits))
    return err;
  if (auto err = p.SetDns(nic, options_.FakeDnsIp.to_string(), options_.ManagedDomain)) return err;
  if (auto err = p.ConfigureInterface(nic)) return err;
  if (auto err = p.AllowListener(nic, options_.FakeLocalIp.to_string())) {
    logging::Warn().Err(err).Msg("failed to allow the tun listener through the firewall");
  }
  p.FlushDnsCache();
  return {};
}

// ---- routes -----------------------------------------------------------------------------------

void Tun::addRoutes(const std::vector<std::string>& ips) {
  const uint64_t nic = tunPlatform_.nic;
  for (const auto& text : ips) {
    auto ip = parseIp(text);
    if (!ip.ok()) continue;  // skipped without a report
    if (auto why = unroutable(asio::ip::make_address(*ip), options_.FakeIpSubnet); !why.empty()) {
      logging::Warn().Str("ip", *ip).Str("reason", why).Msg("unmanaged ip not routed");
      continue;
    }
    // A route the system already has (someone else's) is never replaced:
    // that one address is skipped, the others still go in.
    if (auto err = opts_.platform->AddRoute(nic, *ip, kRouteMetric)) {
      logging::Debug().Err(err).Str("ip", *ip).Msg("failed to add route");
    }
  }
}

Error Tun::removeRoutes(const std::vector<std::string>& ips) {
  const uint64_t nic = tunPlatform_.nic;
  Error last;
  for (const auto& text : ips) {
    auto ip = parseIp(text);
    if (!ip.ok()) {
      last = ip.error();
      continue;
    }
    // Never added, so nothing of ours to take away.
    if (!unroutable(asio::ip::make_address(*ip), options_.FakeIpSubnet).empty()) continue;
    if (auto err = opts_.platform->DeleteRoute(nic, *ip, kRouteMetric)) last = err;
  }
  return last;
}

void Tun::onUnmanagedIpsUpdated(const routing::UnmanagedIpsUpdatedEvent& ev) {
  // Without the VPN lock: it may run beside a start or a stop.
  addRoutes(ev.Added);
  if (auto err = removeRoutes(ev.Removed)) logging::Error().Err(err).Msg("failed to sync system routing table");
  opts_.platform->FlushDnsCache();
}

void Tun::onNetworkChange() {
  if (!tryLock()) return;  // a start or stop is under way
  if (isStarted_) dns_->ConfigureFromSystem();
  unlock();
}

}  // namespace vpn
