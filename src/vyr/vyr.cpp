/*
 * Runs the local client: one loopback port whose connections a mux sorts into SOCKS5 for the
 * tunnel, HTTP/1 for the proxy and dashboard, and HTTP/2 for gRPC. InitVyr builds and connects the
 * parts, then starts their loops; StartVyr and RestartVyr sign in, and the client's sign-in event,
 * not those calls, moves the status to 1. Status changes go through changeState, which updates
 * state_ and the plugin host together under stateMu_. StopVyr runs the registered stop functions,
 * while Close ends the port and the background tasks. The free functions at the end forward to one
 * process-wide Service.
 */
#include "vyr/vyr.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <future>
#include <thread>
#include <tuple>
#include <utility>

#include "apikeys/api_file.h"
#include "apikeys/apikeys.h"
#include "browsers/browsers.h"
#include "clients/client_service.h"
#include "core/status_messages.h"
#include "core/user_messages.h"
#include "dashboards/dashboards.h"
#include "dns/dns.h"
#include "eventbus/eventbus.h"
#include "httpservers/server.h"
#include "ipcs/ipc_parent.h"
#include "ipcs/vpn_proxy.h"
#include "logging/log.h"
#include "muxes/mux.h"
#include "plugin/client/client.h"
#include "plugin/loop.h"
#include "plugin/state_pusher.h"
#include "proxies/http_proxy.h"
#include "routing/router.h"
#include "rpc/byte_stream.h"
#include "rpc/server.h"
#include "rpc/status.h"
#include "tunnel/tunnel_client.h"
#include "utils/events/queue.h"
#include "utils/nets/nets.h"
#include "utils/memtrim/memtrim.h"
#include "utils/runtime/runtime.h"
#include "utils/elevates/elevates.h"
#include "vpn/tun.h"
#include "vyr/network_refresh.h"
#include "clients/routing_session.h"

namespace vyr {

namespace asio = boost::asio;
using asio::ip::tcp;
using errors::Error;

namespace {

// Errors come back as values, so a cancelled wait or a closed queue ends a loop with a plain
// return instead of an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Signs out this long before the session ends, so that no connection starts
// with a ticket the gateway is about to refuse.
constexpr auto kSignOutAhead = std::chrono::seconds(10);
constexpr size_t kTunnelQueueCapacity = 10;

std::vector<int64_t> defaultPorts() {
  std::vector<int64_t> out;
  for (int p = kFirstListenPort; p <= kLastListenPort; ++p) out.push_back(p);
  return out;
}

// Once per process, however many Services are initialised, because call_once skips the listeners
// on later calls.
void listenSystemEventsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    eventbus::ListenSystemEvents();
    eventbus::ListenWakeUps();
  });
}

// The toast facility blocks on the desktop bus, so it gets a thread of its own.
void notifyInBackground(notifications::Notification n) {
  std::thread([n = std::move(n)] { (void)notifications::Notify(n); }).detach();
}

// One mux sub-listener as the tunnel client's source of connections.
class muxListener final : public tunnel::Listener {
 public:
  muxListener(std::shared_ptr<muxes::Listener> l, tcp::endpoint local) : l_(std::move(l)), local_(local) {}

  // A failed accept is final: open_ never becomes true again, and whatever the cause, the caller
  // sees operation_aborted. The tuple needs a Conn even then, so an unopened socket fills the
  // place.
  asio::awaitable<std::tuple<boost::system::error_code, Conn>> Accept() override {
    auto l = l_;
    auto c = co_await l->Accept();
    if (!c.ok()) {
      open_.store(false);
      co_return std::tuple<boost::system::error_code, Conn>{
          asio::error::operation_aborted, Conn{tcp::socket(runtime::Executor()), std::string()}};
    }
    co_return std::tuple<boost::system::error_code, Conn>{boost::system::error_code{},
                                                          Conn{std::move(c->socket), std::move(c->sniffed), c->peer}};
  }
  tcp::endpoint LocalEndpoint() const override { return local_; }
  bool IsOpen() const override { return open_.load(); }

 private:
  std::shared_ptr<muxes::Listener> l_;
  tcp::endpoint local_;
  std::atomic<bool> open_{true};
};

