// DnsForward: the short way for queries to the fake DNS address. The local
// DNS server answers them whichever way they come (the SOCKS5 server sends
// a flow to that address straight to it), so rather than a flow and a
// SOCKS5 association per resolver port, and two more hops through the
// tunnel's relay, the stack hands every such datagram to this one socket
// towards the server and writes each answer back into the device as a
// packet from the fake DNS address.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "utils/errors/errors.h"
#include "vpn/dns_ids.h"
#include "vpn/packet.h"
#include "vpn/platform.h"

namespace vpn {

struct DnsForwardOptions {
  // How long a query waits for its answer before its ID is reused.
  std::chrono::milliseconds life{30000};
  // Queries waiting for their answers at once; more are dropped.
  size_t maxPending = 4096;
};

class DnsForward : public std::enable_shared_from_this<DnsForward> {
 public:
  // `fakeDns` is the address:53 the answers come from. `work` is held for
  // as long as the forwarder serves.
  static errors::Result<std::shared_ptr<DnsForward>> New(boost::asio::ip::udp::endpoint server,
                                                         packet::Endpoint fakeDns, std::shared_ptr<Device> device,
                                                         std::shared_ptr<void> work, DnsForwardOptions options = {});

  // One datagram of `app` to the fake DNS address. From the device loop's
  // thread only (one caller at a time); never waits.
  void Query(packet::Endpoint app, std::span<const uint8_t> payload);
  // Stops serving; pending queries get no answer. Idempotent.
  void Close();

  uint64_t Forwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  DnsForward(boost::asio::any_io_executor strand, packet::Endpoint fakeDns, std::shared_ptr<Device> device,
             std::shared_ptr<void> work, DnsForwardOptions options);
  static boost::asio::awaitable<void> answers(std::shared_ptr<DnsForward> self);

  boost::asio::any_io_executor strand_;
  boost::asio::ip::udp::socket sock_;  // on strand_
  packet::Endpoint fakeDns_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<void> work_;
  uint16_t ipId_ = 0;  // on strand_

  std::mutex mu_;
  DnsIds ids_;           // guarded by mu_
  bool closed_ = false;  // guarded by mu_

  std::atomic<uint64_t> forwarded_{0}, dropped_{0};
};

}  // namespace vpn
