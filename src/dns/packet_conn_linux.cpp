/*
 * Implements the loopback UDP socket with Linux's batched calls, recvmmsg and sendmmsg. Listen
 * creates the socket and hands it to a shared PacketConn, whose destructor closes it. Receive and
 * Close cooperate through closed_: Close sets the flag and then sends a datagram to the socket's
 * own port, so a blocked reader wakes and finds the flag set.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dns/packet_conn.h"

namespace dns {

namespace {

errors::Error sysError(const char* op) {
  return errors::Error::New(std::string(op) + ": " + std::strerror(errno));
}

// Errors a datagram socket reports for one peer (an ICMP error caused by an
// earlier reply) that say nothing about the socket itself.
bool peerError(int err) {
  // EINTR is included so that a wait interrupted by a signal is simply started again.
  return err == EINTR || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EAGAIN;
}

}  // namespace

PacketConn::Batch::Batch() {
  // The buffers keep this full length for good; Receive reports the valid part of each in size.
  for (auto& d : data) d.resize(kMaxDatagram);
}

errors::Result<std::shared_ptr<PacketConn>> PacketConn::Listen() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  // The port stays 0, which makes bind pick a free one; getsockname then writes the chosen port
  // back into sa.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Built before close, which could overwrite errno.
    auto err = sysError("listen udp 127.0.0.1:0");
    ::close(fd);
    return err;
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<PacketConn> c(new PacketConn());
  c->fd_ = fd;
  c->port_ = ntohs(sa.sin_port);
  return c;
}

PacketConn::~PacketConn() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

errors::Result<size_t> PacketConn::Receive(Batch& batch) {
  mmsghdr msgs[Batch::kSize];
  iovec iov[Batch::kSize];
  for (;;) {
    if (closed_.load()) return size_t{0};
    for (size_t i = 0; i < Batch::kSize; ++i) {
      iov[i] = {batch.data[i].data(), Batch::kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = batch.from[i].data();
      // This length works both ways: the room available going in, the sender's address length
      // coming out. It is therefore set again on each pass.
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batch.from[i].capacity());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Waits for the first datagram only, then takes what else is queued.
    int n = ::recvmmsg(static_cast<int>(fd_), msgs, Batch::kSize, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (peerError(errno)) continue;
      return sysError("recvmmsg");
    }
    // Checked again because the wake-up datagram from Close arrives like any other; whatever was
    // read along with it is discarded.
    if (closed_.load()) return size_t{0};
    for (int i = 0; i < n; ++i) {
      batch.size[i] = msgs[i].msg_len;
      batch.from[i].resize(msgs[i].msg_hdr.msg_namelen);
    }
    return static_cast<size_t>(n);
  }
}

void PacketConn::Send(std::span<const Outgoing> out) {
  // Longer lists go out in rounds, for example 40 datagrams as 16, 16 and 8.
  constexpr size_t kChunk = 16;
  mmsghdr msgs[kChunk];
  iovec iov[kChunk];
  while (!out.empty()) {
    size_t n = std::min(out.size(), kChunk);
    for (size_t i = 0; i < n; ++i) {
      // iovec has no const form; sending only reads the data.
      iov[i] = {const_cast<uint8_t*>(out[i].data.data()), out[i].data.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(out[i].to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out[i].to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // May send fewer than n: if 5 of 16 go out it returns 5, and the next round starts at the
    // sixth.
    int sent = ::sendmmsg(static_cast<int>(fd_), msgs, static_cast<unsigned>(n), 0);
    if (sent < 0 && errno == EINTR) continue;
    // A failure belongs to the first datagram not sent; it is dropped.
    out = out.subspan(sent > 0 ? static_cast<size_t>(sent) : 1);
  }
}

void PacketConn::Close() {
  // Only the first call gets past this line, and the flag is already set when the datagram below
  // wakes the reader.
  if (closed_.exchange(true)) return;
  // An empty datagram to ourselves wakes a reader blocked in Receive.
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(port_);
  ::sendto(static_cast<int>(fd_), "", 0, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
}

}  // namespace dns