// Each connection is served on a task of its own, so a long-lived one does not hold up the next
// accept. The loop ends at the first failed accept.
asio::awaitable<void> serveGrpc(std::shared_ptr<rpc::Server> srv, std::shared_ptr<muxes::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    // Named before the co_spawn: GCC 12 mishandles temporaries made inside it.
    auto stream = rpc::WrapStream(std::move(c->socket));
    std::string sniffed = std::move(c->sniffed);
    // Captures nothing on purpose of lifetime: the parameters are stored in the coroutine frame,
    // whereas captures would go with the lambda object at the end of the iteration.
    auto serve = [](std::shared_ptr<rpc::Server> s, std::unique_ptr<rpc::ByteStream> st,
                    std::string already) -> asio::awaitable<void> {
      (void)co_await s->ServeConnection(std::move(st), std::move(already));
    };
    runtime::Spawn(serve(srv, std::move(stream), std::move(sniffed)));
  }
}

}  // namespace

// The background work that Close ends: the port, the periodic checks and the
// tunnel message consumer.
struct Service::Tasks {
  // Both timers are built on the strand, so their completions are serialised with the handler that
  // Close posts there.
  explicit Tasks(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), expiryTimer(strand), attributesTimer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer expiryTimer;      // on strand
  asio::steady_timer attributesTimer;  // on strand
  // Needed beside the timer cancel: cancelling has no effect on a wait that has already completed,
  // and such a loop would otherwise go round again.
  bool closed = false;                 // on strand
  events::Queue<tunnel::TunnelMsg> tunnelMsgs;
  std::shared_ptr<NetworkRefresh> refresh;
};

namespace {

// Holds the service weakly while it waits, so an idle consumer does not keep it alive. The loop
// ends when Close closes the queue, or when a state message finds the service gone. Other message
// types are dropped.
asio::awaitable<void> consumeTunnelMsgs(std::weak_ptr<Service> weak, events::Queue<tunnel::TunnelMsg> queue) {
  for (;;) {
    auto [ec, msg] = co_await queue->async_receive(kTuple);
    if (ec) co_return;
    if (msg.MsgType != tunnel::TunnelMsgTypeState) continue;
    auto self = weak.lock();
    if (!self) co_return;
    self->changeState(msg.Code, 0, msg.Msg, msg.Err ? msg.Err.Message() : std::string());
  }
}

}  // namespace

std::shared_ptr<Service> Service::New(Options opts) {
  return std::shared_ptr<Service>(new Service(std::move(opts)));
}

Service::Service(Options opts) : opts_(std::move(opts)) {
  // Unset options get their defaults here, so later code calls these functions without a check.
  // isElevated is not among them and is tested where it is used.
  if (opts_.ports.empty()) opts_.ports = defaultPorts();
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.notify) opts_.notify = notifyInBackground;
  if (!opts_.openUrl) opts_.openUrl = [](std::string url) { browsers::OpenURL(std::move(url)); };
  if (!opts_.listenSystemEvents) opts_.listenSystemEvents = listenSystemEventsOnce;
}

Service::~Service() = default;

::plugin::Status Service::PluginStatus() const {
  std::lock_guard lock(stateMu_);
  return pluginStatus_;
}

void Service::changeState(int status, int port, std::string msg, std::string detail) {
  ::plugin::Status now;
  {
    // One change at a time, so that the fields of one call are never mixed
    // with another's and the pushes leave in the order of the changes. No
    // I/O under the lock: the push only joins the pusher's queue.
    std::lock_guard lock(stateMu_);
    // Until InitVyr has created state_ there is nothing to update, and the change is dropped.
    if (!state_) return;
    pluginStatus_.Status = status;
    // Before the status: a reader that sees the new status sees its reason.
    state_->SetDetail(std::move(detail));
    state_->SetStatus(status);
    // Port 0 means no change: changeState(1003, 0, "token expired") keeps the port reported before
    // in both state_ and pluginStatus_.
    if (port != 0) {
      pluginStatus_.ListenPort = port;
      state_->SetListenPort(port);
    }
    pluginStatus_.Msg = msg;
    state_->SetMsg(std::move(msg));
    now = pluginStatus_;
    if (pusher_) pusher_->Push(now);
  }
  if (auto log = logging::Debug(); log.Enabled()) {
    // Only the fixed text and the two numbers go through the buffer, and snprintf cuts them to its
    // size. The message is appended afterwards as a string, so its length does not matter here.
    char text[64];
    std::snprintf(text, sizeof text, "state changed, status: %d, listenPort: %d, msg: ", now.Status,
                  now.ListenPort);
    log.Int("status", now.Status).Int("listenPort", now.ListenPort).Str("msg", now.Msg).Msg(text + now.Msg);
  }
}

