// Desktop notifications over the session bus (org.freedesktop.Notifications).
// A click arrives as the "default" action; a thread of the notification's own
// waits for it, or for the notification to close, on a private connection.
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <thread>

#include "browsers/browsers.h"
#include "notifications/notifications.h"

namespace notifications {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

struct Pending {
  uint32_t id = 0;
  std::string server;  // unique name of the service that showed it
  std::string url;
  bool done = false;
};

bool fromServer(sd_bus_message* m, const Pending& p) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender && p.server == sender;
}

int onAction(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  uint32_t id = 0;
  const char* key = nullptr;
  if (sd_bus_message_read(m, "us", &id, &key) < 0 || !fromServer(m, *p)) return 0;
  if (id == p->id && key && std::strcmp(key, "default") == 0) browsers::OpenURL(p->url);
  return 0;
}

int onClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  uint32_t id = 0, reason = 0;
  if (sd_bus_message_read(m, "uu", &id, &reason) < 0 || !fromServer(m, *p)) return 0;
  if (id == p->id) p->done = true;
  return 0;
}

errors::Error busError(const std::string& what, int r, const sd_bus_error* e) {
  std::string detail = e && e->message ? e->message : std::strerror(-r);
  return errors::Error::New(what + ": " + detail);
}

}  // namespace

errors::Error Notify(const Notification& n) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  if (r < 0) return busError("failed to connect to the session bus", r, nullptr);
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);

  auto pending = std::make_unique<Pending>();
  pending->url = n.ActivationURL;
  bool clickable = !n.ActivationURL.empty();
  // Subscribed before the call, so that no click can come before the match.
  if (clickable) {
    r = sd_bus_match_signal(bus.get(), nullptr, nullptr, kPath, kInterface, "ActionInvoked", onAction,
                            pending.get());
    if (r >= 0) {
      r = sd_bus_match_signal(bus.get(), nullptr, nullptr, kPath, kInterface, "NotificationClosed", onClosed,
                              pending.get());
    }
    if (r < 0) return busError("failed to subscribe to notification signals", r, nullptr);
  }

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Expiry -1: the server's default, its short display time.
  // The "default" action is the click on the notification itself; servers
  // show no button for it.
  if (clickable) {
    r = sd_bus_call_method(bus.get(), kService, kPath, kInterface, "Notify", &error, &reply, "susssasa{sv}i",
                           kAppId, uint32_t{0}, "", n.Title.c_str(), n.Message.c_str(), 2, "default", "", 0,
                           int32_t{-1});
  } else {
    r = sd_bus_call_method(bus.get(), kService, kPath, kInterface, "Notify", &error, &reply, "susssasa{sv}i",
                           kAppId, uint32_t{0}, "", n.Title.c_str(), n.Message.c_str(), 0, 0, int32_t{-1});
  }
  if (r < 0) {
    auto err = busError("failed to show notification", r, &error);
    sd_bus_error_free(&error);
    return err;
  }
  uint32_t id = 0;
  r = sd_bus_message_read(reply, "u", &id);
  const char* server = sd_bus_message_get_sender(reply);
  pending->server = server ? server : "";
  sd_bus_message_unref(reply);
  if (r < 0) return busError("failed to read notification id", r, nullptr);
  if (!clickable) return {};

  pending->id = id;
  std::thread([bus = std::move(bus), pending = std::move(pending)]() mutable {
    while (!pending->done) {
      int pr = sd_bus_process(bus.get(), nullptr);
      if (pr < 0) break;  // the bus went away
      if (pr > 0) continue;
      if (sd_bus_wait(bus.get(), UINT64_MAX) < 0) break;
    }
  }).detach();
  return {};
}

}  // namespace notifications
