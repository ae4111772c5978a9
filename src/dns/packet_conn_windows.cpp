#include "dns/packet_conn.h"

// winsock2 must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <mutex>

namespace dns {

namespace {

errors::Error wsaError(const char* op) {
  return errors::Error::New(std::string(op) + ": Windows socket error " + std::to_string(WSAGetLastError()));
}

// Errors a datagram socket reports for one peer, or for a datagram too large
// for the buffer, that say nothing about the socket itself.
bool peerError(int err) {
  return err == WSAEINTR || err == WSAECONNRESET || err == WSAENETRESET || err == WSAEMSGSIZE ||
         err == WSAEWOULDBLOCK;
}

SOCKET sock(intptr_t fd) { return static_cast<SOCKET>(fd); }

}  // namespace

PacketConn::Batch::Batch() {
  for (auto& d : data) d.resize(kMaxDatagram);
}

errors::Result<std::shared_ptr<PacketConn>> PacketConn::Listen() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
  });
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return wsaError("socket");
  // Without this, an ICMP "port unreachable" for an earlier reply fails the
  // next read with WSAECONNRESET.
  BOOL report = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    auto err = wsaError("listen udp 127.0.0.1:0");
    ::closesocket(s);
    return err;
  }
  std::shared_ptr<PacketConn> c(new PacketConn());
  c->fd_ = static_cast<intptr_t>(s);
  c->port_ = ntohs(sa.sin_port);
  return c;
}

PacketConn::~PacketConn() {
  if (fd_ != -1) ::closesocket(sock(fd_));
}

errors::Result<size_t> PacketConn::Receive(Batch& batch) {
  for (;;) {
    if (closed_.load()) return size_t{0};
    int len = static_cast<int>(batch.from[0].capacity());
    int n = ::recvfrom(sock(fd_), reinterpret_cast<char*>(batch.data[0].data()),
                       static_cast<int>(Batch::kMaxDatagram), 0, batch.from[0].data(), &len);
    if (n == SOCKET_ERROR) {
      if (peerError(WSAGetLastError())) continue;
      return wsaError("recvfrom");
    }
    if (closed_.load()) return size_t{0};
    batch.size[0] = static_cast<size_t>(n);
    batch.from[0].resize(static_cast<size_t>(len));
    return size_t{1};
  }
}

void PacketConn::Send(std::span<const Outgoing> out) {
  for (const auto& o : out) {
    ::sendto(sock(fd_), reinterpret_cast<const char*>(o.data.data()), static_cast<int>(o.data.size()), 0,
             o.to.data(), static_cast<int>(o.to.size()));
  }
}

void PacketConn::Close() {
  if (closed_.exchange(true)) return;
  // An empty datagram to ourselves wakes a reader blocked in Receive.
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(port_);
  ::sendto(sock(fd_), "", 0, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
}

}  // namespace dns