// Empties the pusher's queue first and then flushes the client, since draining is what hands the
// last statuses to the client. The timeout is given to both steps in turn, so the whole call can
// take longer than timeout.
void Service::FlushPluginPushes(std::chrono::milliseconds timeout) {
  std::shared_ptr<::plugin::client::Client> c;
  std::shared_ptr<::plugin::StatePusher> pusher;
  {
    // The pointers are copied so that the waits below run without stateMu_, which changeState
    // needs.
    std::lock_guard lock(stateMu_);
    c = pluginClient_;
    pusher = pusher_;
  }
  if (pusher) (void)pusher->Drain(timeout);
  if (!c) return;
  // A host that stopped reading would hold a plain Flush for ever.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // The thread shares ownership of the client and the promise: after a timeout this function
  // returns while Flush may still be running, and set_value must then find a live promise.
  std::thread([c, done] {
    (void)c->Flush();
    done->set_value();
  }).detach();
  (void)fut.wait_for(timeout);
}

// Builds the parts in order of dependence: state and controller client, router, port, mux, tunnel
// client, then the VPN and HTTP handlers that need them. The serving loops start only after that.
// Returns the port in use, or the first error that prevents serving.
errors::Result<int> Service::InitVyr(InitParams p) {
  opts_.listenSystemEvents();

  {
    std::lock_guard lock(stateMu_);
    pluginStatus_ = {};
    state_ = std::make_unique<core::State>(
        core::StateSettings{p.logDir, p.cfgDir, p.mode, p.controllerAddr, p.insecure, p.controllerSource});
    pluginClient_ = p.pluginClient;
    pusher_.reset();
    if (pluginClient_) pusher_ = std::make_shared<::plugin::StatePusher>(pluginClient_);
  }
  {
    std::lock_guard lock(authMu_);
    startMode_ = netmodes::ParseMode(p.startMode);
    // Off is kept as no start mode at all, so the sign-in handler has a single thing to test.
    if (startMode_ == netmodes::Mode::Off) startMode_.reset();
  }

  clients::Seams seams;
  seams.roots = opts_.controllerRoots;
  seams.now = opts_.now;
  auto open = opts_.openUrl;
  seams.openUrl = [open](const std::string& url) {
    open(url);
    return Error();
  };
  seams.publishUserMessage = [](clients::UserMessage m) {
    core::UserMessages().Publish(core::UserMessage{m.type, m.message});
  };
  // Weak, because this service owns the client that receives the callback; a shared pointer would
  // make a cycle and neither would be freed.
  seams.signInFailed = [weak = weak_from_this()](std::string why) {
    if (auto self = weak.lock()) self->signInFailed(why);
  };
  auto cs = clients::ClientService::NewWithSeams(p.controllerAddr, p.insecure, std::move(seams));
  if (!cs.ok()) {
    logging::Error().Err(cs.error()).Msg("failed to create controller client");
    return cs.error();
  }
  clientService_ = cs.value();

  // Its reporter runs for the life of the process; the tunnel's dial traces
  // and byte counters feed it below.
  metric_ = metrics::Metric::New();
  // Memory a burst of connections freed goes back to the system.
  memtrim::Start();

  router_ = routing::NewRouter(std::make_shared<clients::RoutingSession>(clientService_));

  auto listener = runtime::BlockOn(nets::ListenFreeLocalhostPort(opts_.ports));
  if (!listener.ok()) {
    std::string range = "127.0.0.1:" + std::to_string(opts_.ports.front());
    if (opts_.ports.back() != opts_.ports.front()) range += "-" + std::to_string(opts_.ports.back());
    changeState(1000, 0, "local listen error", listener.error().Message() + ": " + range);
    logging::Error().Err(listener.error()).Msg("get listener failed");
    return listener.error();
  }
  const int port = listener->port;
  // Set directly rather than through changeState, so the plugin host is not told yet. It learns
  // the port with status 1, when onIsAuthedChanged passes it on.
  state_->SetListenPort(port);
  tcp::endpoint local(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));

  mux_ = muxes::Mux::New(listener->acceptor);
  auto socks = mux_->Match(muxes::Socks5());
  auto http1 = mux_->Match(muxes::Http1Fast());
  auto http2 = mux_->Match(muxes::Http2());

  std::weak_ptr<Service> weak = weak_from_this();
  tunnel::TunnelClientOptions topts;
  topts.RootCAs = clientService_->CertPool;
  topts.InsecureSkipVerify = p.insecure;
  topts.Ticket = "";
  std::weak_ptr<routing::Router> weakRouter = router_;
  // The first value says whether the connection goes through a gateway. A missing router, an
  // unknown destination and a route without gateways all give false, but the last still passes on
  // its Redirect.
  topts.Ruler = [weakRouter](const std::string& host,
                             const std::string& port) -> std::tuple<bool, std::vector<std::string>, std::string> {
    auto router = weakRouter.lock();
    if (!router) return {false, {}, ""};
    auto route = router->Resolve(host, port);
    if (!route) return {false, {}, ""};
    if (route->Gateways.empty()) return {false, {}, route->Redirect};
    std::vector<std::string> gateways;
    for (const auto& g : route->Gateways) gateways.push_back(g.address());
    return {true, std::move(gateways), route->Redirect};
  };
  std::weak_ptr<metrics::Metric> weakMetric = metric_;
  topts.Tracer = [weakMetric](const nettrace::Trace& trace) {
    if (auto m = weakMetric.lock()) m->TraceConnection(trace);
  };
  tunnelClient_ = tunnel::TunnelClient::New(std::move(topts));
  metric_->SetSpeedSource([traffic = tunnelClient_->Traffic()] {
    return std::pair<int64_t, int64_t>(traffic.Up->load(), traffic.Down->load());
  });

  tunnelClient_->OutageEvent.SubscribeCallbackWithId(
      [weak](tunnel::GatewayOutage outage) {
        if (auto self = weak.lock()) self->notifyOutage(outage);
      },
      "core");

  clientService_->IsAuthedChanged.SubscribeCallbackWithId(
      [weak](bool authed) {
        if (auto self = weak.lock()) self->onIsAuthedChanged(authed);
      },
      "core");

  auto csForStop = clientService_;
  host_.AddLifecycleFunc(nullptr, [csForStop] {
    // Listeners go first, so that this sign-out does not reach onIsAuthedChanged, which would
    // publish 1003 "token expired" during a normal stop.
    csForStop->IsAuthedChanged.Clear();
    if (auto err = runtime::BlockOn(csForStop->Logout())) logging::Error().Err(err).Msg("failed to logout");
  });

  dns_ = dns::New(router_);

  grpcServer_ = rpc::Server::New();
  grpcServer_->RegisterHealthService();

  // The VPN: the in-process TUN when elevated, else the elevated child's
  // proxy over the IPC parent, which serves IpcParentService on grpcServer_.
  // Registered after the sign-out, so that StopVyr stops the VPN first, then
  // tells the child to exit, then signs out.
  if (opts_.isElevated ? opts_.isElevated() : elevates::IsElevated()) {
    vpn::TunOptions tunOpts;
    tunOpts.dnsServer = [router = router_] { return router->GetDNSAddress(); };
    tunOpts.answerDns = dns::AnswerFromMemory(router_);
    vpn_ = vpn::NewTun(port, router_, dns_, tunOpts);
  } else {
    auto parent = ipcs::NewIpcParent(port, grpcServer_, router_, dns_, state_.get(), opts_.ipcParent);
    host_.AddLifecycleService(parent);
    vpn_ = ipcs::NewVpn(parent);
  }
  host_.AddLifecycleFunc(nullptr, [vpn = vpn_] {
    if (auto err = vpn->Stop()) logging::Error().Err(err).Msg("failed to stop vpn");
  });

  // The VPN and the port are looked up through a weak pointer, since this service owns the switch
  // and a shared one would keep it alive for ever. Once the service is gone the lookups give null
  // and 0.
  modeSwitch_ = std::make_shared<netmodes::ModeSwitch>(
      std::make_shared<proxies::SysProxyMgr>(),
      [weak] {
        auto self = weak.lock();
        return self ? self->Vpn() : nullptr;
      },
      [weak] {
        auto self = weak.lock();
        return self ? self->State()->GetListenPort() : 0;
      });

  auto proxy = proxies::NewHttpProxyHandler("127.0.0.1:" + std::to_string(port));
  // Non-proxy requests belong to the dashboard.
  dashboards::Deps dashboardDeps;
  dashboardDeps.modeSwitch = modeSwitch_;
  // A raw pointer, like gatewaysUpdated below: state_ and tunnelClient_ must stay in place for as
  // long as the dashboard can use them.
  dashboardDeps.state = state_.get();
  dashboardDeps.router = router_;
  dashboardDeps.clientService = clientService_;
  dashboardDeps.vpn = [weak] {
    auto self = weak.lock();
    return self ? self->Vpn() : nullptr;
  };
  dashboardDeps.sampler = metric_;
  // Also weak, so the dashboard's handler does not extend the tunnel client's life; without the
  // client, this list and the next are empty.
  dashboardDeps.connections = [tc = std::weak_ptr<tunnel::TunnelClient>(tunnelClient_)] {
    auto t = tc.lock();
    return t ? t->Connections().Snapshot() : std::vector<tunnel::ConnInfo>();
  };
  dashboardDeps.downGateways = [tc = std::weak_ptr<tunnel::TunnelClient>(tunnelClient_)] {
    auto t = tc.lock();
    return t ? t->DownGateways() : std::vector<std::string>();
  };
  dashboardDeps.gatewaysUpdated = &tunnelClient_->GatewaysUpdated;
  auto dashboard = dashboards::NewHttpHandler(std::move(dashboardDeps)).handler;
  httpServer_ = httpservers::Server::New(httpservers::NewDispatchHandler(proxy, dashboard));

  tasks_ = std::make_shared<Tasks>(runtime::Executor());
  tasks_->tunnelMsgs = events::MakeQueue<tunnel::TunnelMsg>(kTunnelQueueCapacity);
  // The consumer is started before ServeListener gets the same queue, which holds only
  // kTunnelQueueCapacity messages and needs a reader.
  runtime::Spawn(consumeTunnelMsgs(weak, tasks_->tunnelMsgs));

  // In every mode: after an address change or a wake-up nothing waits for a
  // dead path to time out.
  RefreshActions refresh;
  // The actions own what they call. The DNS read runs on a detached thread and could otherwise
  // outlive the object it works on.
  refresh.reconnectController = [cs = clientService_] { cs->Reconnect(); };
  refresh.refreshRoutes = [router = router_] { router->Refresh(); };
  refresh.dropUdpFlows = [tc = tunnelClient_] { tc->DropUDPFlows(); };
  refresh.rereadDns = [d = dns_] { d->ConfigureFromSystem(); };
  tasks_->refresh = NetworkRefresh::Start(std::move(refresh), eventbus::NetworkChanged(), eventbus::Resumed());

  runtime::Spawn(
      tunnelClient_->ServeListener(std::make_shared<muxListener>(socks, local), tasks_->tunnelMsgs));
  // Member coroutines start lazily: their objects must outlive this call.
  runtime::Spawn(httpServer_->Serve(http1));
  runtime::Spawn(serveGrpc(grpcServer_, http2));
  // Spawned last, when each of the three sub-listeners has been handed to its server.
  runtime::Spawn(mux_->Serve());

  auto tasks = tasks_;
  auto expiryTick = opts_.expirationTick;
  auto expirationCheck = [](std::weak_ptr<Service> weak, std::shared_ptr<Tasks> tasks,
                            std::chrono::milliseconds tick) -> asio::awaitable<void> {
    for (;;) {
      // The timer is set again only after the check has returned, so checks never overlap and a
      // slow one puts off the next.
      tasks->expiryTimer.expires_after(tick);
      auto [ec] = co_await tasks->expiryTimer.async_wait(kTuple);
      if (ec || tasks->closed) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      self->expirationCheckTick();
    }
  };
  // On the strand, because closed is a plain bool and the timers are not made for concurrent use;
  // Close touches them on the same strand.
  asio::co_spawn(tasks->strand, expirationCheck(weak, tasks, expiryTick), asio::detached);

  auto attributesTick = opts_.attributesTick;
  auto updateDeviceAttributes = [](std::weak_ptr<Service> weak, std::shared_ptr<Tasks> tasks,
                                   std::chrono::milliseconds tick) -> asio::awaitable<void> {
    for (;;) {
      tasks->attributesTimer.expires_after(tick);
      auto [ec] = co_await tasks->attributesTimer.async_wait(kTuple);
      if (ec || tasks->closed) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      auto cs = self->clientService_;
      // Released before the call, so that a slow controller does not keep the service alive. The
      // copied client pointer is all the call needs.
      self.reset();
      (void)co_await cs->UpdateDeviceAttributes();
    }
  };
  asio::co_spawn(tasks->strand, updateDeviceAttributes(weak, tasks, attributesTick), asio::detached);

  if (auto err = host_.Start()) {
    logging::Error().Err(err).Msg("error occurred during start");
    return err;
  }
  // For the user's own tools; the client serves without it.
  if (auto dir = apikeys::ApiDir(); !dir.ok()) {
    logging::Error().Err(dir.error()).Msg("failed to write the api file");
  } else if (auto err = apikeys::WriteApiFile(*dir, {port, apikeys::Key(), apikeys::CurrentPid()})) {
    logging::Error().Err(err).Msg("failed to write the api file");
  } else {
    host_.AddLifecycleFunc(nullptr, [dir = *dir] { apikeys::RemoveApiFile(dir, apikeys::CurrentPid()); });
  }
  logging::Info().Int("port", port).Msg("initialized");
  return port;
}

