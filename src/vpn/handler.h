// Handler: the stack's transport handler. Every captured TCP connection and
// every deliverable UDP flow goes to the SOCKS5 relay; UDP flows that can
// never be relayed (broadcast, multicast, link-local, loopback, unspecified)
// are drained, so that their datagrams are taken off the device and dropped
// until the application goes quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "utils/nets/nets.h"
#include "vpn/relay.h"
#include "vpn/stack.h"

namespace vpn {

class Handler final : public TransportHandler, public std::enable_shared_from_this<Handler> {
 public:
  // `subnet` is the fake IP subnet (IPv4).
  Handler(nets::Prefix subnet, std::shared_ptr<Socks5Relay> relay);

  void HandleTCP(std::shared_ptr<TcpConn> conn) override;
  void HandleUDP(std::shared_ptr<UdpFlow> flow) override;

  // Whether HandleUDP drains a flow with these ends instead of relaying it.
  bool ShouldDrain(const FlowKey& key) const;
  // The subnet's network address with all host bits set.
  uint32_t BroadcastIp() const { return broadcastIp_; }
  // How long a drained flow may stay quiet; 60 s.
  void SetDrainTimeout(std::chrono::milliseconds d) { drainTimeout_ = d; }

 private:
  nets::Prefix subnet_;
  uint32_t broadcastIp_ = 0;
  std::shared_ptr<Socks5Relay> relay_;
  std::chrono::milliseconds drainTimeout_{60000};
};

}  // namespace vpn
