#include "routing/router.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "logging/log.h"
#include "utils/nets/hostnames.h"
#include "utils/grpcclient/grpcclient.h"
#include "utils/runtime/runtime.h"

namespace routing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The options with the text forms of the two special addresses, published
// together so that Resolve compares against one consistent record. The texts
// stay empty until the first successful update, so no host matches them.
struct Router::Special {
  RouteOptions options;
  std::string subnetText;  // as the client configuration wrote it
  std::string fakeLocalIpStr;
  std::string fakeDnsIpStr;
};

// One running destinations subscription. Its task runs on `strand`, where
// the retry timer lives; `cancel` ends the stream and the wait.
struct Router::Subscription {
  explicit Subscription(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  rpc::CancelHandle cancel;
};

namespace {

const std::shared_ptr<const Route>& emptyRoute() {
  static const auto* r = new std::shared_ptr<const Route>(std::make_shared<const Route>());
  return *r;
}

std::function<int(int)> defaultRandIntn() {
  struct Source {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
  };
  auto src = std::make_shared<Source>();
  return [src](int n) {
    std::lock_guard lock(src->mu);
    return std::uniform_int_distribution<int>(0, n - 1)(src->gen);
  };
}

// An alias that is an address literal reachable outside the fake subnet: the
// VPN must route it into the adapter. Its text in the address's own form, so
// that "FD00::A" and "fd00::a" are one route.
std::optional<std::string> unmanagedIp(const std::string& alias, const nets::Prefix& fakeSubnet) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(alias, ec);
  if (ec || addr.is_loopback() || fakeSubnet.Contains(addr)) return std::nullopt;
  return addr.to_string();
}

std::vector<std::string> sortedDifference(const std::unordered_set<std::string>& a,
                                          const std::unordered_set<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (!b.contains(x)) out.push_back(x);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<rpc::Code> GrpcStatusCode(const errors::Error& err) {
  if (auto s = grpcclient::StatusFromError(err)) return s->code;
  return std::nullopt;
}

Router::Router(Tag, std::shared_ptr<SessionSource> clientService, RouterHooks hooks)
    : clientService_(std::move(clientService)), hooks_(std::move(hooks)) {
  if (!hooks_.Now) hooks_.Now = [] { return std::chrono::system_clock::now(); };
  if (!hooks_.RandIntn) hooks_.RandIntn = defaultRandIntn();
  routingTable_.store(std::make_shared<const Table>());
  unmanagedIps_.store(std::make_shared<const IpSet>());
  options_.store(std::make_shared<const Special>());
  dnsAddr_.store(std::make_shared<const std::string>());
  lastEvictionTime_ = hooks_.Now();
}

std::shared_ptr<Router> NewRouter(std::shared_ptr<SessionSource> clientService, RouterHooks hooks) {
  auto r = std::make_shared<Router>(Router::Tag{}, std::move(clientService), std::move(hooks));
  // A client that is already signed in gets its special addresses at once; a
  // failure here shows again, logged, at the next sign-in.
  (void)r->updateRouteOptions();
  std::weak_ptr<Router> weak = r;
  r->clientService_->IsAuthedChanged().SubscribeCallbackWithId(
      [weak](bool) {
        if (auto self = weak.lock()) self->onIsAuthedChanged();
      },
      "router");
  return r;
}

std::shared_ptr<const Route> Router::Resolve(std::string_view host, std::string_view port) {
  std::string scratch;
  host = nets::CanonicalHost(host, scratch);
  auto special = options_.load(std::memory_order_acquire);
  if (!special->fakeDnsIpStr.empty() && host == special->fakeDnsIpStr && port == "53") {
    auto r = std::make_shared<Route>();
    r->Redirect = *dnsAddr_.load(std::memory_order_acquire);
    return r;
  }
  if (!special->fakeLocalIpStr.empty() && host == special->fakeLocalIpStr) {
    auto r = std::make_shared<Route>();
    r->Redirect.reserve(10 + port.size());
    r->Redirect.append("127.0.0.1:").append(port);
    return r;
  }
  if (!clientService_->IsAuthed()) return emptyRoute();

  auto table = routingTable_.load(std::memory_order_acquire);
  auto it = table->find(host);
  const auto& route = it == table->end() ? emptyRoute() : it->second;
  if (resolved_.HasListeners()) {
    runtime::Post([self = shared_from_this(), h = std::string(host), route] { self->announce(h, route); });
  }
  return route;
}

void Router::announce(const std::string& host, const std::shared_ptr<const Route>& route) {
  auto start = hooks_.Now();
  bool inserted;
  {
    std::lock_guard lock(recentMu_);
    inserted = recentlyResolved_.try_emplace(host, start).second;
  }
  if (inserted) resolved_.Publish(ResolvedEvent{host, !route->Gateways.empty(), hooks_.Now()});

  {
    std::unique_lock lock(evictionMux_);
    if (hooks_.Now() - lastEvictionTime_ <= 15s) return;
    lastEvictionTime_ = start;
  }
  std::lock_guard lock(recentMu_);
  std::erase_if(recentlyResolved_, [&](const auto& kv) { return kv.second < start - 60s; });
}

std::vector<std::shared_ptr<const Route>> Router::Destinations() const {
  auto table = routingTable_.load(std::memory_order_acquire);
  std::unordered_set<const Route*> seen;
  std::vector<std::shared_ptr<const Route>> out;
  for (const auto& [key, route] : *table) {
    if (seen.insert(route.get()).second) out.push_back(route);
  }
  return out;
}

RouteOptions Router::GetOptions() const {
  auto special = options_.load(std::memory_order_acquire);
  // The sign-in's settings reach the router on a task of its own, which can
  // run after the status that lets the user start the VPN; settings newer
  // than the stored ones are taken here at once.
  if (clientService_->IsAuthed()) {
    auto cfg = clientService_->GetClientConfig();
    if (cfg && (cfg->FakeIpSubnet != special->subnetText || cfg->ManagedDomain != special->options.ManagedDomain)) {
      // Whatever the update made of them, the options stored now: another
      // update may have stored while this one waited for its turn.
      (void)updateRouteOptions();
      special = options_.load(std::memory_order_acquire);
    }
  }
  return special->options;
}

std::vector<std::string> Router::GetUnmanagedIps() const {
  auto set = unmanagedIps_.load(std::memory_order_acquire);
  return {set->begin(), set->end()};
}

void Router::SetDnsPort(int port) {
  dnsAddr_.store(std::make_shared<const std::string>("127.0.0.1:" + std::to_string(port)),
                 std::memory_order_release);
}

std::string Router::GetDNSAddress() const { return *dnsAddr_.load(std::memory_order_acquire); }

errors::Error Router::updateRouteOptions() const {
  std::lock_guard lock(optionsMu_);
  auto cfg = clientService_->GetClientConfig();
  if (!cfg) return {};
  if (hooks_.OptionsRead) hooks_.OptionsRead(cfg->FakeIpSubnet);
  auto prefix = nets::ParsePrefix(cfg->FakeIpSubnet);
  if (!prefix) {
    return errors::Error::Wrap(errors::Error::New("invalid CIDR address: " + cfg->FakeIpSubnet),
                               "failed to parse fake ip subnet");
  }
  auto local = nets::PrefixIncrement(*prefix, 100);
  if (!local.ok()) return errors::Error::Wrap(local.error(), "failed to calculate fake local ip");
  auto dnsIp = nets::PrefixIncrement(*prefix, 1);
  if (!dnsIp.ok()) return errors::Error::Wrap(dnsIp.error(), "failed to calculate fake dns ip");

  auto next = std::make_shared<Special>();
  next->options = RouteOptions{cfg->ManagedDomain, *prefix, *local, *dnsIp};
  next->subnetText = cfg->FakeIpSubnet;
  next->fakeLocalIpStr = local->to_string();
  next->fakeDnsIpStr = dnsIp->to_string();
  options_.store(std::move(next), std::memory_order_release);
  return {};
}

void Router::onIsAuthedChanged() {
  std::lock_guard lock(subMux_);
  if (cancelDestinationsSub_) {
    cancelDestinationsSub_->cancel.Cancel();
    cancelDestinationsSub_.reset();
  }
  // Each delivery runs as a task of its own, so a sign-out and the sign-in
  // right after it may arrive in either order; following the published
  // value would then leave a signed-in client without destinations. The
  // client's state at handling time decides instead.
  if (!clientService_->IsAuthed()) return;
  if (auto err = updateRouteOptions()) logging::Error().Err(err).Msg("failed to update route options");
  auto sub = std::make_shared<Subscription>(runtime::Executor());
  cancelDestinationsSub_ = sub;
  asio::co_spawn(sub->strand, subscriptionTask(shared_from_this(), sub), asio::detached);
}

void Router::Refresh() {
  if (!clientService_->IsAuthed()) return;
  logging::Info().Msg("refreshing destinations");
  onIsAuthedChanged();
}

asio::awaitable<void> Router::subscriptionTask(std::shared_ptr<Router> self,
                                               std::shared_ptr<Subscription> sub) {
  for (;;) {
    auto err = co_await self->getDestinations(sub);
    if (sub->cancel.Cancelled()) co_return;
    // The session ended under the stream: the user's own Logout ends it at
    // the controller, whose refusal signs the client out before the error
    // reaches here but before the sign-out's cancellation does. The
    // subscription ends with the sign-out; there is nothing to report and
    // nothing to retry while signed out.
    if (!self->clientService_->IsAuthed()) co_return;
    auto code = GrpcStatusCode(err);
    if (code != rpc::Code::Cancelled) logging::Error().Err(err).Msg("failed to get destinations");

    auto secs = 15 + self->hooks_.RandIntn(45);
    auto timer = std::make_shared<asio::steady_timer>(sub->strand, secs * self->hooks_.RetryUnit);
    // The cancellation may come from any thread; the timer is touched only
    // on the strand.
    auto id = sub->cancel.OnCancel(
        [timer, strand = sub->strand] { asio::post(strand, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    sub->cancel.Remove(id);
    if (sub->cancel.Cancelled()) co_return;
  }
}

asio::awaitable<errors::Error> Router::getDestinations(std::shared_ptr<Subscription> sub) {
  auto stream = co_await clientService_->GetDestinations(sub->cancel);
  if (!stream.ok()) co_return stream.error();
  for (;;) {
    auto msg = co_await (*stream)->Next();
    if (!msg.ok()) co_return msg.error();
    // A snapshot that arrives after sign-out must not replace the table the
    // next sign-in starts from.
    if (sub->cancel.Cancelled()) co_return rpc::StatusError(rpc::Code::Cancelled, "context canceled");
    applySnapshot(*msg);
  }
}

void Router::applySnapshot(const vyr::client::v1::Destinations& msg) {
  auto subnet = options_.load(std::memory_order_acquire)->options.FakeIpSubnet;
  auto table = std::make_shared<Table>();
  auto ips = std::make_shared<IpSet>();
  for (const auto& host : msg.hosts()) {
    auto route = std::make_shared<Route>();
    route->Alias.assign(host.aliases().begin(), host.aliases().end());
    const auto& raw = host.fakeip();
    if (raw.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy(raw.begin(), raw.end(), b.begin());
      route->FakeIp = asio::ip::address_v4(b);
    } else if (raw.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy(raw.begin(), raw.end(), b.begin());
      asio::ip::address_v6 v6(b);
      // An IPv4 address sent in its 16-byte form is the IPv4 address: the
      // DNS answer, the table key and the connection all use "a.b.c.d".
      if (v6.is_v4_mapped()) {
        route->FakeIp = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
      } else {
        route->FakeIp = v6;
      }
    }
    // An index past the message's gateway list names no gateway; it is
    // skipped rather than trusted.
    for (int idx : host.gateways()) {
      if (idx >= 0 && idx < msg.gateways_size()) route->Gateways.push_back(msg.gateways(idx));
    }
    std::shared_ptr<const Route> shared = std::move(route);
    for (const auto& alias : host.aliases()) {
      // Keyed as names compare; the route keeps the alias as it was sent.
      (*table)[nets::CanonicalHost(alias)] = shared;
      if (auto ip = unmanagedIp(alias, subnet)) ips->insert(std::move(*ip));
    }
    if (raw.size() == 4 || raw.size() == 16) (*table)[shared->FakeIp.to_string()] = shared;
  }

  UnmanagedIpsUpdatedEvent ev;
  {
    std::lock_guard lock(applyMu_);
    auto prev = unmanagedIps_.load(std::memory_order_acquire);
    ev.All.assign(ips->begin(), ips->end());
    std::sort(ev.All.begin(), ev.All.end());
    ev.Added = sortedDifference(*ips, *prev);
    ev.Removed = sortedDifference(*prev, *ips);
    routingTable_.store(std::move(table), std::memory_order_release);
    unmanagedIps_.store(std::move(ips), std::memory_order_release);
  }
  unmanagedIpsUpdated_.Publish(ev);
  logging::Info().Msg("destinations updated");
}

}  // namespace routing
