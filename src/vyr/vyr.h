// The service core: builds the running client for standalone and plugin
// modes, serves the one local port (SOCKS5 tunnel, HTTP proxy, gRPC) by the
// first bytes of each connection, keeps the status that the plugin host and
// the dashboard follow, signs in and out, warns before the sign-in expires
// and refreshes the posture attributes.
//
// The process has one core (InitVyr and friends below). Service is the same
// thing as an object, so that tests can build several with their own clock,
// ticks, ports and toast sink.
//
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "metrics/metrics.h"
#include "notifications/notifications.h"
#include "plugin/bodies.h"
#include "utils/certpool/cert_pool.h"
#include "utils/errors/errors.h"
#include "utils/hosting/host.h"
#include "ipcs/ipc_parent.h"
#include "netmodes/mode_switch.h"
#include "vpn/ivpn.h"

namespace clients {
class ClientService;
}
namespace dns {
class Dns;
}
namespace httpservers {
class Server;
}
namespace muxes {
class Mux;
}
namespace plugin {
class StatePusher;
}
namespace plugin::client {
class Client;
}
namespace routing {
class Router;
}
namespace rpc {
class Server;
}
namespace tunnel {
class TunnelClient;
struct GatewayOutage;
}

namespace vyr {

// The local ports tried, in order.
inline constexpr int kFirstListenPort = 10800;
inline constexpr int kLastListenPort = 10820;

// Login methods of the controller protocol as the run modes pass them.
inline constexpr int32_t kLoginMethodOAuth = 1;
inline constexpr int32_t kLoginMethodCode = 2;

struct InitParams {
  std::string logDir;
  std::string cfgDir;
  std::string controllerAddr;
  bool insecure = false;
  std::string mode;  // "standalone" or "plugin"
  // Present in plugin mode only: every status change is pushed to the host.
  std::shared_ptr<::plugin::client::Client> pluginClient;
  // "command line", "managed" or "built-in" (settings::SourceName).
  std::string controllerSource;
  // The administrator's mode to start in: "proxy" or "global" is switched to
  // once, after the first sign-in; "off" or "" leaves the mode to the user.
  std::string startMode;
};

// What the core reaches outside itself; every member has a production
// default.
struct Options {
  // Candidate local ports; default 10800..10820.
  std::vector<int64_t> ports;
  // Wall clock of the expiry check (and of the controller client's session
  // record, so both agree).
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds expirationTick{10000};
  std::chrono::milliseconds attributesTick{60000};
  // Shows a toast; default: notifications::Notify on a thread of its own,
  // errors ignored.
  std::function<void(notifications::Notification)> notify;
  // Opens a URL in the user's browser; default browsers::OpenURL.
  std::function<void(std::string)> openUrl;
  // Trusted roots of the controller connection instead of the system's
  // roots and the built-in CA (tests with the sandbox CA).
  std::optional<certpool::CertPool> controllerRoots;
  // Default: eventbus::ListenSystemEvents, once per process.
  std::function<void()> listenSystemEvents;
  // Whether this process may run the VPN itself; default
  // elevates::IsElevated.
  std::function<bool()> isElevated;
  // The IPC parent of an unelevated process (how it launches and reaches
  // the elevated child); defaults as in ipcs::IpcParentOptions.
  ipcs::IpcParentOptions ipcParent;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Builds and starts everything; returns the local port. Called once.
  errors::Result<int> InitVyr(InitParams params);
  // A sign-in: the browser flow when `browser`, else Login(method, code).
  // Blocks the calling thread (never a pool thread) until it ends.
  void StartVyr(int32_t method, std::string code, bool browser);
  void RestartVyr(int32_t method, std::string code);
  // Stops the Host's services in reverse order (signing out last).
  void StopVyr();
  // The controller's OAuth client id; "" (and status 1001) when it cannot be
  // loaded. Blocks like StartVyr.
  std::string GetAppId();

