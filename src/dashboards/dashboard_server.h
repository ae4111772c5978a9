// DashboardServer: vyr.dashboard.DashboardService, the page's only source of
// data. It reads and drives the core State, the controller client, the
// router, the VPN, the speed sampler and the mode switch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include "core/state.h"
#include "dashboard/message.pb.h"
#include "metrics/metrics.h"
#include "netmodes/mode_switch.h"
#include "rpc/services/dashboard_service.h"
#include "tunnel/conn_table.h"
#include "utils/events/event_emitter.h"
#include "vpn/ivpn.h"

namespace clients {
class ClientService;
}
namespace routing {
class Router;
}

namespace dashboards {

inline constexpr char kPluginLoginMessage[] = "请在岚信中登录";

// What the service reaches. The VPN is read through a function: the core may
// have none (then it reads off and cannot be toggled).
struct Deps {
  core::State* state = nullptr;
  std::shared_ptr<routing::Router> router;
  std::shared_ptr<clients::ClientService> clientService;
  std::function<std::shared_ptr<vpn::IVpn>()> vpn;
  std::shared_ptr<metrics::Metric> sampler;
  // The mode changes of SysProxyToggle and ToggleVpn. Default: the
  // platform's system-proxy tool (off) and `vpn`, on the State's port.
  std::shared_ptr<netmodes::ModeSwitch> modeSwitch;
  // Default: the build's version text.
  std::string version;
  // Default: this machine's host name from the device information.
  std::function<std::string()> hostname;
  // The tunnel's open connections and UDP flows; default: none.
  std::function<std::vector<tunnel::ConnInfo>()> connections;
  // Gateways that are down, and the event that announces each change of
  // them; default: none.
  std::function<std::vector<std::string>()> downGateways;
  events::EventEmitter<std::vector<std::string>>* gatewaysUpdated = nullptr;
  // Time from the last change of a burst to the State that shows it.
  std::chrono::milliseconds stateDelay{100};
  // Time between two connection tables; default one second.
  std::chrono::milliseconds connectionsPeriod{1000};
  // The run's key that every call and diagnostics request carries; default
  // apikeys::Key().
  std::string apiKey;
  // Whether a connection comes from our own account; default: its socket's
  // owner (see dashboards::Access).
  std::function<bool(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote)>
      peerTrusted;
};

class DashboardServer final : public vyr::dashboard::DashboardServiceServer {
 public:
  explicit DashboardServer(Deps deps);

  using Empty = google::protobuf::Empty;
  boost::asio::awaitable<errors::Error> GetState(rpc::CallContext ctx, Empty,
                                                 rpc::ServerWriter<vyr::dashboard::State> w) override;
  boost::asio::awaitable<errors::Error> GetRoutes(rpc::CallContext ctx, Empty,
                                                  rpc::ServerWriter<vyr::dashboard::Routes> w) override;
  boost::asio::awaitable<errors::Result<Empty>> SysProxyToggle(rpc::CallContext ctx, Empty) override;
  boost::asio::awaitable<errors::Result<vyr::dashboard::ListVisibleServicesRes>> ListVisibleServices(
      rpc::CallContext ctx, Empty) override;
  boost::asio::awaitable<errors::Result<Empty>> ToggleVpn(rpc::CallContext ctx, Empty) override;
  boost::asio::awaitable<errors::Result<vyr::dashboard::LoginRes>> Login(rpc::CallContext ctx, Empty) override;
  boost::asio::awaitable<errors::Error> GetConnectionInfo(rpc::CallContext ctx, Empty,
                                                          rpc::ServerWriter<vyr::dashboard::ConnectionInfoRes> w) override;
  boost::asio::awaitable<errors::Result<vyr::dashboard::DeviceStatus>> GetDeviceStatus(rpc::CallContext ctx,
                                                                                      Empty) override;
  boost::asio::awaitable<errors::Result<Empty>> RegisterDevice(rpc::CallContext ctx,
                                                               vyr::client::v1::RegisterDeviceReq req) override;
  boost::asio::awaitable<errors::Error> GetConnections(rpc::CallContext ctx, Empty,
                                                       rpc::ServerWriter<vyr::dashboard::Connections> w) override;
  boost::asio::awaitable<errors::Result<Empty>> LoginWithCode(rpc::CallContext ctx,
                                                              vyr::dashboard::LoginCodeReq req) override;
  boost::asio::awaitable<errors::Result<Empty>> Logout(rpc::CallContext ctx, Empty) override;
  boost::asio::awaitable<errors::Result<vyr::dashboard::Session>> GetSession(rpc::CallContext ctx, Empty) override;

  // The sign-in and the controller, gateways and names the user's tools check.
  vyr::dashboard::Session BuildSession() const;

  // The connection table at this moment.
  vyr::dashboard::Connections BuildConnections() const;
  // The diagnostics bundle (a zip) as of now; blocks on file reads and
  // compression, so callers keep it off the task pool.
  std::string DiagnosticsBundle() const;

  // The page's view of the client at this moment (message absent).
  vyr::dashboard::State BuildState() const;
  const std::shared_ptr<proxies::SysProxyMgr>& SysProxyMgr() const { return deps_.modeSwitch->SysProxy(); }

 private:
  std::shared_ptr<vpn::IVpn> currentVpn() const { return deps_.vpn ? deps_.vpn() : nullptr; }
  Deps deps_;
};

// The canonical text of a 16-byte id; "" for any other length.
std::string UuidText(const std::string& bytes);

}  // namespace dashboards
