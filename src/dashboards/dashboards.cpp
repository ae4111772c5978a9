#include "dashboards/dashboards.h"

#include <string>

#include "browsers/browsers.h"
#include "dashboards/bridge.h"
#include "embedded/app_icon.h"
#include "embedded/dashboard_page.h"
#include "utils/grpcserver/grpcserver.h"

namespace dashboards {

namespace asio = boost::asio;

httpservers::Handler NewPageRouter() {
  return [](httpservers::ResponseWriter w, httpservers::Request req) -> asio::awaitable<void> {
    std::string_view target = req.Target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/favicon.ico") {
      co_await httpservers::Reply(w, 200, "image/x-icon", std::string(embedded::AppIconIco()));
    } else if (path == "/") {
      co_await httpservers::Reply(w, 200, "text/html; charset=utf-8", std::string(embedded::DashboardPageHtml()));
    } else {
      co_await httpservers::Error(w, 404, "404 page not found");
    }
  };
}

HttpHandler NewHttpHandler(Deps deps) {
  core::State* state = deps.state;
  auto dashboard = std::make_shared<DashboardServer>(std::move(deps));

  rpc::ServerOptions opts;
  opts.unary_interceptors.push_back(grpcserver::ErrorUnaryServerInterceptor(grpcserver::DefaultLogger()));
  opts.stream_interceptors.push_back(grpcserver::ErrorStreamServerInterceptor(grpcserver::DefaultLogger()));
  auto server = rpc::Server::New(std::move(opts));
  vyr::dashboard::RegisterDashboardService(*server, dashboard);
  server->RegisterHealthService(rpc::HealthStatus::Serving);

  auto handler = NewBridgeHandler(server, [state] { return state->GetListenPort(); }, NewPageRouter());
  return HttpHandler{std::move(handler), std::move(server), std::move(dashboard)};
}

httpservers::Handler NewHttpHandler(core::State* state, std::shared_ptr<routing::Router> router,
                                    std::shared_ptr<clients::ClientService> clientService,
                                    std::function<std::shared_ptr<vpn::IVpn>()> vpn,
                                    std::shared_ptr<metrics::Metric> sampler) {
  Deps deps;
  deps.state = state;
  deps.router = std::move(router);
  deps.clientService = std::move(clientService);
  deps.vpn = std::move(vpn);
  deps.sampler = std::move(sampler);
  return NewHttpHandler(std::move(deps)).handler;
}

void OpenDashboard(int port) { browsers::OpenURL("http://127.0.0.1:" + std::to_string(port)); }

}  // namespace dashboards