void Service::onIsAuthedChanged(bool authed) {
  // Each announcement arrives on a task of its own, so a sign-out and the
  // sign-in before it may be handled in either order. The status follows the
  // client's state as it is now; an announcement it contradicts is stale.
  std::lock_guard lock(authMu_);
  // Say a sign-in and then a sign-out are handled in reverse. The client is signed out by then, so
  // false matches and sets 1003; true, handled second, contradicts the client and is dropped
  // instead of setting status 1 again.
  if (clientService_->IsAuthed() != authed) return;
  if (authed) {
    // The ticket first: a connection that sees status 1 must find it.
    tunnelClient_->SetTicket(clientService_->GetToken());
    // A tunnel that cannot serve keeps its 1000: nothing would be carried.
    if (tunnelClient_->State() == tunnel::TunnelClient::ServeState::Failed) return;
    // changeState locks stateMu_ while authMu_ is held here. Code that holds stateMu_ must
    // therefore not take authMu_, or the two could deadlock.
    changeState(1, state_->GetListenPort(), "succeed");
    // exchange empties startMode_, so it is applied at the first sign-in that reaches this line
    // and later sign-ins leave the current mode alone. A sign-in that met a failed tunnel returned
    // above and has not used it up.
    if (startMode_) applyStartMode(*std::exchange(startMode_, std::nullopt));
  } else {
    // Which gateways failed is news of this session only.
    tunnelClient_->ResetGatewayHealth();
    changeState(1003, 0, "token expired");
  }
}

