// Stack: terminates every TCP connection and UDP flow that arrives on the
// TUN device and hands it to a transport handler.
//
// TCP goes through the operating system's own TCP stack: the NAT table
// (nat.h) rewrites each segment towards our listener on the fake local
// address A, and the listener's accepted socket is the connection the
// handler gets, with the flow the application opened. UDP never reaches the
// kernel: each (source, destination) pair is a UdpFlow in user space, whose
// replies are built as packets and written into the device.
//
// The device loop runs on a thread of its own (reads block in the system)
// and only moves packets between the device and the codec; the listener,
// the expiry sweep and everything the handler starts run on the shared pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/errors/errors.h"
#include "utils/nets/nets.h"
#include "vpn/nat.h"
#include "vpn/platform.h"

namespace vpn {

namespace detail {
struct StackCore;
struct FlowState;
}  // namespace detail

// Buffers of kSize bytes handed out and taken back by the relays, so that an
// idle connection or flow holds none. Thread-safe; keeps a few spare.
class BufferPool {
 public:
  static constexpr size_t kSize = 65535;
  using Buffer = std::unique_ptr<uint8_t[]>;
  Buffer Get();
  void Put(Buffer b);

 private:
  std::mutex mu_;
  std::vector<Buffer> free_;
};

// A captured TCP connection: the listener's accepted socket and the flow
// the application opened (its own address and the destination it used).
// Dropping the last reference ends the NAT entry's life with its relay.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(boost::asio::ip::tcp::socket socket, FlowKey key, uint64_t id,
          std::weak_ptr<detail::StackCore> core);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // The socket lives on a strand of its own; run its operations there.
  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  const FlowKey& Key() const { return key_; }
  uint64_t Id() const { return id_; }
  // The destination as the application addressed it.
  boost::asio::ip::address_v4 DestinationAddress() const {
    return boost::asio::ip::address_v4(key_.dst.addr);
  }
  uint16_t DestinationPort() const { return key_.dst.port; }

  // Kills the connection: the application sees a reset. Safe from any
  // thread; runs on the socket's strand. `onAbort` (set by the relay) runs
  // there too, to close what the relay opened.
  void Abort();
  void OnAbort(std::function<void()> fn);

 private:
  boost::asio::ip::tcp::socket socket_;
  FlowKey key_;
  uint64_t id_;
  std::weak_ptr<detail::StackCore> core_;
  std::shared_ptr<void> work_;  // counts as the stack's work while alive
  std::function<void()> onAbort_;
  bool aborted_ = false;
};

// A UDP flow: datagrams from one application endpoint to one destination.
// The flow's remote end is the application (Key().src), its local end the
// destination its datagrams were sent to (Key().dst).
class UdpFlow {
 public:
  UdpFlow(FlowKey key, std::shared_ptr<detail::FlowState> state);
  ~UdpFlow();
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  const FlowKey& Key() const { return key_; }
  boost::asio::ip::address_v4 RemoteAddress() const { return boost::asio::ip::address_v4(key_.src.addr); }
  boost::asio::ip::address_v4 LocalAddress() const { return boost::asio::ip::address_v4(key_.dst.addr); }

  // Reads made after this fail once `deadline` passes.
  void SetReadDeadline(TimePoint deadline);
  // One datagram from the application into `buf` (cut to its size);
  // fails at the read deadline and once the flow is closed.
  boost::asio::awaitable<errors::Result<size_t>> Read(std::span<uint8_t> buf);
  // The same, handing over the datagram as it was queued, so that a reader
  // holds no buffer of its own while the flow is quiet.
  boost::asio::awaitable<errors::Result<std::vector<uint8_t>>> Receive();
  // A datagram to the application, sent from the flow's local end.
  errors::Error Write(std::span<const uint8_t> payload);
  // Ends the flow: reads fail, it leaves the stack's table. Idempotent.
  void Close();
  bool Closed() const;

 private:
  FlowKey key_;
  std::shared_ptr<detail::FlowState> state_;
};

// The stack's transport handler.
class TransportHandler {
 public:
  virtual ~TransportHandler() = default;
  virtual void HandleTCP(std::shared_ptr<TcpConn> conn) = 0;
  virtual void HandleUDP(std::shared_ptr<UdpFlow> flow) = 0;
};

