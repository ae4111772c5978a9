#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <systemd/sd-bus.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "eventbus/eventbus.h"

namespace eventbus::detail {
namespace {

errors::Error sysError(const char* what) {
  return errors::Error::Wrap(errors::Error::New(std::string(what) + ": " + std::strerror(errno)),
                             "failed to listen network change");
}

// The VPN's own device: its label, or failing that (an alias without
// one) the name its index has now.
bool ownDevice(const AddressEvent& ev) {
  if (!ev.label.empty()) return Ignored(ev.label);
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(ev.index, name) != nullptr && Ignored(name);
}

}  // namespace

std::optional<AddressEvent> ParseAddressEvent(std::span<const uint8_t> msg) {
  if (msg.size() < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  nlmsghdr h;
  std::memcpy(&h, msg.data(), sizeof h);
  if (h.nlmsg_type != RTM_NEWADDR && h.nlmsg_type != RTM_DELADDR) return std::nullopt;
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)) || h.nlmsg_len > msg.size()) return std::nullopt;
  ifaddrmsg ifa;
  std::memcpy(&ifa, msg.data() + NLMSG_HDRLEN, sizeof ifa);
  AddressEvent ev;
  ev.index = ifa.ifa_index;
  size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg)));
  while (at + RTA_LENGTH(0) <= h.nlmsg_len) {
    rtattr a;
    std::memcpy(&a, msg.data() + at, sizeof a);
    if (a.rta_len < RTA_LENGTH(0) || at + a.rta_len > h.nlmsg_len) break;
    if (a.rta_type == IFA_LABEL) {
      const char* text = reinterpret_cast<const char*>(msg.data() + at + RTA_LENGTH(0));
      size_t n = a.rta_len - RTA_LENGTH(0);
      ev.label.assign(text, strnlen(text, n));
    }
    at += RTA_ALIGN(a.rta_len);
  }
  return ev;
}

errors::Error listenNetworkChange() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return sysError("socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = sysError("bind");
    ::close(fd);
    return err;
  }
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped notifications for us: something changed.
      if (errno == ENOBUFS) {
        NetworkChanged().Publish(true);
        continue;
      }
      auto err = sysError("recv");
      ::close(fd);
      return err;
    }
    if (from.nl_pid != 0) continue;  // only the kernel speaks on this group
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      auto ev = ParseAddressEvent({reinterpret_cast<const uint8_t*>(h), h->nlmsg_len});
      if (ev && !ownDevice(*ev)) NetworkChanged().Publish(true);
    }
  }
}

namespace {

int onPrepareForSleep(sd_bus_message* m, void*, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
  // true as the machine goes to sleep, false once it is back.
  if (!sleeping) Resumed().Publish(true);
  return 0;
}

errors::Error busError(const char* what, int r) {
  return errors::Error::New(std::string(what) + ": " + std::strerror(-r));
}

}  // namespace

errors::Error listenResume() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return busError("failed to open the system bus", r);
  // Only logind's own signal counts: the sender is the name's owner.
  r = sd_bus_add_match(bus, nullptr,
                       "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
                       "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'",
                       onPrepareForSleep, nullptr);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return busError("failed to watch for sleep", r);
  }
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) break;
  }
  sd_bus_flush_close_unref(bus);
  return busError("system bus lost", r);
}

}  // namespace eventbus::detail