void Service::applyStartMode(netmodes::Mode mode) {
  auto name = netmodes::ModeName(mode);
  logging::Info().Str("mode", name).Msg("switching to the start mode");
  auto switchTo = [](std::shared_ptr<netmodes::ModeSwitch> sw, netmodes::Mode mode,
                     std::string name) -> asio::awaitable<void> {
    auto err = co_await sw->SwitchTo(mode);
    if (!err) {
      logging::Info().Str("mode", name).Msg("start mode reached");
      co_return;
    }
    logging::Error().Err(err).Str("mode", name).Msg("failed to switch to the start mode");
    // What the page shows for the same failure of the user's own switch.
    auto status = rpc::StatusFromError(err);
    core::UserMessages().Publish(core::UserMessage{"critical", status ? status->message : err.Message()});
  };
  // The caller holds authMu_, so the switch runs on its own task instead of blocking further
  // sign-in events. The task owns the ModeSwitch and does not refer to this service.
  runtime::Spawn(switchTo(modeSwitch_, mode, name));
}

// Changes the detail alone: the status stays as it is and nothing is pushed to the plugin host.
void Service::signInFailed(const std::string& why) {
  std::lock_guard lock(stateMu_);
  // A tunnel that works needs no excuse: a sign-in that failed beside it
  // has its message already.
  if (state_ && state_->GetStatus() != core::kStatusSucceed) state_->SetDetail(signInFailure(why));
}