struct StackOptions {
  nets::Prefix subnet;                // the fake IP subnet, IPv4
  boost::asio::ip::address_v4 local;  // A: the adapter's address, where the listener sits
  // The system's TIME_WAIT: NAT ports cool down this long.
  std::chrono::seconds coolDown{60};
  size_t maxTcpEntries = 16384;
  size_t maxUdpFlows = 4096;
  // Datagrams waiting in one flow for its reader, their bytes, and the
  // bytes waiting in all flows together; more are dropped. A reader that
  // never reads holds at most flowQueueBytes, all of them udpQueueBytes.
  size_t flowQueue = 128;
  size_t flowQueueBytes = 256 * 1024;
  size_t udpQueueBytes = 16 * 1024 * 1024;
  // Relayed connections to one destination at once. A safety net against a
  // relay loop: a destination that the SOCKS5 server connects directly but
  // that is routed into the adapter (a fake address no destination holds)
  // comes back as a new capture at every turn. Connections over the limit
  // wait, oldest first, for a relay of their destination to end (a busy
  // machine under churn reaches the limit with no loop at all); those that
  // wait longer than parkFor, or find maxParkedPerDestination waiting, are
  // reset. A loop cannot grow past the limit: its next turn waits and is
  // reset, which ends the chain.
  size_t maxPerDestination = 1024;
  size_t maxParkedPerDestination = 1024;
  std::chrono::milliseconds parkFor{10000};
  // The same for UDP flows: datagrams that would open more are dropped.
  size_t maxUdpPerDestination = 1024;
  // Destinations the limits do not apply to: the fake DNS address, which a
  // resolver asks from a fresh port for every query and which the SOCKS5
  // server always sends to the local DNS server, never back here.
  std::vector<boost::asio::ip::address_v4> unlimited;
  // When set, datagrams to dnsAddress:53 make no flow: they go through one
  // socket straight to this server (the local DNS server, where the SOCKS5
  // server would send them anyway) and its answers come back as packets
  // from dnsAddress:53 (dns_forward.h).
  std::optional<boost::asio::ip::udp::endpoint> dnsServer;
  // When set, the device loop first offers every datagram to dnsAddress:53
  // to this: true means answered (`reply` goes back as a packet from
  // dnsAddress:53; an empty one means dropped), false leaves the datagram to
  // dnsServer. It is the local DNS server's own answer from memory, given
  // where that server runs in this process: names of destinations then cost
  // no socket on the way.
  std::function<bool(std::span<const uint8_t> datagram, std::vector<uint8_t>& reply)> answerDns;
  boost::asio::ip::address_v4 dnsAddress;
};

struct StackStats {
  uint64_t packetsIn = 0;
  uint64_t dropped = 0;  // fragments, other protocols, malformed
  // TCP packets read with their checksum left to the system (a device
  // with offloads): none of those was checksummed on its way through us.
  uint64_t partialChecksums = 0;
  uint64_t udpFlows = 0;
  uint64_t tcpAccepted = 0;
  uint64_t tcpRejected = 0;   // connections to the listener that were no captured flow
  uint64_t tcpParked = 0;     // captured connections that waited for maxPerDestination
  uint64_t tcpOverLimit = 0;  // captured connections reset for maxPerDestination
  uint64_t udpOverLimit = 0;  // datagrams dropped for maxUdpPerDestination
  uint64_t udpQueuedBytes = 0;  // bytes of datagrams waiting for their flows' readers now
  uint64_t udpQueueDrops = 0;   // datagrams dropped for a full queue (count or bytes)
  uint64_t dnsAnswered = 0;   // queries answered by answerDns
  uint64_t dnsForwarded = 0;  // queries sent straight to dnsServer
  uint64_t dnsDropped = 0;    // queries it could not take
  NatStats nat;
};

class Stack {
 public:
  // Binds the listener on `local` and starts the device loop. B (the spare
  // address) is local + 1 and must lie in the subnet. Where the system
  // cannot bind an address the device does not have yet (Windows), the
  // listener waits for Listen.
  static errors::Result<std::shared_ptr<Stack>> Create(std::shared_ptr<Device> device,
                                                       std::shared_ptr<TransportHandler> handler,
                                                       StackOptions options);
  ~Stack();

  // Binds the listener if Create could not: called once the device has its
  // address, before Close, from the thread that created the stack. Does
  // nothing when the listener is bound already.
  errors::Error Listen();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Stops reading the device, closes the listener, aborts every relayed
  // connection and flow, and waits (up to `wait`) until all of that work
  // has ended. The device itself is closed by its owner. Idempotent.
  void Close(std::chrono::milliseconds wait = std::chrono::seconds(5));

  uint16_t ListenPort() const;
  StackStats Stats() const;

 private:
  explicit Stack(std::shared_ptr<detail::StackCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StackCore> core_;
};

// Whether an address may take part in a relayed UDP flow: none of
// unspecified, loopback, multicast, link-local unicast and the limited
// broadcast 255.255.255.255.
bool Deliverable(const boost::asio::ip::address_v4& addr);

}  // namespace vpn
