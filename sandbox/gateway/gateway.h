// The sandbox gateway: accepts TLS, checks the ticket against the sandbox
// signing key, answers the forwarded SOCKS5 request and relays to targets.
// UDP arrives as plain datagrams on the same port number: a flow's first
// datagram carries the extended header with the ticket as its key, later
// ones and every reply are bare payload.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "gateway/routes.h"
#include "utils/errors/errors.h"

namespace sandbox::gateway {

struct Options {
  boost::asio::ip::tcp::endpoint Listen;  // port 0 picks one
  std::string CertFile;                   // PEM chain
  std::string KeyFile;                    // PEM private key
  std::string SigningKey;                 // raw key bytes
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  std::chrono::steady_clock::duration UDPIdleTimeout = std::chrono::seconds(60);
  // The organisation's private names and fake addresses as this gateway
  // resolves them. Other names go to the system's resolver.
  Routes Routing;
  // TLS session tickets, so that clients can resume instead of running a
  // full handshake on every connection. Off, every handshake is a full one.
  bool SessionTickets = true;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual boost::asio::ip::tcp::endpoint Endpoint() const = 0;
  // Tickets checked so far, accepted or not (for tests and logs).
  virtual int64_t TicketsSeen() const = 0;
  // TLS handshakes completed, and how many of them resumed a session.
  virtual int64_t Handshakes() const = 0;
  virtual int64_t Resumed() const = 0;
  // Replaces the routes for requests that arrive from now on.
  virtual void SetRoutes(Routes routes) = 0;
  virtual void Close() = 0;
};

// Starts serving on the shared task pool.
errors::Result<std::shared_ptr<Gateway>> Start(Options opts);

}  // namespace sandbox::gateway