std::string Service::signInFailure(const std::string& cause) const {
  return "sign-in at controller " + state_->GetControllerAddr() + " failed: " + cause;
}

// Works on two thresholds. For a 60-minute session the last third starts 20 minutes before the
// end: status 1003 and the notice come then, once per session, while the client stays signed in.
// From 10 seconds before the end the client is signed out locally, which gives the notice again.
void Service::expirationCheckTick() {
  auto session = clientService_->GetSession();
  if (!session) return;
  auto now = opts_.now();
  bool expiring = now > session->ExpirationTime - kSignOutAhead;
  if (expiring) clientService_->LogoutLocal();
  // The flag in the copy avoids repeated work, but SetExpirationNotified has the last word: if it
  // refuses for this expiration time, neither the status nor the log line follows.
  if (!session->ExpirationNotified && now > session->ExpirationTime - session->Lifetime / 3 &&
      clientService_->SetExpirationNotified(session->ExpirationTime)) {
    changeState(1003, 0, "token expired");
    logging::Info().Time("expirationTime", session->ExpirationTime).Msg("token about to expire");
    expiring = true;
  }
  if (expiring && state_->GetMode() == "standalone") notifyExpiring();
}

void Service::notifyExpiring() {
  notifications::Notification n;
  n.Title = "翎渡会话过期提醒";
  n.Message = "您的翎渡会话即将过期，请重新登录";
  n.ActivationURL = apikeys::DashboardUrl(state_->GetListenPort(), "?login");
  opts_.notify(std::move(n));
}

