/*
 * Runs the child end of a two-process link: it serves RPCs to the parent on a local socket and
 * calls the parent back over loopback TCP. NewIpcChild wires the parts, Start attaches the VPN and
 * blocks while serving, and Stop may arrive from another thread before, during or after that. The
 * child's life follows the parent's: an idle timer runs until Connect arrives, and its expiry, the
 * end of that stream or a Stop call all lead to the exit hook.
 */
#include "ipcs/ipc_child.h"

#include <thread>

#include "core/exit_queue.h"
#include "logging/log.h"
#include "utils/grpcserver/grpcserver.h"
#include "utils/runtime/runtime.h"

namespace ipcs {

namespace asio = boost::asio;
using errors::Error;
using google::protobuf::Empty;

// ---- IpcChildServer ----

void IpcChildServer::SetVpn(std::shared_ptr<vpn::IVpn> v) {
  std::lock_guard lock(mu_);
  vpn_ = std::move(v);
}

std::shared_ptr<vpn::IVpn> IpcChildServer::vpn() const {
  std::lock_guard lock(mu_);
  // Handing out a shared pointer keeps the VPN alive for a running call even if SetVpn(nullptr)
  // comes meanwhile.
  return vpn_;
}

asio::awaitable<Error> IpcChildServer::Connect(rpc::CallContext ctx, Empty, rpc::ServerWriter<Empty>) {
  auto child = child_.lock();
  if (child) child->stopIdleTimer();
  logging::Info().Msg("parent connected");
  // The stream carries no messages; staying open is its whole purpose, and its end is taken as the
  // parent being gone.
  co_await ctx.Done();
  logging::Info().Msg("parent disconnected, exit");
  if (child) child->requestExit();
  co_return Error();
}

asio::awaitable<errors::Result<Empty>> IpcChildServer::Stop(rpc::CallContext, Empty) {
  if (auto child = child_.lock()) child->requestExit();
  co_return Empty();
}

asio::awaitable<errors::Result<Empty>> IpcChildServer::RouterUnmanagedIpsUpdated(
    rpc::CallContext, vyr::ipc::UnmanagedIpsUpdatedEvent msg) {
  routing::UnmanagedIpsUpdatedEvent ev;
  ev.All.assign(msg.all().begin(), msg.all().end());
  ev.Added.assign(msg.added().begin(), msg.added().end());
  ev.Removed.assign(msg.removed().begin(), msg.removed().end());
  if (auto child = child_.lock()) child->UnmanagedIpsUpdatedEvent.Publish(ev);
  co_return Empty();
}

// The Tun's start and stop change the machine's network settings and call
// back into the parent: off the pool.
asio::awaitable<errors::Result<Empty>> IpcChildServer::VpnStart(rpc::CallContext, Empty) {
  auto v = vpn();
  // Holds before Start has attached the VPN and again after Stop has cleared it.
  if (!v) co_return Error::New("vpn not ready");
  // Named first: GCC 12 copies a closure made inside co_await bitwise and
  // destroys its captures twice.
  std::function<Error()> start = [v] { return v->Start(); };
  if (auto err = co_await runtime::RunBlocking(std::move(start))) co_return err;
  co_return Empty();
}

asio::awaitable<errors::Result<Empty>> IpcChildServer::VpnStop(rpc::CallContext, Empty) {
  auto v = vpn();
  if (!v) co_return Error::New("vpn not ready");
  std::function<Error()> stop = [v] { return v->Stop(); };
  if (auto err = co_await runtime::RunBlocking(std::move(stop))) co_return err;
  co_return Empty();
}

asio::awaitable<errors::Result<vyr::ipc::VpnStateMsg>> IpcChildServer::VpnState(rpc::CallContext, Empty) {
  vyr::ipc::VpnStateMsg out;
  auto v = vpn();
  // The cast relies on both enums using the same numbers. Without a VPN the state reads as off.
  out.set_vpnstate(static_cast<vyr::dashboard::VpnState>(v ? v->State() : vpn::StateOff));
  co_return out;
}

// ---- IpcChild ----

namespace {

std::shared_ptr<rpc::Channel> dialParent(int port) {
  // A loopback target never fails to parse.
  return rpc::Channel::New("127.0.0.1:" + std::to_string(port), {}).value();
}

}  // namespace

// parentConn_ is taken from parent_, so parent_ has to be declared first in the class: members are
// initialised in declaration order.
IpcChild::IpcChild(Tag, int port, IpcChildOptions opts)
    : parent_(dialParent(port)), port_(port), parentConn_(parent_.Channel()), opts_(std::move(opts)) {
  if (opts_.socketPath.empty()) opts_.socketPath = SocketPath(port_);
  if (!opts_.exit) {
    opts_.exit = [] {
      // The queue is read once: a late request waits for ever, on a
      // thread of its own rather than on the pool.
      std::thread([] { core::ExitQueue().PutBlocking(0); }).detach();
    };
  }
}

errors::Result<std::shared_ptr<IpcChild>> NewIpcChild(int port, IpcChildOptions opts) {
  auto c = std::make_shared<IpcChild>(IpcChild::Tag{}, port, std::move(opts));
  rpc::ServerOptions so;
  auto logger = grpcserver::DefaultLogger();
  so.unary_interceptors.push_back(grpcserver::ErrorUnaryServerInterceptor(logger));
  so.stream_interceptors.push_back(grpcserver::ErrorStreamServerInterceptor(logger));
  c->server_ = rpc::Server::New(std::move(so));
  // The child owns this service, which refers back to it weakly; a strong reference would form a
  // cycle and neither would be freed.
  c->childServer_ = std::make_shared<IpcChildServer>(c);
  vyr::ipc::RegisterIpcChildService(*c->server_, c->childServer_);
  c->server_->RegisterHealthService(rpc::HealthStatus::Serving);
  return c;
}

Error IpcChild::Start(std::shared_ptr<vpn::IVpn> v) {
  // Attached before the socket opens, so the first VpnStart from the parent already finds it.
  childServer_->SetVpn(v);
  std::weak_ptr<IpcChild> weak = weak_from_this();
  v->StateUpdated().SubscribeCallbackWithId(
      [weak](vpn::State s) {
        auto self = weak.lock();
        if (!self) return;
        vyr::ipc::VpnStateMsg msg;
        msg.set_vpnstate(static_cast<vyr::dashboard::VpnState>(s));
        // Spawned so that the VPN's callback does not wait for the parent. The client and message
        // are passed as parameters because the coroutine outlives this callback; the call's result
        // is not looked at.
        runtime::Spawn([](vyr::ipc::IpcParentServiceClient parent, vyr::ipc::VpnStateMsg m) -> asio::awaitable<void> {
          co_await parent.VpnStateUpdated(std::move(m));
        }(self->parent_, std::move(msg)));
      },
      kChildSubscriptionId);

  {
    std::lock_guard lock(listenerMu_);
    if (stopped_) return {};
  }
  const std::string& path = opts_.socketPath;
  logging::Info().Str("path", path).Msg("listening ipc socket");
  std::string account;
  if (opts_.account) {
    account = *opts_.account;
  } else {
    auto a = LauncherAccount();
    if (!a.ok()) return a.error();
    account = *a;
  }
  auto l = PipeListener::Listen(path, account);
  if (!l.ok()) return l.error();
  {
    std::lock_guard lock(listenerMu_);
    // Stop may have run during Listen, when there was no listener_ for it to close. Checking and
    // storing under one lock leaves two outcomes: either Stop sees the listener or this sees
    // stopped_.
    if (stopped_) {
      (*l)->Close();
      return {};
    }
    listener_ = *l;
  }
  // Started only once the socket is listening, so slow setup does not eat into the parent's time
  // to connect.
  startIdleTimer();
  auto err = runtime::BlockOn((*l)->Serve(server_));
  // Once the server has been stopped, an error from Serve is just the result of shutting down.
  if (server_->Stopped()) return {};
  return err;
}

void IpcChild::Stop() {
  stopIdleTimer();
  std::shared_ptr<PipeListener> l;
  {
    std::lock_guard lock(listenerMu_);
    stopped_ = true;
    l = listener_;
  }
  if (l) l->Close();
  // Graceful, but bounded: the parent may hold its Connect stream open.
  auto srv = server_;
  auto grace = opts_.stopGrace;
  runtime::BlockOn([](std::shared_ptr<rpc::Server> srv, std::chrono::milliseconds grace) -> asio::awaitable<void> {
    auto timer = std::make_shared<asio::steady_timer>(runtime::Executor(), grace);
    timer->async_wait([srv](boost::system::error_code ec) {
      // ec is set when the cancel below wins, and nothing is forced. If the grace period runs out
      // first, Stop ends the remaining calls so that GracefulStop can finish.
      if (!ec) srv->Stop();
    });
    co_await srv->GracefulStop();
    timer->cancel();
  }(srv, grace));
  // Closed after the server has stopped, since calls still running, such as a VPN stop, may need
  // the parent.
  parentConn_->Close();
  // The VPN holds the proxies, which hold this child.
  childServer_->SetVpn(nullptr);
}

void IpcChild::startIdleTimer() {
  // Start, Stop and the Connect handler reach the timer from different threads, and one timer
  // object must not be used concurrently.
  std::lock_guard lock(timerMu_);
  if (idleTimer_) idleTimer_->cancel();
  idleTimer_ = std::make_shared<asio::steady_timer>(runtime::Executor(), opts_.idleTimeout);
  std::weak_ptr<IpcChild> weak = weak_from_this();
  idleTimer_->async_wait([weak](boost::system::error_code ec) {
    // A cancelled wait also lands here, with an error, and must not end the process.
    if (ec) return;
    logging::Error().Msg("idle timeout, exit");
    if (auto self = weak.lock()) self->requestExit();
  });
}

void IpcChild::stopIdleTimer() {
  std::lock_guard lock(timerMu_);
  if (idleTimer_) idleTimer_->cancel();
}

// Can run more than once, for instance when a Stop call is followed by the end of the Connect
// stream, so the hook has to tolerate repeats.
void IpcChild::requestExit() { opts_.exit(); }

}  // namespace ipcs
