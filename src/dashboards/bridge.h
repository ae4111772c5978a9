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
//
// Account safety: the origin rules keep other sites out, not other local
// accounts. So every request must also come from a process of the user who
// runs the client (the peer socket's owner, else 403; a system that keeps no
// socket owners, as Wine, leaves the key alone to decide), and every gRPC-web call
// and every keyed path must carry the run's key (apikeys.h) in the
// "x-varnell-key" header, or for a WebSocket call in its first message's
// metadata, since a browser cannot set headers on a WebSocket (else 401, or
// grpc-status 16 on the WebSocket). The page itself and its icon stay
// public, so that it can load and read the key from its fragment. Every
// response carries X-Frame-Options DENY and CSP frame-ancestors 'none'.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "httpservers/server.h"
#include "rpc/server.h"

namespace dashboards {

// Host header values the dashboard on `port` answers.
bool HostAllowed(std::string_view host, int port);
// Whether an Origin value is the request's own origin ("http://" + host).
bool SameOrigin(std::string_view origin, std::string_view host);

// The checks above for one request: false when it must get 403.
bool RequestAllowed(const httpservers::Request& req, int port, bool websocket);

// The account and key rules of one dashboard.
struct Access {
  // The run's key; an empty key lets no call through.
  std::string key;
  // Paths outside the bridge that need the key too ("/diagnostics").
  std::vector<std::string> keyedPaths;
  // Whether the process at `remote`, connected to us at `local`, runs as our
  // user. Default: peerowner::FindOwner's answer (a failed lookup is no; a
  // system that keeps no owners is yes, the key then decides).
  std::function<bool(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote)>
      peerTrusted;
};

// Sets X-Frame-Options and Content-Security-Policy: no page may frame ours.
void SetFrameHeaders(boost::beast::http::fields& h);

class Bridge {
 public:
  // Calls without `key` are refused (HTTP 401; on a WebSocket, status 16).
  Bridge(std::shared_ptr<rpc::Server> server, std::string key, size_t max_message = 4 * 1024 * 1024)
      : server_(std::move(server)), key_(std::move(key)), max_message_(max_message) {}

  // A POST with a gRPC-web content type.
  static bool IsGrpcWebRequest(const httpservers::Request& req);
  // A WebSocket upgrade offering the "grpc-websockets" subprotocol.
  static bool IsGrpcWebSocketRequest(const httpservers::Request& req);

  // Takes back a connection whose gRPC-web exchange is complete, with the
  // bytes of the next request already read.
  using KeepAlive = std::function<void(boost::asio::ip::tcp::socket, std::string)>;

  // Serves one request of either kind (the origin and account checks are the
  // caller's, the key check is the bridge's).
  // Without keep_alive the connection closes after an HTTP/1.1 call.
  boost::asio::awaitable<void> Serve(httpservers::ResponseWriter w, httpservers::Request req,
                                     KeepAlive keep_alive = nullptr) const;

 private:
  boost::asio::awaitable<void> serveHttp(httpservers::ResponseWriter w, httpservers::Request req,
                                         KeepAlive keep_alive) const;
  boost::asio::awaitable<void> serveWebSocket(httpservers::ResponseWriter w, httpservers::Request req) const;

  std::shared_ptr<rpc::Server> server_;
  std::string key_;
  size_t max_message_;
};

// The handler that routes gRPC-web requests to the bridge and all others to
// `other`, behind the origin, account and key checks; `port` gives the
// dashboard's port.
httpservers::Handler NewBridgeHandler(std::shared_ptr<rpc::Server> server, std::function<int()> port,
                                      httpservers::Handler other, Access access);

}  // namespace dashboards