  // The one way the status changes; safe from any thread, never waits for
  // the plugin host (pushes leave from a thread of their own). `detail`
  // says why, for the dashboard only: the host keeps the three fields it
  // has always had.
  void changeState(int status, int port, std::string msg, std::string detail = {});
  // Plugin mode: waits up to `timeout` for the queued pushes to reach the
  // client and then for its buffer to reach the host.
  void FlushPluginPushes(std::chrono::milliseconds timeout);

  // Present once InitVyr has got that far.
  core::State* State() const { return state_.get(); }
  ::plugin::Status PluginStatus() const;
  std::shared_ptr<clients::ClientService> ClientService() const { return clientService_; }
  std::shared_ptr<tunnel::TunnelClient> TunnelClient() const { return tunnelClient_; }
  std::shared_ptr<routing::Router> Router() const { return router_; }
  std::shared_ptr<metrics::Metric> Metric() const { return metric_; }
  std::shared_ptr<dns::Dns> Dns() const { return dns_; }
  std::shared_ptr<rpc::Server> GrpcServer() const { return grpcServer_; }
  // The in-process TUN when elevated, else the elevated child's proxy.
  std::shared_ptr<vpn::IVpn> Vpn() const { return vpn_; }
  // The system proxy and the VPN as the dashboard switches them.
  std::shared_ptr<netmodes::ModeSwitch> ModeSwitch() const { return modeSwitch_; }
  size_t HostServices() const { return host_.Size(); }

  // Lets go of the port and ends the background tasks. The client itself
  // never does (the process ends right after StopVyr); tests do.
  void Close();

 private:
  explicit Service(Options opts);

  void onIsAuthedChanged(bool authed);
  // Switches to the start mode once; a failure is the user's to see, and the
  // client stays in the mode it is in.
  void applyStartMode(netmodes::Mode mode);
  // A browser sign-in that failed after its callback: the status stays,
  // its reason says why.
  void signInFailed(const std::string& why);
  // "sign-in at controller <address> failed: <cause>".
  std::string signInFailure(const std::string& cause) const;
  void expirationCheckTick();
  void notifyExpiring();
  // A toast once every gateway of a destination in use is down.
  void notifyOutage(const tunnel::GatewayOutage& outage);
  struct Tasks;

  Options opts_;
  std::unique_ptr<core::State> state_;
  mutable std::mutex stateMu_;  // one changeState at a time; guards pluginStatus_
  ::plugin::Status pluginStatus_;
  std::shared_ptr<::plugin::client::Client> pluginClient_;
  std::shared_ptr<::plugin::StatePusher> pusher_;  // under stateMu_
  std::mutex authMu_;  // one sign-in change at a time
  std::optional<netmodes::Mode> startMode_;  // under authMu_, until the first sign-in takes it
  std::shared_ptr<clients::ClientService> clientService_;
  std::shared_ptr<metrics::Metric> metric_;
  std::shared_ptr<routing::Router> router_;
  std::shared_ptr<tunnel::TunnelClient> tunnelClient_;
  std::shared_ptr<dns::Dns> dns_;
  std::shared_ptr<rpc::Server> grpcServer_;
  std::shared_ptr<vpn::IVpn> vpn_;
  std::shared_ptr<netmodes::ModeSwitch> modeSwitch_;
  std::shared_ptr<httpservers::Server> httpServer_;
  std::shared_ptr<muxes::Mux> mux_;
  std::shared_ptr<Tasks> tasks_;
  hosting::Host host_;
};

// The process's core.
errors::Result<int> InitVyr(std::string logDir, std::string cfgDir, std::string controllerAddr, bool insecure,
                            std::string mode, std::shared_ptr<::plugin::client::Client> pluginClient,
                            std::string controllerSource = "", std::string startMode = "");
void StartVyr(int32_t method, std::string code, bool browser);
void RestartVyr(int32_t method, std::string code);
void StopVyr();
std::string GetAppId();
void FlushPluginPushes(std::chrono::milliseconds timeout);
// The process's core, null before InitVyr.
std::shared_ptr<Service> Current();

}  // namespace vyr
