// The dashboard bridge in one run:
//   unary round trips/s, one call at a time: plain gRPC on our runtime
//   (HTTP/2, one kept connection) against the same call as gRPC-web over
//   HTTP/1.1 (one kept-alive connection) and over the WebSocket transport
//   (a WebSocket per call, as its clients make them), printed with the
//   ratios;
//   100 open GetState streams with nothing changing: CPU time used while
//   idle and memory per stream (client and server sides of this process).
// Run: bench_dashboard 2>/dev/null (the streams log at info level).
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "clients/client_service.h"
#include "core/state.h"
#include "dashboards/bridge.h"
#include "dashboards/dashboards.h"
#include "dashboards/grpcweb.h"
#include "muxes/mux.h"
#include "rpc/channel.h"
#include "rpc/rpc_test_util.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const auto kRun = std::chrono::milliseconds(2000);

struct Served {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<muxes::Mux> mux;
  unsigned short port = 0;
};

Served serve(std::function<httpservers::Handler(unsigned short)> make) {
  Served s;
  s.acceptor = std::make_shared<tcp::acceptor>(runtime::Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.port = s.acceptor->local_endpoint().port();
  auto server = httpservers::Server::New(make(s.port));
  s.mux = muxes::Mux::New(s.acceptor);
  s.mux->Handle(muxes::Http1Fast(), [server](muxes::Conn c) { server->ServeConn(std::move(c)); });
  runtime::Spawn(s.mux->Serve());
  return s;
}

std::string hello() {
  rpctest::EchoReq r;
  r.set_text("hello");
  return r.SerializeAsString();
}

template <class F>
double perSecond(F call) {
  long n = 0;
  auto t0 = Clock::now();
  while (Clock::now() - t0 < kRun) {
    if (!call()) return -1;
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

tcp::socket dial(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  s.set_option(tcp::no_delay(true));  // as browsers do
  return s;
}

// The key every call carries, as the page's do.
const std::string kKey = "bench-key";

// One kept-alive connection, as a page's fetch calls use it.
bool httpCall(tcp::socket& s, beast::flat_buffer& buf, unsigned short port) {
  http::request<http::string_body> req(http::verb::post, "/rpctest.Echo/Unary", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/grpc-web+proto");
  req.set("x-varnell-key", kKey);
  req.body() = dashboards::grpcweb::EncodeMessage(hello());
  req.prepare_payload();
  http::write(s, req);
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, buf, res, ec);
  return !ec && res.result_int() == 200 && res.body().find("grpc-status: 0") != std::string::npos;
}

std::unique_ptr<websocket::stream<tcp::socket>> wsOpen(asio::io_context& io, unsigned short port,
                                                       const std::string& path, const std::string& req) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(dial(io, port));
  std::string host = "127.0.0.1:" + std::to_string(port);
  ws->set_option(websocket::stream_base::decorator([host](websocket::request_type& r) {
    r.set(http::field::sec_websocket_protocol, "grpc-websockets");
    r.set(http::field::origin, "http://" + host);
  }));
  ws->handshake(host, path);
  ws->binary(true);
  ws->write(asio::buffer("content-type: application/grpc-web+proto\r\nx-varnell-key: " + kKey + "\r\n"));
  ws->write(asio::buffer(std::string(1, '\0') + dashboards::grpcweb::EncodeMessage(req)));
  ws->write(asio::buffer(std::string("\x01")));
  return ws;
}

bool wsCall(asio::io_context& io, unsigned short port) {
  auto ws = wsOpen(io, port, "/rpctest.Echo/Unary", hello());
  std::string all;
  for (;;) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws->read(buf, ec);
    if (ec) break;
    all += beast::buffers_to_string(buf.data());
  }
  return all.find("grpc-status: 0") != std::string::npos;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main() {
  asio::io_context io;
  rpctest::TestServer ours;
  auto ch = *rpc::Channel::New(ours.Target(), {});
  auto srv = ours.srv;
  auto bridge = serve([srv](unsigned short port) {
    dashboards::Access access;
    access.key = kKey;
    return dashboards::NewBridgeHandler(srv, [port] { return int(port); }, dashboards::NewPageRouter(), access);
  });

  auto plainCall = [&] {
    rpctest::EchoReq r;
    r.set_text("hello");
    return runtime::BlockOn(rpctest::kUnary(ch, r, {})).ok();
  };
  plainCall();
  double plain = perSecond(plainCall);
  auto conn = dial(io, bridge.port);
  beast::flat_buffer connBuf;
  double web = perSecond([&] { return httpCall(conn, connBuf, bridge.port); });
  double ws = perSecond([&] { return wsCall(io, bridge.port); });
  std::printf("unary round trips/s, 1 in flight\n");
  std::printf("  plain gRPC (HTTP/2, kept connection)  %10.0f\n", plain);
  std::printf("  gRPC-web over HTTP/1.1 (kept alive)   %10.0f  ratio %.2f\n", web, web / plain);
  std::printf("  gRPC-web over WebSocket (one a call)  %10.0f  ratio %.2f\n", ws, ws / plain);

  // 100 state streams on the real service, nothing changing.
  core::State state(core::StateSettings{".", ".", "standalone", "127.0.0.1:1", true});
  state.SetStatus(1);
  dashboards::Deps deps;
  deps.state = &state;
  deps.clientService = *clients::ClientService::New("127.0.0.1:1", true);
  metrics::Metric::Deps md;
  md.StartReporter = false;
  deps.sampler = metrics::Metric::New(md);
  deps.hostname = [] { return std::string("bench"); };
  deps.apiKey = kKey;
  auto handler = dashboards::NewHttpHandler(deps);
  auto dash = serve([&](unsigned short port) {
    state.SetListenPort(port);
    return handler.handler;
  });
  constexpr int kStreams = 100;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams;
  // One stream first, so that pools and buffers that exist once are paid for.
  auto warm = wsOpen(io, dash.port, "/vyr.dashboard.DashboardService/GetState", "");
  beast::flat_buffer wb;
  while (wb.size() < 10) warm->read(wb);
  long before = rssKiB();
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(wsOpen(io, dash.port, "/vyr.dashboard.DashboardService/GetState", ""));
    beast::flat_buffer b;
    // The header frame, then the first State.
    streams.back()->read(b);
    streams.back()->read(b);
  }
  long after = rssKiB();
  double c0 = cpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double c1 = cpuMs();
  std::printf("%d idle GetState streams (WebSocket)\n", kStreams);
  std::printf("  memory per stream, both sides          %6.1f KiB\n", double(after - before) / kStreams);
  std::printf("  CPU used in 3 s with nothing changing  %6.1f ms\n", c1 - c0);
  // The streams still hold the State: end without unwinding under them.
  std::fflush(stdout);
  std::_Exit(0);
}
