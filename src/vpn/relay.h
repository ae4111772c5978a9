// Socks5Relay: the stack's upstream. Every captured TCP connection becomes a
// SOCKS5 CONNECT to the client's own port with the destination the
// application used; every UDP flow becomes a SOCKS5 UDP ASSOCIATE of its own.
// There the tunnel client takes them on exactly as it takes the connections
// of applications that use the port directly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "utils/errors/errors.h"
#include "vpn/stack.h"

namespace vpn {

namespace socks5 {

// RFC 1928's UDP request header (no fragmentation) for an IPv4 target,
// followed by the payload.
std::string EncodeUdp(packet::Endpoint target, std::span<const uint8_t> payload);
// The payload of a datagram from the relay: the header skipped (IPv4,
// domain or IPv6 address; a first byte of 1 announces a key after the port,
// which is skipped too). nullopt when the header is cut or unknown.
std::optional<std::span<const uint8_t>> DecodeUdp(std::span<const uint8_t> datagram);
// Greeting (no authentication) and a UDP ASSOCIATE with an empty address,
// in one piece.
std::string AssociateRequest();

}  // namespace socks5

class Socks5Relay : public std::enable_shared_from_this<Socks5Relay> {
 public:
  // `address` is "host:port" of the SOCKS5 server, no authentication. An
  // address beginning with "/" names a Unix socket, which this relay does
  // not speak; the client's loopback address never is one.
  static errors::Result<std::shared_ptr<Socks5Relay>> New(const std::string& address);

  // Each starts a task that relays until either side ends.
  void RelayTCP(std::shared_ptr<TcpConn> conn);
  void RelayUDP(std::shared_ptr<UdpFlow> flow);

  BufferPool& Pool() { return pool_; }
  const std::string& Address() const { return address_; }
  // A relayed UDP flow ends after `idle` without a datagram either way
  // (60 s). A flow to port 53 is a resolver's query and its answer as a
  // rule, and resolvers take a fresh source port for each: it ends
  // `answered` (250 ms) after every datagram sent had its answer, otherwise
  // after `dnsIdle` (10 s), so that such flows and the associations behind
  // them do not pile up.
  void SetUdpIdle(std::chrono::milliseconds idle, std::chrono::milliseconds dnsIdle,
                  std::chrono::milliseconds answered) {
    udpIdle_ = idle;
    dnsIdle_ = dnsIdle;
    dnsAnswered_ = answered;
  }

 private:
  Socks5Relay(std::string address, boost::asio::ip::tcp::endpoint ep) : address_(std::move(address)), ep_(ep) {}
  static boost::asio::awaitable<void> relayTcp(std::shared_ptr<Socks5Relay> self, std::shared_ptr<TcpConn> conn);
  static boost::asio::awaitable<void> relayUdp(std::shared_ptr<Socks5Relay> self, std::shared_ptr<UdpFlow> flow);

  std::string address_;
  boost::asio::ip::tcp::endpoint ep_;
  BufferPool pool_;
  std::chrono::milliseconds udpIdle_{60000};
  std::chrono::milliseconds dnsIdle_{10000};
  std::chrono::milliseconds dnsAnswered_{250};
};

}  // namespace vpn
