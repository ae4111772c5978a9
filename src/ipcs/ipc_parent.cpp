/*
 * Connects the main process with its elevated child in both directions. Calls from the child reach
 * the router, the DNS object and the parent's VPN state event; calls to the child go through one
 * client whose channel dials the pipe. StartChild launches a child if none listens, waits for its
 * Connect stream and hands that stream to watch, which holds it until it ends and then reports the
 * loss. connected_ carries this state between them: StartChild sets it, watch clears it, and
 * Child, StopChild and ChildEnsureConnected decide by it.
 */
#include "ipcs/ipc_parent.h"

#include <filesystem>

#include <boost/asio/steady_timer.hpp>

#include "embedded/build_config.h"
#include "ipcs/pipe.h"
#include "logging/log.h"
#include "utils/elevates/elevates.h"
#include "utils/runtime/runtime.h"

namespace ipcs {

namespace asio = boost::asio;
using errors::Error;
using google::protobuf::Empty;

// ---- IpcParentServer ----

asio::awaitable<errors::Result<vyr::ipc::RouteOptions>> IpcParentServer::RouterGetOptions(rpc::CallContext, Empty) {
  auto o = router_->GetOptions();
  vyr::ipc::RouteOptions out;
  out.set_manageddomain(o.ManagedDomain);
  out.set_fakeipsubnet(o.FakeIpSubnet.String());
  out.set_fakelocalip(o.FakeLocalIp.to_string());
  out.set_fakednsip(o.FakeDnsIp.to_string());
  co_return out;
}

asio::awaitable<errors::Result<vyr::ipc::UnmanagedIps>> IpcParentServer::RouterGetUnmanagedIps(rpc::CallContext,
                                                                                            Empty) {
  vyr::ipc::UnmanagedIps out;
  for (auto& ip : router_->GetUnmanagedIps()) out.add_unmanagedips(ip);
  co_return out;
}

asio::awaitable<errors::Result<Empty>> IpcParentServer::DnsStart(rpc::CallContext, Empty) {
  // The DNS server opens its port and reads the system's settings: off the
  // pool.
  // Named first: GCC 12 copies a closure made inside co_await bitwise and
  // destroys its captures twice.
  std::function<Error()> start = [dns = dns_] { return dns->Start(); };
  auto err = co_await runtime::RunBlocking(std::move(start));
  if (err) co_return err;
  co_return Empty();
}

asio::awaitable<errors::Result<Empty>> IpcParentServer::DnsConfigureFromSystem(rpc::CallContext, Empty) {
  // Named ahead of co_await for the same reason as start in DnsStart.
  std::function<int()> configure = [dns = dns_] {
    dns->ConfigureFromSystem();
    return 0;
  };
  co_await runtime::RunBlocking(std::move(configure));
  co_return Empty();
}

asio::awaitable<errors::Result<Empty>> IpcParentServer::VpnStateUpdated(rpc::CallContext, vyr::ipc::VpnStateMsg msg) {
  // The parent owns this server object, so the way back is a weak pointer; a shared one would make
  // a cycle. With the parent gone the report is dropped and the caller still gets success. The
  // cast keeps the number, so both enums must use the same values.
  if (auto parent = parent_.lock()) parent->VpnStateUpdatedEvent.Publish(static_cast<vpn::State>(msg.vpnstate()));
  co_return Empty();
}

// ---- IpcParent ----

IpcParent::IpcParent(Tag, int port, const core::State* coreState, IpcParentOptions opts)
    : coreState_(coreState),
      socketPath_(opts.socketPath.empty() ? ipcs::SocketPath(port) : opts.socketPath),
      childClient_([this]() -> errors::Result<ChildClient> {
        // Reads socketPath_ and opts_ through this, and opts_ is declared after childClient_, so
        // the closure must not run before the constructor has filled opts_.
        rpc::ChannelOptions co;
        // The target names nothing: every connection is the pipe.
        co.dialer = [path = socketPath_, attempt = opts_.dialAttempt](std::string, rpc::Clock::time_point deadline) {
          // The earlier limit wins: with a dialAttempt of 2000 ms and 500 ms left until the
          // deadline, this attempt gets 500 ms.
          return DialPipe(path, std::min(deadline, rpc::Clock::now() + attempt));
        };
        co.backoff.max = opts_.maxRedialDelay;
        co.backoff.initial = std::min(co.backoff.initial, opts_.maxRedialDelay);
        auto ch = rpc::Channel::New("ipc-child:0", std::move(co));
        if (!ch.ok()) return ch.error();
        return std::make_shared<vyr::ipc::IpcChildServiceClient>(*ch);
      }),
      port_(port),
      opts_(std::move(opts)) {
  if (!opts_.executablePath) opts_.executablePath = ExecutablePath;
  if (!opts_.runAsAdmin) opts_.runAsAdmin = elevates::RunAsAdmin;
  if (!opts_.childListening) opts_.childListening = ChildListening;
  if (opts_.defaultControllerAddr.empty()) opts_.defaultControllerAddr = embedded::kDefaultControllerAddr;
}

std::shared_ptr<IpcParent> NewIpcParent(int port, std::shared_ptr<rpc::Server> grpcServer,
                                        std::shared_ptr<routing::IRouter> router, std::shared_ptr<dns::IDns> dns,
                                        const core::State* coreState, IpcParentOptions opts) {
  auto p = std::make_shared<IpcParent>(IpcParent::Tag{}, port, coreState, std::move(opts));
  // The server needs a weak pointer to the parent, which exists once make_shared has returned, so
  // the constructor can't do this step.
  p->parentServer_ = std::make_shared<IpcParentServer>(p, router, std::move(dns));
  vyr::ipc::RegisterIpcParentService(*grpcServer, p->parentServer_);
  std::weak_ptr<IpcParent> weak = p;
  router->UnmanagedIpsUpdated().SubscribeCallbackWithId(
      [weak](routing::UnmanagedIpsUpdatedEvent ev) {
        if (auto self = weak.lock()) self->onUnmanagedIpsUpdated(std::move(ev));
      },
      kParentSubscriptionId);
  return p;
}

std::vector<std::string> IpcParent::ChildArgs() const {
  // Absolute: the child takes no folder relative to a working directory
  // that the elevation may change.
  auto absolute = [](const std::string& dir) {
    std::error_code ec;
    auto p = std::filesystem::absolute(std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec);
    // On failure the folder goes out as it was given. Otherwise "./cfg/" under /srv becomes
    // /srv/cfg/, with the trailing slash kept.
    if (ec) return dir;
    auto text = p.lexically_normal().u8string();
    return std::string(text.begin(), text.end());
  };
  std::vector<std::string> args{"child",
                                "--port",
                                std::to_string(port_),
                                "--logDir",
                                absolute(coreState_->GetLogDir()),
                                "--cfgDir",
                                absolute(coreState_->GetCfgDir())};
  if (coreState_->GetControllerAddr() != opts_.defaultControllerAddr) {
    args.push_back("--controllerAddr");
    args.push_back(coreState_->GetControllerAddr());
  }
  if (coreState_->GetInsecure()) {
    args.push_back("--insecure");
    args.push_back("true");
  }
  return args;
}

Error IpcParent::StartChild() {
  // Held through the launch and the wait, so a second caller blocks here, then finds connected_
  // set and returns without launching another child.
  std::lock_guard lock(mu_);
  if (connected_) return {};

  if (!opts_.childListening(socketPath_)) {
    auto exe = opts_.executablePath();
    if (!exe.ok()) return Error::Wrap(exe.error(), "failed to get executable path");
    if (auto err = opts_.runAsAdmin(*exe, ChildArgs())) return err;
  }

  auto [client, cerr] = childClient_.Value();
  if (cerr) return cerr;

  rpc::CallOptions co;
  // A freshly launched child isn't listening yet; with this the call waits through failed dials
  // instead of ending at the first one, and the timer below sets the limit.
  co.wait_for_ready = true;
  rpc::CancelHandle cancel;
  co.cancel = cancel;
  auto timer = std::make_shared<asio::steady_timer>(runtime::Executor(), opts_.connectTimeout);
  timer->async_wait([cancel](boost::system::error_code ec) {
    if (ec) return;
    logging::Error().Msg("timed out waiting for connect to child process");
    cancel.Cancel();
  });
  auto stream = runtime::BlockOn(client->Connect(Empty(), co));
  timer->cancel();
  if (!stream.ok()) return stream.error();

  connected_ = true;
  ChildConnectivityChanged.Publish(true);
  logging::Info().Msg("child connected");
  watch(std::move(*stream));
  return {};
}

void IpcParent::watch(rpc::ClientReader<Empty> stream) {
  std::weak_ptr<IpcParent> weak = weak_from_this();
  // The closure captures nothing: parameters are moved into the coroutine's frame, while captures
  // would die with the closure object at the end of this statement. The weak pointer lets the
  // parent be destroyed while the stream is open.
  runtime::Spawn([](std::weak_ptr<IpcParent> weak, rpc::ClientReader<Empty> stream) -> asio::awaitable<void> {
    Error err;
    for (;;) {
      auto m = co_await stream.Read();
      if (!m.ok()) {
        err = m.error();
        break;
      }
      if (!m->has_value()) {
        err = Error::New("EOF");
        break;
      }
    }
    auto self = weak.lock();
    if (!self) co_return;
    // Cleared before publishing, so a subscriber that asks ChildConnected sees false. Off is
    // published in the child's place, since a lost child can't report its own state any more.
    self->connected_ = false;
    self->ChildConnectivityChanged.Publish(false);
    self->VpnStateUpdatedEvent.Publish(vpn::StateOff);
    logging::Warn().Err(err).Msg("child disconnected");
  }(weak, std::move(stream)));
}

Error IpcParent::StopChild() {
  if (!connected_) return {};
  auto [client, cerr] = childClient_.Value();
  if (cerr) return cerr;
  auto r = runtime::BlockOn(client->Stop(Empty()));
  return r.ok() ? Error() : r.error();
}

void IpcParent::Stop() {
  if (auto err = StopChild()) logging::Error().Err(err).Msg("failed to stop child");
}

errors::Result<ChildClient> IpcParent::Child() {
  if (!connected_) return Error::New("child not connected");
  auto [client, err] = childClient_.Value();
  if (err) return err;
  return client;
}

errors::Result<ChildClient> IpcParent::ChildEnsureConnected() {
  if (!connected_) {
    if (auto err = StartChild()) return err;
  }
  // Asks again, because the child may have gone since StartChild returned; the result is then
  // "child not connected".
  return Child();
}

void IpcParent::onUnmanagedIpsUpdated(routing::UnmanagedIpsUpdatedEvent ev) {
  auto child = Child();
  // With no child the change is dropped, not queued; a child can read the current list through
  // RouterGetUnmanagedIps.
  if (!child.ok()) return;
  vyr::ipc::UnmanagedIpsUpdatedEvent msg;
  for (auto& ip : ev.All) msg.add_all(ip);
  for (auto& ip : ev.Added) msg.add_added(ip);
  for (auto& ip : ev.Removed) msg.add_removed(ip);
  runtime::Spawn([](ChildClient c, vyr::ipc::UnmanagedIpsUpdatedEvent m) -> asio::awaitable<void> {
    co_await c->RouterUnmanagedIpsUpdated(std::move(m));
  }(*child, std::move(msg)));
}

}  // namespace ipcs
