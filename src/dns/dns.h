// Dns: the local DNS server on a loopback UDP port.
//
// Names of the signed-in user's destinations are answered from the router's
// table with their fake addresses; every other request is forwarded
// unchanged to the machine's own DNS servers, tried one after the other, and
// their reply is passed back unchanged. UDP only.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

  // Queries being forwarded upstream right now.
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

  static void serve(std::shared_ptr<Dns> self, std::shared_ptr<PacketConn> conn);
  static boost::asio::awaitable<void> forward(std::shared_ptr<Dns> self, std::shared_ptr<PacketConn> conn,
                                              std::vector<uint8_t> request,
                                              boost::asio::ip::udp::endpoint from, std::string name,
                                              std::vector<uint8_t> fallback);
  static boost::asio::awaitable<errors::Result<std::vector<uint8_t>>> exchange(
      std::vector<uint8_t> request, boost::asio::ip::udp::endpoint server, std::chrono::nanoseconds timeout);

  std::shared_ptr<routing::Router> router_;
  DnsOptions opts_;

  std::mutex mu_;  // serialises Start and Close
  std::shared_ptr<PacketConn> packetConn_;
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

}  // namespace dns
