#include "dashboards/dashboards.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <ctime>
#include <string>
#include <thread>

#include "apikeys/apikeys.h"
#include "browsers/browsers.h"
#include "dashboards/bridge.h"
#include "dashboards/diagnostics.h"
#include "embedded/app_icon.h"
#include "embedded/dashboard_page.h"
#include "logging/log.h"
#include "utils/events/queue.h"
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

namespace {

namespace http = boost::beast::http;

std::string bundleName(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "varnell-diagnostics-%Y%m%d-%H%M%S.zip", &tm);
  return buf;
}

// The bundle goes only to the page itself: a POST whose Origin is the
// dashboard's own (the bridge's checks have compared it with the Host). A
// browser sends no Origin on a plain navigation or link, so another site
// cannot make the user's browser fetch or save it.
asio::awaitable<void> serveBundle(std::shared_ptr<DashboardServer> dashboard, httpservers::ResponseWriter w,
                                  httpservers::Request req) {
  if (req.Method() != http::verb::post) {
    w.Header().set(http::field::allow, "POST");
    co_await httpservers::Error(w, 405, "405 method not allowed");
    co_return;
  }
  if (req.Header().find(http::field::origin) == req.Header().end()) {
    co_await httpservers::Error(w, 403, "403 Forbidden");
    co_return;
  }
  std::shared_ptr<BundleSlot> slot = BundleSlot::TryTake();
  if (!slot) {
    co_await httpservers::Error(w, 429, "429 too many requests");
    co_return;
  }
  // Reading the logs and compressing them blocks: a thread of its own.
  auto done = events::MakeQueue<std::string>(1);
  std::thread([dashboard, done, slot] {
    done->try_send(boost::system::error_code{}, dashboard->DiagnosticsBundle());
  }).detach();
  auto [ec, zip] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  slot.reset();  // built: a slow reader of this one holds back no other
  if (ec) {
    co_await httpservers::Error(w, 500, "500 internal server error");
    co_return;
  }
  logging::Info().Uint("bytes", zip.size()).Msg("diagnostics bundle sent");
  w.Header().set(http::field::content_disposition,
                 "attachment; filename=\"" + bundleName(std::chrono::system_clock::now()) + "\"");
  w.Header().set(http::field::cache_control, "no-store");
  w.Header().set("X-Content-Type-Options", "nosniff");
  co_await httpservers::Reply(w, 200, "application/zip", std::move(zip));
}

}  // namespace

HttpHandler NewHttpHandler(Deps deps) {
  core::State* state = deps.state;
  Access access;
  access.key = deps.apiKey.empty() ? apikeys::Key() : deps.apiKey;
  access.keyedPaths = {kDiagnosticsPath};
  access.peerTrusted = deps.peerTrusted;
  auto dashboard = std::make_shared<DashboardServer>(std::move(deps));

  rpc::ServerOptions opts;
  opts.unary_interceptors.push_back(grpcserver::ErrorUnaryServerInterceptor(grpcserver::DefaultLogger()));
  opts.stream_interceptors.push_back(grpcserver::ErrorStreamServerInterceptor(grpcserver::DefaultLogger()));
  auto server = rpc::Server::New(std::move(opts));
  vyr::dashboard::RegisterDashboardService(*server, dashboard);
  server->RegisterHealthService(rpc::HealthStatus::Serving);

  auto page = NewPageRouter();
  // Not a coroutine itself: it only picks which one runs.
  httpservers::Handler pages = [dashboard, page](httpservers::ResponseWriter w,
                                                 httpservers::Request req) -> asio::awaitable<void> {
    std::string_view target = req.Target();
    if (target.substr(0, target.find('?')) == kDiagnosticsPath) return serveBundle(dashboard, w, req);
    return page(w, req);
  };
  auto handler =
      NewBridgeHandler(server, [state] { return state->GetListenPort(); }, std::move(pages), std::move(access));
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

void OpenDashboard(int port) { browsers::OpenURL(apikeys::DashboardUrl(port)); }

}  // namespace dashboards
