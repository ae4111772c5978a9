// The gRPC-web bridge: serves the methods registered on an rpc::Server to
// gRPC-web clients over HTTP/1.1 (binary and base64 text bodies) and over the
// "grpc-websockets" WebSocket transport, calling the handlers in process
// (rpc::Server::Invoke), so they see the same interceptors as over HTTP/2.
//
// Origin safety: the dashboard answers only requests addressed to its own
// loopback origin. A request whose Host is not 127.0.0.1:<port> or
// localhost:<port>, or that carries an Origin other than "http://" + Host,
// is refused with 403; a WebSocket upgrade must carry that Origin. So a page
// on another site, also one whose name rebinds to 127.0.0.1, can neither read
// nor change anything.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "httpservers/server.h"
#include "rpc/server.h"

namespace dashboards {

// Host header values the dashboard on `port` answers.
bool HostAllowed(std::string_view host, int port);
// Whether an Origin value is the request's own origin ("http://" + host).
bool SameOrigin(std::string_view origin, std::string_view host);

// The checks above for one request: false when it must get 403.
bool RequestAllowed(const httpservers::Request& req, int port, bool websocket);

class Bridge {
 public:
  explicit Bridge(std::shared_ptr<rpc::Server> server, size_t max_message = 4 * 1024 * 1024)
      : server_(std::move(server)), max_message_(max_message) {}

  // A POST with a gRPC-web content type.
  static bool IsGrpcWebRequest(const httpservers::Request& req);
  // A WebSocket upgrade offering the "grpc-websockets" subprotocol.
  static bool IsGrpcWebSocketRequest(const httpservers::Request& req);

  // Serves one request of either kind (the origin checks are the caller's).
  boost::asio::awaitable<void> Serve(httpservers::ResponseWriter w, httpservers::Request req) const;

 private:
  boost::asio::awaitable<void> serveHttp(httpservers::ResponseWriter w, httpservers::Request req) const;
  boost::asio::awaitable<void> serveWebSocket(httpservers::ResponseWriter w, httpservers::Request req) const;

  std::shared_ptr<rpc::Server> server_;
  size_t max_message_;
};

// The handler that routes gRPC-web requests to the bridge and all others to
// `other`, behind the origin checks; `port` gives the dashboard's port.
httpservers::Handler NewBridgeHandler(std::shared_ptr<rpc::Server> server, std::function<int()> port,
                                      httpservers::Handler other);

}  // namespace dashboards
