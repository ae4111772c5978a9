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

#include "eventbus/detail/wake_filter.h"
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

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kBusDriver[] = "org.freedesktop.DBus";

int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
  // The match's sender names logind, but sd-bus lets any unique sender pass
  // a well-known name locally, and a signal sent to our own connection needs
  // no match at all: the filter checks the sender against the owner we track.
  const char* sender = sd_bus_message_get_sender(m);
  const char* destination = sd_bus_message_get_destination(m);
  // true as the machine goes to sleep, false once it is back.
  if (static_cast<WakeFilter*>(userdata)->Accept(sender ? sender : "", destination ? destination : "", sleeping))
    Resumed().Publish(true);
  return 0;
}

int onLogindOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // Only the bus itself announces owners; nobody else can send as it.
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender || std::strcmp(sender, kBusDriver) != 0) return 0;
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0 || std::strcmp(name, kLogind) != 0) return 0;
  static_cast<WakeFilter*>(userdata)->SetOwner(to ? to : "");
  return 0;
}

errors::Error busError(const char* what, int r) {
  return errors::Error::New(std::string(what) + ": " + std::strerror(-r));
}

}  // namespace

errors::Error listenResume(std::function<std::chrono::steady_clock::time_point()> now) {
  WakeFilter filter(std::move(now));
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return busError("failed to open the system bus", r);
  auto fail = [&](const char* what) {
    sd_bus_flush_close_unref(bus);
    return busError(what, r);
  };
  // Owner changes are watched before the owner is asked for, so none falls
  // between the two.
  r = sd_bus_add_match(bus, nullptr,
                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                       onLogindOwner, &filter);
  if (r < 0) return fail("failed to watch logind's name");
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner", nullptr, &reply, "s",
                         kLogind);
  if (r >= 0) {
    const char* owner = nullptr;
    if (sd_bus_message_read(reply, "s", &owner) >= 0 && owner) filter.SetOwner(owner);
    sd_bus_message_unref(reply);
  }  // else no owner yet: logind may start later
  r = sd_bus_add_match(bus, nullptr,
                       "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
                       "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'",
                       onPrepareForSleep, &filter);
  if (r < 0) return fail("failed to watch for sleep");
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
