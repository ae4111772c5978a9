/*
 * Builds rtnetlink messages by hand and exchanges them with the kernel to change or list one
 * interface's settings, addresses and routes. A Request grows in a byte buffer: header first, then
 * the family body, then attributes. Socket::Exchange fills in the total length, sends the buffer
 * and reads replies until an acknowledgement, an error or the end of a dump. The public functions
 * differ only in message type, flags and attributes; the sequence counter is the one thing they
 * share between threads.
 */
#include "vpn/rtnetlink_linux.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vpn::rtnl {

namespace {

// Gives each request its own number, by which Exchange tells its replies apart. Wrapping around
// does no harm, as a socket here serves a single request.
std::atomic<uint32_t> g_seq{1};

errors::Error sysError(const std::string& what, int err) {
  return errors::Error::New(what + ": " + std::strerror(err));
}

// A netlink request under construction: the header, the family header and
// attributes, each padded to 4 bytes.
class Request {
 public:
  Request(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
    h->nlmsg_seq = g_seq.fetch_add(1);
  }

  // Appends the zeroed family struct. The pointer is good only until the next attribute, because
  // growing the buffer may move it, so callers fill the body first.
  template <class T>
  T* Body() {
    size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf_.data() + at);
  }

  // rta_len holds the unpadded length, while the buffer grows by the padded one: a single byte
  // gives rta_len 5 and takes 8 bytes. The padding stays zero from resize.
  void Attr(uint16_t type, const void* data, size_t len) {
    size_t at = buf_.size();
    buf_.resize(at + RTA_ALIGN(RTA_LENGTH(len)));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    if (len > 0) std::memcpy(RTA_DATA(rta), data, len);
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  void U8(uint16_t type, uint8_t v) { Attr(type, &v, sizeof v); }

  // Returns an offset rather than a pointer, since attributes added inside the nest may move the
  // buffer.
  size_t BeginNested(uint16_t type) {
    size_t at = buf_.size();
    Attr(type, nullptr, 0);
    return at;
  }
  // Call it after the last attribute of the nest: the length runs from the nest's own header to
  // the present end of the buffer.
  void EndNested(size_t at) {
    reinterpret_cast<rtattr*>(buf_.data() + at)->rta_len = static_cast<uint16_t>(buf_.size() - at);
  }

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  // Sets the total length, so it must come after the last attribute; Exchange calls it just before
  // sending.
  std::vector<char>& Finish() {
    header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    return buf_;
  }

 private:
  std::vector<char> buf_;
};

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and collects every reply message up to the
  // acknowledgement (or the end of a dump). `onMessage` sees each data
  // message.
  template <class F>
  errors::Error Exchange(Request& req, const std::string& what, F&& onMessage) {
    if (fd_ < 0) return sysError(what + ": netlink socket", errno);
    auto& bytes = req.Finish();
    const uint32_t seq = req.header()->nlmsg_seq;
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return sysError(what + ": netlink send", errno);
    // The receive buffer is read in place as nlmsghdr records, so it needs their alignment.
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
      // One datagram may hold several messages and a dump may span several datagrams, so reading
      // goes on until a closing message arrives.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError(what + ": netlink receive", errno);
      }
      auto len = static_cast<unsigned int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // An error message with code 0 is the acknowledgement. Others carry a negative errno:
          // -17 is turned into 17, EEXIST, for the text "File exists".
          if (e->error == 0) return {};
          return sysError(what, -e->error);
        }
        onMessage(h);
      }
    }
  }
  errors::Error Exchange(Request& req, const std::string& what) {
    return Exchange(req, what, [](nlmsghdr*) {});
  }

 private:
  int fd_;
};

std::string text(const Addr& a) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.bytes.data(), out, sizeof out);
  return std::string(out) + "/" + std::to_string(a.prefixLength);
}

}  // namespace

// Tries IPv4 first, then IPv6, so the family and the byte count (4 or 16) always agree. Text with
// a "/24" suffix parses as neither and gives an error.
errors::Result<Addr> ParseAddr(const std::string& s) {
  Addr a;
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    a.family = AF_INET;
    a.bytes.assign(buf, buf + 4);
    a.prefixLength = 32;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    a.family = AF_INET6;
    a.bytes.assign(buf, buf + 16);
    a.prefixLength = 128;
    return a;
  }
  return errors::Error::New("ParseAddr(\"" + s + "\"): unable to parse IP");
}

