// Router: the signed-in user's destinations, their fake addresses and
// gateways, and the client's two special addresses.
//
// While signed in, the router keeps the controller's destinations stream open
// and rebuilds its routing table from every snapshot. Resolve answers, for a
// host and a port, where a connection or a DNS answer must go. Every table
// (routes, unmanaged IPs, options) is replaced as a whole and read as an
// immutable snapshot, so Resolve never waits for the subscription task.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/v1/message.pb.h"
#include "routing/session_source.h"
#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"
#include "utils/nets/nets.h"

namespace routing {

// One destination as the router hands it out. Routes returned by Resolve are
// shared by every caller and never change.
struct Route {
  std::vector<std::string> Alias;                  // names and address literals as the controller sent them
  boost::asio::ip::address FakeIp;                 // unspecified when the controller sent no usable address
  std::vector<vyr::client::v1::Gateway> Gateways;  // preferred first
  std::string Redirect;  // "host:port" replacing the connection's target; empty for destinations
};

struct RouteOptions {
  std::string ManagedDomain;
  nets::Prefix FakeIpSubnet{boost::asio::ip::address_v4::any(), 32};
  boost::asio::ip::address FakeLocalIp = boost::asio::ip::address_v4::any();  // subnet address + 100
  boost::asio::ip::address FakeDnsIp = boost::asio::ip::address_v4::any();    // subnet address + 1
};

struct ResolvedEvent {
  std::string Hostname;
  bool IsProxy = false;
  std::chrono::system_clock::time_point CreateTime;
};

struct UnmanagedIpsUpdatedEvent {
  std::vector<std::string> All;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};

// The router's read-only face towards the VPN (also implemented over the
// pipe in the elevated child).
class IRouter {
 public:
  virtual ~IRouter() = default;
  virtual RouteOptions GetOptions() const = 0;
  // Order unspecified.
  virtual std::vector<std::string> GetUnmanagedIps() const = 0;
  virtual events::EventEmitter<UnmanagedIpsUpdatedEvent>& UnmanagedIpsUpdated() = 0;
};

// Time and randomness of the router, replaceable by tests.
struct RouterHooks {
  // Wall clock of the resolved-host announcements.
  std::function<std::chrono::system_clock::time_point()> Now;
  // A uniform random integer in [0, n); picks the retry delay.
  std::function<int(int n)> RandIntn;
  // Length of one second of the retry delay.
  std::chrono::nanoseconds RetryUnit = std::chrono::seconds(1);
  // Tests: called by an update of the route options between reading the
  // sign-in's settings and storing what follows from them.
  std::function<void(const std::string& subnet)> OptionsRead;
};

class Router final : public IRouter, public std::enable_shared_from_this<Router> {
  struct Tag {};

 public:
  Router(Tag, std::shared_ptr<SessionSource> clientService, RouterHooks hooks);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  friend std::shared_ptr<Router> NewRouter(std::shared_ptr<SessionSource> clientService, RouterHooks hooks);

  // Where a connection to host:port (or a DNS answer for host, with an empty
  // port) must go. Never fails and never returns null. Names compare as DNS
  // compares them (nets::CanonicalHost: ASCII case folded, one trailing dot
  // ignored). Safe from any thread.
  std::shared_ptr<const Route> Resolve(std::string_view host, std::string_view port);

  RouteOptions GetOptions() const override;
  std::vector<std::string> GetUnmanagedIps() const override;
  events::EventEmitter<UnmanagedIpsUpdatedEvent>& UnmanagedIpsUpdated() override {
    return unmanagedIpsUpdated_;
  }
  events::EventEmitter<ResolvedEvent>& Resolved() { return resolved_; }
  // Every destination of the current table once, in no particular order.
  std::vector<std::shared_ptr<const Route>> Destinations() const;

  // After a network change or a wake-up: while signed in, ends the running
  // destinations subscription (its stream or its retry wait) and opens a new
  // one at once. Signed out, does nothing.
  void Refresh();

  // The local DNS server publishes its UDP port here when it starts.
  void SetDnsPort(int port);
  // "127.0.0.1:<port>", empty before the DNS server first started.
  std::string GetDNSAddress() const;

 private:
  struct Special;
  struct Subscription;
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::shared_ptr<const Route>, StringHash, std::equal_to<>>;
  using IpSet = std::unordered_set<std::string>;

  // Derives the special addresses from the client configuration; a cache of
  // it, so callable from const readers.
  errors::Error updateRouteOptions() const;
  void onIsAuthedChanged();
  static boost::asio::awaitable<void> subscriptionTask(std::shared_ptr<Router> self,
                                                       std::shared_ptr<Subscription> sub);
  boost::asio::awaitable<errors::Error> getDestinations(std::shared_ptr<Subscription> sub);
  void applySnapshot(const vyr::client::v1::Destinations& msg);
  void announce(const std::string& host, const std::shared_ptr<const Route>& route);

  std::shared_ptr<SessionSource> clientService_;
  RouterHooks hooks_;

  std::atomic<std::shared_ptr<const Table>> routingTable_;
  std::atomic<std::shared_ptr<const IpSet>> unmanagedIps_;
  mutable std::atomic<std::shared_ptr<const Special>> options_;
  // One update of options_ at a time, from reading the settings to storing
  // what follows from them: an update that read older settings must not
  // store after one that read newer ones.
  mutable std::mutex optionsMu_;
  std::atomic<std::shared_ptr<const std::string>> dnsAddr_;

  std::mutex applyMu_;  // one snapshot at a time, so Added/Removed are computed against the last set

  std::mutex recentMu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> recentlyResolved_;
  std::mutex evictionMux_;
  std::chrono::system_clock::time_point lastEvictionTime_;

  std::mutex subMux_;
  std::shared_ptr<Subscription> cancelDestinationsSub_;

  events::EventEmitter<ResolvedEvent> resolved_;
  events::EventEmitter<UnmanagedIpsUpdatedEvent> unmanagedIpsUpdated_;
};

// Creates the router, applies the configuration of a client that is already
// signed in and follows its IsAuthedChanged (subscription id "router").
// The router keeps clientService alive.
std::shared_ptr<Router> NewRouter(std::shared_ptr<SessionSource> clientService, RouterHooks hooks = {});

}  // namespace routing
