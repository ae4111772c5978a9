// IpcParent: the main process's side of the privilege split. It launches
// the elevated child when the VPN first needs it, holds a Connect stream to
// it for as long as both live, and serves IpcParentService (router options,
// unmanaged IPs, the local DNS server, the child's VPN state reports) on the
// service core's gRPC server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.h"
#include "dns/dns.h"
#include "routing/router.h"
#include "rpc/server.h"
#include "rpc/services/ipc_service.h"
#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"
#include "utils/hosting/host.h"
#include "utils/lazy/lazy.h"
#include "vpn/ivpn.h"

namespace ipcs {

// The subscription id on the router's UnmanagedIpsUpdated.
inline constexpr const char* kParentSubscriptionId = "ipc-parent";

// What the parent reaches outside itself; every member has a production
// default.
struct IpcParentOptions {
  // Default: SocketPath(port).
  std::string socketPath;
  // The program launched as the child; default: the running executable.
  std::function<errors::Result<std::string>()> executablePath;
  // Default: elevates::RunAsAdmin.
  std::function<errors::Error(const std::string& exe, const std::vector<std::string>& args)> runAsAdmin;
  // Default: ChildListening.
  std::function<bool(const std::string& path)> childListening;
  // The controller address that needs no --controllerAddr; default the
  // built-in one.
  std::string defaultControllerAddr;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds dialAttempt{2000};
  // Longest wait between two dial attempts while the child comes up.
  std::chrono::milliseconds maxRedialDelay{2000};
};

class IpcParent;

class IpcParentServer final : public vyr::ipc::IpcParentServiceServer {
 public:
  IpcParentServer(std::weak_ptr<IpcParent> parent, std::shared_ptr<routing::IRouter> router,
                  std::shared_ptr<dns::IDns> dns)
      : parent_(std::move(parent)), router_(std::move(router)), dns_(std::move(dns)) {}

  boost::asio::awaitable<errors::Result<vyr::ipc::RouteOptions>> RouterGetOptions(
      rpc::CallContext, google::protobuf::Empty) override;
  boost::asio::awaitable<errors::Result<vyr::ipc::UnmanagedIps>> RouterGetUnmanagedIps(
      rpc::CallContext, google::protobuf::Empty) override;
  boost::asio::awaitable<errors::Result<google::protobuf::Empty>> DnsStart(rpc::CallContext,
                                                                          google::protobuf::Empty) override;
  boost::asio::awaitable<errors::Result<google::protobuf::Empty>> DnsConfigureFromSystem(
      rpc::CallContext, google::protobuf::Empty) override;
  boost::asio::awaitable<errors::Result<google::protobuf::Empty>> VpnStateUpdated(rpc::CallContext,
                                                                                 vyr::ipc::VpnStateMsg) override;

 private:
  std::weak_ptr<IpcParent> parent_;
  std::shared_ptr<routing::IRouter> router_;
  std::shared_ptr<dns::IDns> dns_;
};

using ChildClient = std::shared_ptr<vyr::ipc::IpcChildServiceClient>;

class IpcParent final : public hosting::ILifecycleService, public std::enable_shared_from_this<IpcParent> {
  struct Tag {};

 public:
  IpcParent(Tag, int port, const core::State* coreState, IpcParentOptions opts);
  friend std::shared_ptr<IpcParent> NewIpcParent(int port, std::shared_ptr<rpc::Server> grpcServer,
                                                 std::shared_ptr<routing::IRouter> router,
                                                 std::shared_ptr<dns::IDns> dns, const core::State* coreState,
                                                 IpcParentOptions opts);

  // Lifecycle: Start does nothing; Stop tells the child to exit.
  void Start() override {}
  void Stop() override;

  // Launches the child unless one listens already, then waits (up to the
  // connect timeout) for its Connect stream. Blocks: never on a pool thread.
  errors::Error StartChild();
  errors::Error StopChild();
  // The child's client while a child is connected; never launches one.
  errors::Result<ChildClient> Child();
  errors::Result<ChildClient> ChildEnsureConnected();
  bool ChildConnected() const { return connected_.load(); }

  // The launch arguments, in order.
  std::vector<std::string> ChildArgs() const;
  const std::string& SocketPath() const { return socketPath_; }

  events::EventEmitter<bool> ChildConnectivityChanged;
  events::EventEmitter<vpn::State> VpnStateUpdatedEvent;

 private:
  void onUnmanagedIpsUpdated(routing::UnmanagedIpsUpdatedEvent ev);
  void watch(rpc::ClientReader<google::protobuf::Empty> stream);

  // Fields in their documented order.
  std::shared_ptr<IpcParentServer> parentServer_;
  const core::State* coreState_;
  std::string socketPath_;
  std::mutex mu_;  // one StartChild at a time
  lazy::Lazy<ChildClient> childClient_;
  std::atomic<bool> connected_{false};

  int port_;
  IpcParentOptions opts_;
};

// Registers IpcParentService on grpcServer and forwards the router's
// unmanaged-IP changes to a connected child.
std::shared_ptr<IpcParent> NewIpcParent(int port, std::shared_ptr<rpc::Server> grpcServer,
                                        std::shared_ptr<routing::IRouter> router, std::shared_ptr<dns::IDns> dns,
                                        const core::State* coreState, IpcParentOptions opts = {});

}  // namespace ipcs
