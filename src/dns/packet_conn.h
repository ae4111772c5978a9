// PacketConn: the DNS server's UDP socket on 127.0.0.1, read by one thread
// of its own.
//
// A blocking read that returns every datagram already queued (up to a
// batch) costs one system call per batch and no readiness wait, and the
// replies of a batch leave in one more; an event loop would spend a
// readiness wait and a failed read per wake-up on top. Sending is safe from
// any thread, so forwarded requests answer from the task pool.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "utils/errors/errors.h"

namespace dns {

class PacketConn {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // The datagrams of one read, each whole (up to the largest UDP payload).
  struct Batch {
    static constexpr size_t kSize = 8;
    static constexpr size_t kMaxDatagram = 65536;
    Batch();
    std::array<std::vector<uint8_t>, kSize> data;  // kMaxDatagram bytes each
    std::array<size_t, kSize> size{};
    std::array<Endpoint, kSize> from;
  };

  struct Outgoing {
    std::span<const uint8_t> data;
    Endpoint to;
  };

  // Opens a UDP socket on 127.0.0.1 with a port the system picks.
  static errors::Result<std::shared_ptr<PacketConn>> Listen();

  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;
  ~PacketConn();

  uint16_t Port() const { return port_; }

  // Waits for at least one datagram and returns how many were read into
  // batch; 0 once Close was called. Errors that concern one peer only (an
  // ICMP error for an earlier reply) are skipped. One reader at a time.
  errors::Result<size_t> Receive(Batch& batch);

  // Sends each datagram; a datagram that cannot be sent (the asker is gone,
  // the buffer is full) is dropped. Safe from any thread.
  void Send(std::span<const Outgoing> out);
  void SendTo(std::span<const uint8_t> data, const Endpoint& to) {
    Outgoing one{data, to};
    Send(std::span<const Outgoing>(&one, 1));
  }

  // Makes a waiting and every later Receive return 0. The socket itself is
  // closed when the last owner lets go, so no thread ever uses a closed one.
  void Close();
  bool Closed() const { return closed_.load(); }

 private:
  PacketConn() = default;

  intptr_t fd_ = -1;  // the OS socket (a SOCKET on Windows)
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace dns
