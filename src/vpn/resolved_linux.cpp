/*
 * Tells systemd-resolved over the system bus which DNS server and search domain a link uses, and
 * empties its cache. Both public functions open their own bus connection, ask the bus daemon
 * whether the service's name is held, and return false if it is not. Then they build a method
 * call, send it with call() and wait for the answer. Small owner structs release bus, messages and
 * errors on each return path.
 */
#include "vpn/resolved_linux.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>

namespace vpn::resolved {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// Owns the connection. Callers declare it before their messages, so the messages are released
// first and the bus is flushed and closed last.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// sd-bus reports failures as negative errno values, hence -r. A D-Bus error that is set wins, as
// it carries the service's own text.
errors::Error busError(const std::string& what, int r, const sd_bus_error* e = nullptr) {
  std::string text = what + ": ";
  if (e != nullptr && sd_bus_error_is_set(e)) {
    text += e->message ? e->message : e->name;
  } else {
    text += std::strerror(-r);
  }
  return errors::Error::New(text);
}

// Opens the system bus and checks that resolved holds its name; false when
// either is missing.
errors::Result<bool> open(Bus& b) {
  if (sd_bus_open_system(&b.bus) < 0) return false;
  BusError err;
  Message reply;
  int r = sd_bus_call_method(b.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &err.e, &reply.m, "s", kService);
  if (r < 0) return false;
  // sd-bus stores a "b" as an int; a bool here would be too small for what it writes.
  int has = 0;
  if (sd_bus_message_read(reply.m, "b", &has) < 0) return false;
  return has != 0;
}

errors::Error call(Bus& b, Message& m, const std::string& what) {
  BusError err;
  // A timeout of 0 selects sd-bus's default. The reply is not kept, since only success matters.
  int r = sd_bus_call(b.bus, m.m, 0, &err.e, nullptr);
  if (r < 0) return busError(what, r, &err.e);
  return {};
}

}  // namespace

errors::Result<bool> SetLinkDns(int ifindex, const std::vector<uint8_t>& server, int family,
                                const std::string& domain) {
  Bus b;
  auto running = open(b);
  if (!running.ok() || !*running) return false;

  {
    Message m;
    int r = sd_bus_message_new_method_call(b.bus, &m.m, kService, kPath, kManager, "SetLinkDNS");
    // Once r is negative the remaining steps are skipped, so one check after the chain covers them
    // all.
    if (r >= 0) r = sd_bus_message_append(m.m, "i", ifindex);
    // Builds an array with a single (family, address bytes) entry; the containers close in reverse
    // order of opening.
    if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "(iay)");
    if (r >= 0) r = sd_bus_message_open_container(m.m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m.m, "i", family);
    if (r >= 0) r = sd_bus_message_append_array(m.m, 'y', server.data(), server.size());
    if (r >= 0) r = sd_bus_message_close_container(m.m);
    if (r >= 0) r = sd_bus_message_close_container(m.m);
    if (r < 0) return busError("SetLinkDNS", r);
    if (auto err = call(b, m, "SetLinkDNS")) return err;
  }
  {
    // A search domain (not routing-only), as the adapter's search list.
    Message m;
    int r = sd_bus_message_new_method_call(b.bus, &m.m, kService, kPath, kManager, "SetLinkDomains");
    if (r >= 0) r = sd_bus_message_append(m.m, "i", ifindex);
    if (r >= 0) {
      // The number after the signature is the array's element count: 0 sends an empty list, which
      // clears the link's domains, and 1 sends the domain with false for routing-only.
      r = domain.empty() ? sd_bus_message_append(m.m, "a(sb)", 0)
                         : sd_bus_message_append(m.m, "a(sb)", 1, domain.c_str(), 0);
    }
    if (r < 0) return busError("SetLinkDomains", r);
    if (auto err = call(b, m, "SetLinkDomains")) return err;
  }
  {
    // Only names under the domain go to the adapter's server: as a default
    // route it would also be asked for every other name, which the local
    // DNS server forwards to the system's servers, among them this one.
    Message m;
    int r = sd_bus_message_new_method_call(b.bus, &m.m, kService, kPath, kManager, "SetLinkDefaultRoute");
    if (r >= 0) r = sd_bus_message_append(m.m, "ib", ifindex, 0);
    if (r >= 0) (void)call(b, m, "SetLinkDefaultRoute");  // older resolved lacks it
  }
  return true;
}

errors::Result<bool> FlushCaches() {
  Bus b;
  auto running = open(b);
  if (!running.ok() || !*running) return false;
  Message m;
  int r = sd_bus_message_new_method_call(b.bus, &m.m, kService, kPath, kManager, "FlushCaches");
  if (r < 0) return busError("FlushCaches", r);
  if (auto err = call(b, m, "FlushCaches")) return err;
  return true;
}

}  // namespace vpn::resolved
