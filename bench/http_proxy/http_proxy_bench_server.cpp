// The two servers of the HTTP proxy benchmark, on loopback:
//   - an origin that answers GET /blob with `megabytes` MiB from memory;
//   - the client's shared-port HTTP proxy (mux, HTTP server, proxy handler)
//     forwarding through the SOCKS5 server at `socks`.
// Prints the origin's port and the proxy's port, one per line, then serves
// until killed.
//
//   http_proxy_bench_server <socks host:port> [megabytes]
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "httpservers/server.h"
#include "muxes/mux.h"
#include "proxies/http_proxy.h"
#include "utils/runtime/runtime.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::shared_ptr<muxes::Mux> serveHttp(httpservers::Handler h, unsigned short& port) {
  auto acc = std::make_shared<tcp::acceptor>(runtime::Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port = acc->local_endpoint().port();
  auto mux = muxes::Mux::New(acc);
  auto server = httpservers::Server::New(std::move(h));
  mux->Handle(muxes::Http1Fast(), [server](muxes::Conn c) { server->ServeConn(std::move(c)); });
  runtime::Spawn(mux->Serve());
  return mux;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <socks host:port> [megabytes]\n", argv[0]);
    return 2;
  }
  size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  auto chunk = std::make_shared<const std::string>(1 << 20, 'v');
  auto origin = [chunk, megabytes](httpservers::ResponseWriter w, httpservers::Request) -> asio::awaitable<void> {
    w.Header().set(httpservers::http::field::content_length, std::to_string(megabytes << 20));
    for (size_t i = 0; i < megabytes; ++i) {
      if (co_await w.Write(*chunk)) co_return;
    }
  };
  unsigned short origin_port = 0, proxy_port = 0;
  auto a = serveHttp(origin, origin_port);
  auto b = serveHttp(
      httpservers::NewDispatchHandler(proxies::NewHttpProxyHandler(argv[1]), httpservers::NotFoundHandler()),
      proxy_port);
  std::printf("%u\n%u\n", origin_port, proxy_port);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