void Service::notifyOutage(const tunnel::GatewayOutage& outage) {
  if (state_->GetMode() != "standalone") return;
  // The destination by its first name: in VPN mode the application named
  // its fake address.
  std::string name = outage.Host;
  // For a route with the aliases "wiki" and "wiki.corp", an outage of "wiki.corp" or of the
  // route's fake address is reported as "wiki". A host that matches no route, or only a route
  // without aliases, keeps the name it came with.
  for (const auto& route : router_->Destinations()) {
    bool match = route->FakeIp.to_string() == outage.Host;
    for (const auto& alias : route->Alias) match = match || alias == outage.Host;
    if (match && !route->Alias.empty()) {
      name = route->Alias.front();
      break;
    }
  }
  logging::Info().Str("destination", name).Strs("gateways", outage.Gateways).Msg("every gateway down");
  notifications::Notification n;
  n.Title = "翎渡网关连接提醒";
  n.Message = name + " 的网关暂时都无法连接，请稍后再试";
  n.ActivationURL = "http://127.0.0.1:" + std::to_string(state_->GetListenPort());
  opts_.notify(std::move(n));
}

// Blocks the caller until the sign-in has ended, and does nothing if InitVyr has not created the
// client. Only failure is reported here; success arrives through IsAuthedChanged and
// onIsAuthedChanged.
void Service::StartVyr(int32_t method, std::string code, bool browser) {
  auto cs = clientService_;
  if (!cs) return;
  Error err;
  if (browser) {
    err = runtime::BlockOn(cs->OAuthLogin()).error();
  } else {
    err = runtime::BlockOn(
        cs->Login(static_cast<vyr::shared::v1::LoginMethods>(method), std::move(code), std::nullopt));
  }
  if (err) {
    changeState(1003, 0, "login failed please try again", signInFailure(err.Message()));
    logging::Error().Err(err).Msg("failed to login");
  }
}

