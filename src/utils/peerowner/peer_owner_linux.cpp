#include "utils/peerowner/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace peerowner {

namespace {

using boost::asio::ip::address;

void putAddress(const address& a, __be32 out[4]) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

errors::Error sysError(const char* what, int err) {
  return errors::Error::New(std::string("peer owner: ") + what + ": " + std::strerror(err));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// One exact lookup over NETLINK_SOCK_DIAG: the peer's socket is the one
// whose source is our remote endpoint and whose destination is our local
// one. Without NLM_F_DUMP the kernel answers that socket only, or an error.
errors::Result<Owner> FindOwner(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& remote) {
  address la = detail::Unmapped(local.address());
  address ra = detail::Unmapped(remote.address());
  if (la.is_v4() != ra.is_v4()) return errors::Error::New("peer owner: endpoints of different families");

  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return sysError("netlink socket", errno);
  // The kernel answers at once; the bound only keeps a broken kernel from
  // holding the request.
  timeval tv{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = la.is_v4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(remote.port());
  msg.req.id.idiag_dport = htons(local.port());
  putAddress(ra, msg.req.id.idiag_src);
  putAddress(la, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return sysError("sock_diag request", errno);
  }

  alignas(nlmsghdr) std::array<char, 8192> buf;
  ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
  if (n < 0) return sysError("sock_diag answer", errno);
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != 1) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return errors::Error::New("peer owner: no such connection on this machine");
      return sysError("sock_diag", err);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel looked the socket up by these; a different one is not ours.
    if (d->id.idiag_sport != msg.req.id.idiag_sport || d->id.idiag_dport != msg.req.id.idiag_dport) continue;
    uid_t uid = d->idiag_uid;
    return Owner{std::to_string(uid), uid == ::geteuid() || uid == 0};
  }
  return errors::Error::New("peer owner: sock_diag gave no answer for the connection");
}

}  // namespace peerowner
