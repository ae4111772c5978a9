// IpcChild: the elevated child's side of the privilege split. It serves
// IpcChildService on the pipe (keep-alive, stop, unmanaged-IP changes, the
// VPN's start, stop and state), reports every VPN state change to the
// parent, and ends the process when no parent connects within the idle
// timeout or when the parent's Connect stream ends.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipcs/pipe.h"
#include "routing/router.h"
#include "rpc/channel.h"
#include "rpc/server.h"
#include "rpc/services/ipc_service.h"
#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"
#include "vpn/ivpn.h"

namespace ipcs {

// The subscription id on the VPN's StateUpdated.
inline constexpr const char* kChildSubscriptionId = "ipc-child";

struct IpcChildOptions {
  // Default: SocketPath(port).
  std::string socketPath;
  // The account admitted besides our own; default LauncherAccount().
  std::optional<std::string> account;
  std::chrono::milliseconds idleTimeout{30000};
  // Asks the process to exit; default: 0 on ExitQueue from a task of its own.
  std::function<void()> exit;
  // How long Stop lets open calls finish before it closes them.
  std::chrono::milliseconds stopGrace{5000};
};

class IpcChild;

class IpcChildServer final : public vyr::ipc::IpcChildServiceServer {
 public:
  explicit IpcChildServer(std::weak_ptr<IpcChild> child) : child_(std::move(child)) {}

  boost::asio::awaitable<errors::Error> Connect(rpc::CallContext ctx, google::protobuf::Empty,
                                                rpc::ServerWriter<google::protobuf::Empty>) override;
  boost::asio::awaitable<errors::Result<google::protobuf::Empty>> Stop(rpc::CallContext,
                                                                      google::protobuf::Empty) override;
  boost::asio::awaitable<errors::Result<google::protobuf::Empty>> RouterUnmanagedIpsUpdated(
      rpc::CallContext, vyr::ipc::UnmanagedIpsUpdatedEvent) override;
  boost::asio::awaitable<errors::Result<google::protobuf::Empty>> VpnStart(rpc::CallContext,
                                                                          google::protobuf::Empty) override;
  boost::asio::awaitable<errors::Result<google::protobuf::Empty>> VpnStop(rpc::CallContext,
                                                                         google::protobuf::Empty) override;
  boost::asio::awaitable<errors::Result<vyr::ipc::VpnStateMsg>> VpnState(rpc::CallContext,
                                                                        google::protobuf::Empty) override;

  void SetVpn(std::shared_ptr<vpn::IVpn> v);

 private:
  std::shared_ptr<vpn::IVpn> vpn() const;

  std::weak_ptr<IpcChild> child_;
  mutable std::mutex mu_;
  std::shared_ptr<vpn::IVpn> vpn_;
};

class IpcChild final : public std::enable_shared_from_this<IpcChild> {
  struct Tag {};

 public:
  IpcChild(Tag, int port, IpcChildOptions opts);
  friend errors::Result<std::shared_ptr<IpcChild>> NewIpcChild(int port, IpcChildOptions opts);

  // Serves the pipe until Stop (success) or a failure to listen or serve.
  // Blocks: run it on a thread of its own.
  errors::Error Start(std::shared_ptr<vpn::IVpn> vpn);
  // Stops the idle timer and the pipe server (open calls may finish) and
  // closes the connection to the parent.
  void Stop();

  const vyr::ipc::IpcParentServiceClient& Parent() const { return parent_; }
  events::EventEmitter<routing::UnmanagedIpsUpdatedEvent> UnmanagedIpsUpdatedEvent;

 private:
  friend class IpcChildServer;
  void startIdleTimer();
  void stopIdleTimer();
  void requestExit();

  // Fields in their documented order.
  vyr::ipc::IpcParentServiceClient parent_;
  int port_;
  std::shared_ptr<rpc::Channel> parentConn_;
  std::shared_ptr<rpc::Server> server_;
  std::shared_ptr<IpcChildServer> childServer_;
  std::mutex timerMu_;
  std::shared_ptr<boost::asio::steady_timer> idleTimer_;

  IpcChildOptions opts_;
  std::mutex listenerMu_;
  std::shared_ptr<PipeListener> listener_;
  bool stopped_ = false;
};

// Dials the parent's local port lazily and builds the pipe server with the
// error interceptors and the health service.
errors::Result<std::shared_ptr<IpcChild>> NewIpcChild(int port, IpcChildOptions opts = {});

}  // namespace ipcs