void Service::RestartVyr(int32_t method, std::string code) {
  // No tunnel client means InitVyr did not get that far, and StartVyr copes with a missing
  // controller client too. Otherwise this is a new sign-in alone: the port, the mux and the tunnel
  // keep running.
  if (!tunnelClient_) {
    StartVyr(method, std::move(code), false);
    return;
  }
  auto cs = clientService_;
  auto err = runtime::BlockOn(
      cs->Login(static_cast<vyr::shared::v1::LoginMethods>(method), std::move(code), std::nullopt));
  if (err) {
    changeState(1003, 0, "login failed please try again", signInFailure(err.Message()));
    logging::Error().Err(err).Msg("login failed");
  }
}

// Runs the stop functions that InitVyr registered, such as stopping the VPN and signing out. The
// port and the periodic tasks go on until Close.
void Service::StopVyr() {
  if (auto err = host_.Stop()) logging::Error().Err(err).Msg("error occurred during stop");
}

// Fetches the config from the controller and blocks meanwhile. An empty string means there is no
// client yet or the fetch failed; a failed fetch also sets status 1001, with the controller's
// address in the detail.
std::string Service::GetAppId() {
  auto cs = clientService_;
  if (!cs) return "";
  auto cfg = runtime::BlockOn(cs->GetOAuthConfig());
  if (!cfg.ok()) {
    changeState(1001, 0, "init failed, load oauth config error:" + cfg.error().Message(),
                "controller " + state_->GetControllerAddr() + " unavailable: " + cfg.error().Message());
    logging::Error().Err(cfg.error()).Msg("Get OAuth config error");
    return "";
  }
  return cfg->clientid();
}

// Each part is tested because InitVyr may have returned before creating it. The mux closes first,
// ahead of the servers behind it. This neither signs out nor stops the VPN, which is StopVyr's
// work.
void Service::Close() {
  if (mux_) mux_->Close();
  if (tunnelClient_) tunnelClient_->Close();
  if (grpcServer_) grpcServer_->Stop();
  if (auto tasks = tasks_) {
    if (tasks->refresh) tasks->refresh->Stop();
    // Posted rather than done here, since the flag and timers belong to the strand. The handler
    // owns the tasks, so they outlast the service if it is destroyed first. Closing the queue is
    // what ends consumeTunnelMsgs.
    asio::post(tasks->strand, [tasks] {
      tasks->closed = true;
      tasks->expiryTimer.cancel();
      tasks->attributesTimer.cancel();
      tasks->tunnelMsgs->close();
    });
  }
}

// The process's core.

namespace {

// Allocated and never freed, so threads still running at process exit do not meet a destroyed
// mutex; the same goes for the pointer below.
std::mutex& currentMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Returns a reference to the shared slot, so callers must hold currentMu while they use it.
std::shared_ptr<Service>& current() {
  static auto* s = new std::shared_ptr<Service>();
  return *s;
}

}  // namespace

// Returns a copy: the caller's Service stays alive after the lock is released, even if InitVyr
// puts another in its place.
std::shared_ptr<Service> Current() {
  std::lock_guard lock(currentMu());
  return current();
}

errors::Result<int> InitVyr(std::string logDir, std::string cfgDir, std::string controllerAddr, bool insecure,
                            std::string mode, std::shared_ptr<::plugin::client::Client> pluginClient,
                            std::string controllerSource, std::string startMode) {
  auto svc = Service::New();
  {
    std::lock_guard lock(currentMu());
    current() = svc;
  }
  // Called after the lock is released, because it waits for network work. The Service is already
  // current by then, so other calls can reach it before its parts exist, which is why they test
  // their pointers.
  return svc->InitVyr(InitParams{std::move(logDir), std::move(cfgDir), std::move(controllerAddr), insecure,
                                 std::move(mode), std::move(pluginClient), std::move(controllerSource),
                                 std::move(startMode)});
}

// Like the other forwarding functions here, does nothing before the first InitVyr.
void StartVyr(int32_t method, std::string code, bool browser) {
  if (auto s = Current()) s->StartVyr(method, std::move(code), browser);
}

void RestartVyr(int32_t method, std::string code) {
  if (auto s = Current()) s->RestartVyr(method, std::move(code));
}

void StopVyr() {
  if (auto s = Current()) s->StopVyr();
}

std::string GetAppId() {
  auto s = Current();
  return s ? s->GetAppId() : std::string();
}

void FlushPluginPushes(std::chrono::milliseconds timeout) {
  if (auto s = Current()) s->FlushPluginPushes(timeout);
}

}  // namespace vyr
