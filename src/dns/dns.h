// Dns: the local DNS server on a loopback UDP port.
//
// Names of the signed-in user's destinations are answered from the router's
// table with their fake addresses; every other request is forwarded
// unchanged to the machine's own DNS servers, tried one after the other, and
// their reply is passed back unchanged. The same port serves DNS over TCP
// (2-byte length-prefixed messages, several per connection) for answers too
// large for a datagram: a truncated upstream answer reaches the asker as it
// came, and its resolver retries here over TCP, which is forwarded over TCP.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dns/packet_conn.h"
#include "dns/sysconfig.h"
#include "routing/router.h"
#include "utils/errors/errors.h"

namespace dns {

// What the VPN needs of the DNS server (also implemented over the pipe in
// the elevated child).
class IDns {
 public:
  virtual ~IDns() = default;
  // Re-reads the system's servers, opens the loopback port on first use,
  // publishes it to the router and serves; when already serving, only the
  // re-read happens.
  virtual errors::Error Start() = 0;
  // Re-reads the system's DNS servers and replaces the upstream list.
  virtual void ConfigureFromSystem() = 0;
};

struct DnsOptions {
  // Reads the machine's DNS configuration; ReadSystemDnsConfig when empty.
  std::function<errors::Result<SystemDnsConfig>()> ReadSystemConfig;
  // The port joined to each system server.
  std::string UpstreamPort = "53";
  // Replaces the system's per-exchange timeout when non-zero.
  std::chrono::nanoseconds Timeout{0};
  // How long a TCP connection may wait for its next query (or take to send
  // one, or to read an answer) before it is closed.
  std::chrono::nanoseconds TcpIdleTimeout = std::chrono::seconds(10);
  // TCP connections served at once; one more is closed as soon as accepted.
  int MaxTcpConnections = 64;
};

class Dns final : public IDns, public std::enable_shared_from_this<Dns> {
  struct Tag {};

 public:
  Dns(Tag, std::shared_ptr<routing::Router> router, DnsOptions opts);
  Dns(const Dns&) = delete;
  Dns& operator=(const Dns&) = delete;

  friend std::shared_ptr<Dns> New(std::shared_ptr<routing::Router> router, DnsOptions opts);

  errors::Error Start() override;
  void ConfigureFromSystem() override;

  // The bound UDP port; 0 before the first Start.
  int Port() const { return port_.load(); }
  bool IsStarted() const { return isStarted_.load(); }
  // The current upstream list ("addr:port" texts, in the order tried).
  std::vector<std::string> SystemServers() const;
  // Replaces the upstream list as a whole; texts that are not "addr:port"
  // are left out. ConfigureFromSystem does this with the system's list.
  void SetSystemServers(const std::vector<std::string>& servers);

  // Whether the TCP listener is open on Port (it is not when that TCP port
  // was taken: then UDP is served alone).
  bool ServesTcp() const;
  // TCP connections open right now.
  int TcpConnections() const;

  // Queries being forwarded upstream right now (over UDP or TCP).
  int ForwardsInFlight() const { return forwardsInFlight_.load(); }

  // Stops serving and lets go of the socket, so that nothing of the server
  // outlives its owner; requests being forwarded end within one timeout. A
  // later Start opens a new port. Not used by the client, which serves until
  // the process ends.
  void Close();

 private:
  struct Upstream {
    std::string text;
    boost::asio::ip::udp::endpoint endpoint;
  };
  using Upstreams = std::vector<Upstream>;

  struct TcpListener;

  static void serve(std::shared_ptr<Dns> self, std::shared_ptr<PacketConn> conn);
  // Asks the upstreams in order, over UDP or TCP; nullopt when all failed
  // (logged).
  static boost::asio::awaitable<std::optional<std::vector<uint8_t>>> askUpstreams(
      std::shared_ptr<Dns> self, std::vector<uint8_t> request, std::string name, bool tcp);
  static boost::asio::awaitable<void> forward(std::shared_ptr<Dns> self, std::shared_ptr<PacketConn> conn,
                                              std::vector<uint8_t> request,
                                              boost::asio::ip::udp::endpoint from, std::string name,
                                              std::vector<uint8_t> fallback);
  static boost::asio::awaitable<errors::Result<std::vector<uint8_t>>> exchange(
      std::vector<uint8_t> request, boost::asio::ip::udp::endpoint server, std::chrono::nanoseconds timeout);
  static boost::asio::awaitable<errors::Result<std::vector<uint8_t>>> exchangeTcp(
      std::vector<uint8_t> request, boost::asio::ip::tcp::endpoint server, std::chrono::nanoseconds timeout);
  // Opens the TCP listener on 127.0.0.1:port and starts accepting.
  errors::Result<std::shared_ptr<TcpListener>> listenTcp(uint16_t port);
  static boost::asio::awaitable<void> acceptTcp(std::shared_ptr<Dns> self,
                                                std::shared_ptr<TcpListener> listener);
  static boost::asio::awaitable<void> serveTcp(std::shared_ptr<Dns> self,
                                               std::shared_ptr<TcpListener> listener,
                                               std::shared_ptr<boost::asio::ip::tcp::socket> sock);

  std::shared_ptr<routing::Router> router_;
  DnsOptions opts_;

  mutable std::mutex mu_;  // serialises Start and Close
  std::shared_ptr<PacketConn> packetConn_;
  std::shared_ptr<TcpListener> tcpListener_;  // guarded by mu_
  std::atomic<bool> isStarted_{false};
  std::atomic<int> port_{0};

  // Each forward holds a socket for up to servers × timeout: past this many
  // at once, queries get their SERVFAIL at once instead.
  static constexpr int kMaxForwardsInFlight = 256;
  std::atomic<int> forwardsInFlight_{0};

  std::atomic<std::shared_ptr<const Upstreams>> systemServers_;
  std::atomic<int64_t> timeoutNs_;
};

// Creates the server; opens nothing until Start.
std::shared_ptr<Dns> New(std::shared_ptr<routing::Router> router, DnsOptions opts = {});

// What the server answers from memory, answered without it, for a VPN in
// the same process: a request for one of the router's names gets its reply
// (true, `reply` set), and so does a datagram the server would drop (true,
// `reply` empty). Every other request is the server's to forward (false).
// Safe from any thread.
using MemoryAnswer = std::function<bool(std::span<const uint8_t> datagram, std::vector<uint8_t>& reply)>;
MemoryAnswer AnswerFromMemory(std::shared_ptr<routing::Router> router);

}  // namespace dns