errors::Error SetLinkUp(int ifindex, int mtu) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = req.Body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  ifi->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to touch; with IFF_UP alone the link's other flags stay as
  // they are.
  ifi->ifi_change = IFF_UP;
  if (mtu > 0) req.U32(IFLA_MTU, static_cast<uint32_t>(mtu));
  Socket s;
  return s.Exchange(req, "set link up");
}

errors::Error DisableIpv6AutoConfig(int ifindex) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = req.Body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  // The mode sits two levels deep. Its attribute takes 8 bytes with padding, so the inner nest
  // ends up 12 bytes long and the outer one 16.
  auto afSpec = req.BeginNested(IFLA_AF_SPEC);
  auto inet6 = req.BeginNested(AF_INET6);
  req.U8(IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
  req.EndNested(inet6);
  req.EndNested(afSpec);
  Socket s;
  return s.Exchange(req, "set ipv6 address generation");
}

errors::Result<std::vector<Addr>> ListAddrs(int ifindex) {
  Request req(RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = req.Body<ifaddrmsg>();
  ifa->ifa_family = AF_UNSPEC;
  std::vector<Addr> out;
  Socket s;
  auto err = s.Exchange(req, "list addresses", [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* m = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    // The dump covers the addresses of all interfaces, so the choice of one is made here.
    if (static_cast<int>(m->ifa_index) != ifindex) return;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    const rtattr* local = nullptr;
    const rtattr* address = nullptr;
    for (auto* rta = IFA_RTA(m); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      if (rta->rta_type == IFA_LOCAL) local = rta;
      if (rta->rta_type == IFA_ADDRESS) address = rta;
    }
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own address,
    // so the local one wins. IPv6 addresses usually come with IFA_ADDRESS alone.
    const rtattr* use = local ? local : address;
    if (!use) return;
    Addr a;
    a.family = m->ifa_family;
    auto* data = static_cast<const uint8_t*>(RTA_DATA(use));
    a.bytes.assign(data, data + RTA_PAYLOAD(use));
    a.prefixLength = m->ifa_prefixlen;
    out.push_back(std::move(a));
  });
  if (err) return err;
  return out;
}

namespace {

// Shared by adding and deleting. The same bytes go in as IFA_LOCAL and IFA_ADDRESS, which means an
// address without a separate peer.
errors::Error addrRequest(uint16_t type, uint16_t flags, int ifindex, const Addr& a, const std::string& what) {
  Request req(type, static_cast<uint16_t>(NLM_F_ACK | flags));
  auto* ifa = req.Body<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(a.family);
  ifa->ifa_prefixlen = static_cast<uint8_t>(a.prefixLength);
  ifa->ifa_index = static_cast<uint32_t>(ifindex);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  req.Attr(IFA_LOCAL, a.bytes.data(), a.bytes.size());
  req.Attr(IFA_ADDRESS, a.bytes.data(), a.bytes.size());
  Socket s;
  return s.Exchange(req, what + " " + text(a));
}

errors::Error routeRequest(uint16_t type, uint16_t flags, int ifindex, const Addr& dst, int metric,
                           const std::string& what) {
  Request req(type, static_cast<uint16_t>(NLM_F_ACK | flags));
  auto* rt = req.Body<rtmsg>();
  rt->rtm_family = static_cast<uint8_t>(dst.family);
  rt->rtm_dst_len = static_cast<uint8_t>(dst.prefixLength);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_STATIC;
  // For a delete, RT_SCOPE_NOWHERE leaves the scope out of the match. An added route has no
  // gateway attribute, so its scope is the link.
  rt->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  req.Attr(RTA_DST, dst.bytes.data(), dst.bytes.size());
  req.U32(RTA_OIF, static_cast<uint32_t>(ifindex));
  // The metric is part of what tells routes apart: DelRoute has to be given the one AddRoute used.
  req.U32(RTA_PRIORITY, static_cast<uint32_t>(metric));
  Socket s;
  return s.Exchange(req, what + " " + text(dst));
}

}  // namespace

// With create and replace together, adding an address that the link already has updates it instead
// of failing.
errors::Error AddAddr(int ifindex, const Addr& a) {
  return addrRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, ifindex, a, "add address");
}

errors::Error DelAddr(int ifindex, const Addr& a) { return addrRequest(RTM_DELADDR, 0, ifindex, a, "delete address"); }

errors::Error AddRoute(int ifindex, const Addr& dst, int metric) {
  return routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ifindex, dst, metric, "add route");
}

errors::Error DelRoute(int ifindex, const Addr& dst, int metric) {
  return routeRequest(RTM_DELROUTE, 0, ifindex, dst, metric, "delete route");
}

}  // namespace vpn::rtnl
