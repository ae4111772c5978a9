// The local dashboard: the HTTP handler that the service core gives every
// request on its port that is not for the HTTP proxy. It serves the page at
// "/", its icon at "/favicon.ico", and DashboardService as gRPC-web over
// HTTP/1.1 and WebSocket, all behind the origin, account and key checks of
// bridge.h.
#pragma once

#include <functional>
#include <memory>

#include "dashboards/dashboard_server.h"
#include "httpservers/server.h"
#include "rpc/server.h"

namespace dashboards {

// POST here (from the page, with its Origin and the run's key) answers the
// diagnostics bundle.
inline constexpr char kDiagnosticsPath[] = "/diagnostics";

struct HttpHandler {
  httpservers::Handler handler;
  // The gRPC server behind the bridge (DashboardService and health).
  std::shared_ptr<rpc::Server> server;
  std::shared_ptr<DashboardServer> dashboard;
};

// Creates the system-proxy switch (off) unless deps bring one, the gRPC
// server with the error interceptors, DashboardService and the health
// service (SERVING), the bridge and the page router. The port the origin
// checks accept is the core State's listen port, read per request.
HttpHandler NewHttpHandler(Deps deps);
httpservers::Handler NewHttpHandler(core::State* state, std::shared_ptr<routing::Router> router,
                                    std::shared_ptr<clients::ClientService> clientService,
                                    std::function<std::shared_ptr<vpn::IVpn>()> vpn,
                                    std::shared_ptr<metrics::Metric> sampler);

// "/" (exactly) with the page, "/favicon.ico" with the icon, 404 "404 page
// not found" for anything else.
httpservers::Handler NewPageRouter();

// Opens "http://127.0.0.1:<port>/#k=<key>" in the user's browser: the page
// takes the run's key from the fragment.
void OpenDashboard(int port);

}  // namespace dashboards
