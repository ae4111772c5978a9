// The tray on Linux desktops: a StatusNotifierItem on the session bus, its
// menu exported as com.canonical.dbusmenu. The item registers with the
// StatusNotifierWatcher, and again whenever a watcher (re)appears, so a
// panel that starts after us or restarts still shows the icon.
//
// Every bus call runs on the Run thread; Quit only writes to a pipe that the
// loop polls beside the bus.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "embedded/app_icon.h"
#include "logging/log.h"
#include "tray/detail/clicks.h"
#include "tray/tray.h"

namespace tray {
namespace {

// Exports two D-Bus objects, one for the icon and one for its menu, and answers the panel's
// questions about them until Quit. Run fills Impl with the tooltip and icons, adds both vtables
// with Impl as their user data, takes a bus name and registers it, then hands control to loop,
// which lets sd-bus call the handlers below. A click travels from menuEvent or menuEventGroup
// through dispatch to Clicks, whose own thread runs the action. Without a usable bus, Impl::bus is
// null and loop waits on the pipe alone.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
// Given out as the item's Menu property and used again in Run to export the menu; the two must
// agree, or the panel looks for the menu where nothing answers.
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
// Fixed because the menu never changes; a menu that could change would have to raise this number
// and emit LayoutUpdated.
constexpr uint32_t kMenuRevision = 1;

// One line of the menu. A separator's label is not read: itemProperties returns before it gets
// there.
struct MenuItem {
  int32_t id;
  bool separator;
  std::string_view label;
};
// The order is the order on screen, and also the lookup: itemProperties takes kItems[id - 1], so
// ids 1, 2 and 3 must stay at indexes 0, 1 and 2.
constexpr MenuItem kItems[] = {
    {kMenuOpenDashboard, false, kOpenDashboardTitle},
    {kMenuSeparator, true, ""},
    {kMenuQuit, false, kQuitTitle},
};

// A plain range test, right only while the MenuItemId values run from 0 to 3 without gaps. The
// handlers that take an id from the bus call it before the id may reach itemProperties.
bool knownItem(int32_t id) { return id >= kMenuRoot && id <= kMenuQuit; }

}  // namespace

// The state shared by Run, Quit and the bus handlers. Only wake and quit are touched by Quit's
// thread; the rest needs no lock. Handlers hold a raw pointer to it, so it must outlive the bus
// connection.
struct Tray::Impl {
  // Read end at 0, write end at 1; -1 marks an end that is not open, which the destructor and Quit
  // check.
  int wake[2] = {-1, -1};
  std::atomic<bool> quit{false};

  // Owned by the Run thread.
  sd_bus* bus = nullptr;
  int port = 0;
  std::string tooltip;
  std::string name;  // the well-known name the item is registered under
  std::vector<IconImage> icons;
  std::unique_ptr<detail::Clicks> clicks;
  // Set by the first noHost call and not reset, so registering again with later watchers cannot
  // fill the log.
  bool reportedNoHost = false;

  // Only the first reason is logged. Failures to connect, to export and to register all come here,
  // the last possibly after each watcher restart.
  void noHost(const std::string& why) {
    if (reportedNoHost) return;
    reportedNoHost = true;
    logging::Warn().Str("reason", why).Msg("no tray host, running without a tray icon");
  }
  void registerItem();
  void loop();
};

namespace {

// ---- message building --------------------------------------------------------------------

struct Property {
  // A bare pointer, fit for the string literals itemProperties puts here; a key built at run time
  // would need to own its text.
  const char* key;
  // Decides which field below counts: text for 's', flag for 'b'. The character also becomes the
  // variant's signature in appendVariant.
  char type;  // 's' or 'b'
  std::string text;
  bool flag = false;
};

// An item's properties. Defaults ("type" standard, "enabled" and "visible"
// true) may be left out by the protocol; some hosts mishandle that, so they
// are spelled out.
std::vector<Property> itemProperties(int32_t id) {
  // The root has no entry in kItems, so it must be handled before the index is taken. For the
  // other ids the caller has to have checked knownItem.
  if (id == kMenuRoot) return {{"children-display", 's', "submenu"}};
  const MenuItem& item = kItems[id - 1];
  if (item.separator) return {{"type", 's', "separator"}, {"visible", 'b', "", true}};
  return {{"type", 's', "standard"},
          {"label", 's', std::string(item.label)},
          {"enabled", 'b', "", true},
          {"visible", 'b', "", true}};
}

// Writes a variant holding one value. The flag goes through int because sd-bus reads a 'b'
// argument as an int. After a failed step the remaining ones are skipped and the negative code
// goes back to the caller.
int appendVariant(sd_bus_message* m, const Property& p) {
  const char sig[2] = {p.type, 0};
  int r = sd_bus_message_open_container(m, 'v', sig);
  if (r >= 0)
    r = p.type == 's' ? sd_bus_message_append(m, "s", p.text.c_str())
                      : sd_bus_message_append(m, "b", int(p.flag));
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// An empty filter means every property, as the menu protocol defines it. With {"label"}, the root
// and the separator yield an empty dictionary, since neither has that key.
bool wanted(const std::vector<std::string>& names, std::string_view key) {
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == key) return true;
  }
  return false;
}

// The item's properties as a{sv}, only those named when names is not empty.
int appendProperties(sd_bus_message* m, int32_t id, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const Property& p : itemProperties(id)) {
    // Once a step has failed, the remaining properties are passed over, so nothing more is written
    // into a broken message and the first error is the one returned.
    if (r < 0 || !wanted(names, p.key)) continue;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", p.key);
    if (r >= 0) r = appendVariant(m, p);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// One (ia{sv}av) node, with its children down to depth (-1: all).
int appendLayout(sd_bus_message* m, int32_t id, int32_t depth, const std::vector<std::string>& names) {
  // Containers must be closed in the reverse order of opening, and r carries the first failure
  // past every later step. The message is then incomplete, and sendReply discards it.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, id, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children, so the recursion goes one level deep. Depth 0 gives the root with
  // an empty child array, which the signature still requires. Depth 1 passes 0 to the items, and
  // -1 is passed on unchanged, so it never counts down to a limit.
  if (id == kMenuRoot && depth != 0) {
    for (const MenuItem& item : kItems) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, item.id, depth < 0 ? depth : depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The list and each string in it are allocated by sd-bus and belong to the caller, so each is
// copied and freed here. An empty list may come back as null, hence the test of s.
int readNames(sd_bus_message* m, std::vector<std::string>& out) {
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s && *s; ++s) {
    out.emplace_back(*s);
    free(*s);
  }
  free(strv);
  return r;
}

int readIds(sd_bus_message* m, std::vector<int32_t>& out) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  // The size is in bytes: 12 bytes give three ids. The data lies inside the message, so it is
  // copied out instead of kept as a pointer.
  out.resize(size / sizeof(int32_t));
  if (size) std::memcpy(out.data(), data, out.size() * sizeof(int32_t));
  return r;
}

int unknownItem(sd_bus_error* error, int32_t id) {
  // Sets the error and returns a negative code, so a handler can return this directly and sd-bus
  // sends the error to the caller.
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item %d", int(id));
}

// Sends the reply being built, or turns a building failure into an error reply.
int sendReply(sd_bus_message* reply, int r) {
  // A null bus means the one the message was created for. The reply is released below on both
  // paths, so callers must not touch it after this call.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// ---- org.kde.StatusNotifierItem ----------------------------------------------------------

int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
  auto* impl = static_cast<Tray::Impl*>(userdata);
  std::string_view p = property;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", "varnell");
  if (p == "Title") return sd_bus_message_append(reply, "s", "翎渡");
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", int32_t{0});
  // Tells the host that the item offers just a menu, so a primary click should open it instead of
  // calling Activate.
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  if (p == "ToolTip") {
    // (icon name, icon pixmaps, title, description): the whole text as the
    // title, so that every host shows both lines as given.
    return sd_bus_message_append(reply, "(sa(iiay)ss)", "", 0, impl->tooltip.c_str(), "");
  }
  // Must stay ahead of the test for names ending in "Pixmap" below, which would otherwise answer
  // this one with an empty list too.
  if (p == "IconPixmap") {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const IconImage& img : impl->icons) {
      // ARGB32 in network byte order.
      std::vector<uint8_t> bytes;
      bytes.reserve(img.argb.size() * 4);
      for (uint32_t px : img.argb) {
        // Shifts give the same order on any host: 0xFF102030 becomes FF 10 20 30.
        bytes.insert(bytes.end(), {uint8_t(px >> 24), uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)});
      }
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", int32_t(img.width), int32_t(img.height));
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  // The remaining icon names and pixmaps are empty: the icon comes as pixmaps.
  if (p.ends_with("Pixmap")) return sd_bus_message_append(reply, "a(iiay)", 0);
  // Answers the remaining string properties, such as IconName. A new property of another type in
  // kItemVtable needs its own branch above, because the reply must match the declared signature.
  return sd_bus_message_append(reply, "s", "");
}

// Activation and scrolling have nothing to do: the item is only a menu.
int itemIgnore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Each property is marked constant, so clients may cache what they read. The signals are declared
// for introspection; as nothing shown on the item changes while it runs, none of them is emitted.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", itemIgnore, 0),
    SD_BUS_METHOD("Activate", "ii", "", itemIgnore, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", itemIgnore, 0),
    SD_BUS_METHOD("Scroll", "is", "", itemIgnore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// ---- com.canonical.dbusmenu --------------------------------------------------------------

int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  std::string_view p = property;
  if (p == "Version") return sd_bus_message_append(reply, "u", uint32_t{3});
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  // The last line answers any name not tested above as an empty string array, so a property added
  // to kMenuVtable with another type needs a test before it.
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

int menuGetLayout(sd_bus_message* m, void*, sd_bus_error* error) {
  int32_t parent = 0, depth = 0;
  std::vector<std::string> names;
  // Arguments have to be read in the order of the declared "iias" signature. Reading comes before
  // the reply is created, so an early return has nothing to release.
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  if (!knownItem(parent)) return unknownItem(error, parent);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "u", kMenuRevision);
  if (r >= 0) r = appendLayout(reply, parent, depth, names);
  return sendReply(reply, r);
}

int menuGetGroupProperties(sd_bus_message* m, void*, sd_bus_error*) {
  std::vector<int32_t> ids;
  std::vector<std::string> names;
  int r = readIds(m, ids);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  // An empty id list asks for all items, the root included.
  if (ids.empty()) ids = {kMenuRoot, kMenuOpenDashboard, kMenuSeparator, kMenuQuit};
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int32_t id : ids) {
    // Unknown ids are left out without an error: a request for 1 and 9 returns the entry for 1
    // alone.
    if (!knownItem(id)) continue;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = appendProperties(reply, id, names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return sendReply(reply, r);
}

int menuGetProperty(sd_bus_message* m, void*, sd_bus_error* error) {
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  if (!knownItem(id)) return unknownItem(error, id);
  for (const Property& p : itemProperties(id)) {
    // Wrapping the key in a string_view compares the text, not the two pointers. A known item
    // without the property, such as the separator asked for "label", falls out of the loop to the
    // error below.
    if (std::string_view(p.key) != name) continue;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    return sendReply(reply, appendVariant(reply, p));
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", int(id),
                           name);
}

// Reads one (isvu) event's fields; the data variant is not used by either item.
int readEvent(sd_bus_message* m, int32_t& id, std::string& eventId) {
  const char* ev = nullptr;
  uint32_t timestamp = 0;
  int r = sd_bus_message_read(m, "is", &id, &ev);
  // The variant has to be stepped over for the read position to reach the timestamp. The timestamp
  // itself is read to check the event's form and then dropped.
  if (r >= 0) r = sd_bus_message_skip(m, "v");
  if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
  // Copied because ev points into the message; on failure eventId keeps its old value.
  if (r >= 0) eventId = ev;
  return r;
}

// Menu events act for the user, so they are taken only from connections of
// the user who runs the tray. The bus tells the sender's uid; sd-bus's own
// check would also admit privileged callers of any account.
int refuseOtherUsers(sd_bus_message* m, sd_bus_error* error) {
  const char* sender = sd_bus_message_get_sender(m);
  uint32_t uid = 0;
  bool known = false;
  if (sender) {
    sd_bus_message* reply = nullptr;
    // A blocking round trip on the Run thread, made for each event message. The reply exists only
    // if the call succeeds, so it is released only there.
    if (sd_bus_call_method(sd_bus_message_get_bus(m), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixUser", nullptr, &reply, "s", sender) >= 0) {
      known = sd_bus_message_read(reply, "u", &uid) >= 0;
      sd_bus_message_unref(reply);
    }
  }
  // A missing sender or a failed lookup leaves known false and is refused like a foreign uid. With
  // the tray under uid 1000, a call from root (uid 0) is refused as well. Zero tells the caller to
  // go on.
  if (known && uid == geteuid()) return 0;
  logging::Debug().Str("sender", sender ? sender : "").Msg("refused tray menu event of another user");
  return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "menu events are taken from the tray's own user only");
}

void dispatch(Tray::Impl* impl, int32_t id, const std::string& eventId) {
  // Other event kinds, such as "hovered", are accepted and have no effect. Clicked itself drops
  // the root and the separator, and it only queues, so the bus loop is not held up by an action.
  if (eventId == "clicked") impl->clicks->Clicked(id);
}

int menuEvent(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  if (int r = refuseOtherUsers(m, error)) return r;
  int32_t id = 0;
  std::string ev;
  int r = readEvent(m, id, ev);
  if (r < 0) return r;
  if (!knownItem(id)) return unknownItem(error, id);
  // The answer leaves before the action runs: 退出 may end the process.
  r = sd_bus_reply_method_return(m, "");
  // Replying only queues the message; the flush pushes it out before the click is handed to the
  // other thread. A failed reply does not stop the click from being dispatched.
  if (r >= 0) r = sd_bus_flush(sd_bus_message_get_bus(m));
  dispatch(static_cast<Tray::Impl*>(userdata), id, ev);
  return r;
}

int menuEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  if (int r = refuseOtherUsers(m, error)) return r;
  std::vector<int32_t> unknown;
  std::vector<std::pair<int32_t, std::string>> events;
  size_t count = 0;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  // Entering returns 0 at the end of the array, which ends the loop with r at 0; a negative r is a
  // malformed message. Such a group returns before any dispatch, so none of its clicks acts, not
  // even the well-formed ones.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int32_t id = 0;
    std::string ev;
    r = readEvent(m, id, ev);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) break;
    ++count;
    if (knownItem(id)) {
      // Collected instead of dispatched at once, so that the whole message is checked and the
      // answer sent first.
      events.emplace_back(id, std::move(ev));
    } else {
      unknown.push_back(id);
    }
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  // Only a group made up entirely of unknown ids is an error. Ids 1 and 9 give count 2 and one
  // unknown: the reply lists 9 and the click on 1 acts. An empty group has count 0 and gets an
  // empty list.
  if (count && unknown.size() == count) return unknownItem(error, unknown.front());
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  // As for one event: the answer leaves before the actions run.
  r = sendReply(reply, r);
  if (r >= 0) r = sd_bus_flush(sd_bus_message_get_bus(m));
  for (const auto& [id, ev] : events) dispatch(static_cast<Tray::Impl*>(userdata), id, ev);
  return r;
}

// The menu never changes, so nothing needs an update before it shows.
int menuAboutToShow(sd_bus_message* m, void*, sd_bus_error* error) {
  int32_t id = 0;
  int r = sd_bus_message_read(m, "i", &id);
  if (r < 0) return r;
  if (!knownItem(id)) return unknownItem(error, id);
  // The 0 is a false boolean: no new layout has to be fetched.
  return sd_bus_reply_method_return(m, "b", 0);
}

int menuAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  std::vector<int32_t> ids, unknown;
  int r = readIds(m, ids);
  if (r < 0) return r;
  for (int32_t id : ids) {
    if (!knownItem(id)) unknown.push_back(id);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  // Two arrays in the order of the "aiai" signature: first the items needing an update, always
  // none, then the ids that were not found.
  r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  return sendReply(reply, r);
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menuGetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menuGetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", menuGetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", menuEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menuEventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", menuAboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menuAboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// ---- registration ------------------------------------------------------------------------

int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* impl = static_cast<Tray::Impl*>(userdata);
  // Success needs no action. An error, for instance when no watcher owns the name, is reported
  // once, and the item stays exported so that onWatcherOwner can register it later. The error's
  // name stands in when it has no message.
  if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
    impl->noHost(e->message ? e->message : e->name);
  }
  return 0;
}

int onWatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
  // The new owner is empty when the watcher leaves the bus; only an arrival calls for registering
  // again. A malformed signal is dropped above, since a signal has no reply to carry an error.
  if (to && *to) static_cast<Tray::Impl*>(userdata)->registerItem();
  return 0;
}

// Takes the negative errno that sd-bus returns, so the sign is turned before strerror.
std::string busError(const char* what, int r) { return std::string(what) + ": " + std::strerror(-r); }

}  // namespace

// Called by Run once the objects and the name are in place, and by onWatcherOwner for each watcher
// that appears. Only the name is sent; the watcher finds the object at the customary kItemPath.
void Tray::Impl::registerItem() {
  // Asynchronous: a watcher may read our properties before it answers.
  int r = sd_bus_call_method_async(bus, nullptr, kWatcherName, kWatcherPath, kWatcherInterface,
                                   "RegisterStatusNotifierItem", onRegistered, this, "s", name.c_str());
  // Covers only a call that could not be sent; a refusal by the watcher arrives in onRegistered.
  if (r < 0) noHost(busError("failed to register the tray item", r));
}

void Tray::Impl::loop() {
  for (;;) {
    if (bus) {
      // Handles at most one step per call, so a positive result goes round again. Polling too
      // early could sleep on messages sd-bus has already read from the socket, which poll would
      // not report.
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        logging::Warn().Str("reason", std::strerror(-r)).Msg("tray host lost");
        // Returns null, which turns the following rounds into a plain wait for Quit.
        bus = sd_bus_flush_close_unref(bus);
      } else if (r > 0) {
        continue;
      }
    }
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (bus) {
      // Descriptor events and timeout are asked for anew each round, because both depend on what
      // sd-bus has queued. Events include writing while output is pending.
      fds[1] = {sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0};
      uint64_t until = 0;
      // The deadline is an absolute time in microseconds on the monotonic clock, with UINT64_MAX
      // for none, while poll wants a relative time in milliseconds.
      if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUs = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
        // Rounded up: 1500 µs left gives (1500 + 999) / 1000 = 2 ms. Rounding down would wake
        // before the deadline and spin with a timeout of 0 until it passed.
        timeout = until <= nowUs ? 0 : int((until - nowUs + 999) / 1000);
      }
    }
    int n = poll(fds, bus ? 2 : 1, timeout);
    // An interrupted poll leaves revents at the zeros set above, so the loop simply goes round
    // again.
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents) return;  // Quit
  }
}

Tray::Tray() : impl_(std::make_unique<Impl>()) {
  // Made in the constructor so that Quit can write before Run starts. Non-blocking keeps that
  // write from stalling the caller, and close-on-exec keeps the descriptors out of programs the
  // process launches.
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

Tray::~Tray() {
  // Run sets bus to null after closing it, so a connection is not closed twice.
  if (impl_->bus) sd_bus_flush_close_unref(impl_->bus);
  for (int fd : impl_->wake) {
    if (fd >= 0) close(fd);
  }
}

void Tray::Quit() {
  // The exchange lets exactly one of several concurrent callers go on to the write. The loop never
  // reads the byte, so the pipe stays readable and a Quit that comes before the first poll is
  // still seen.
  if (impl_->quit.exchange(true)) return;
  if (impl_->wake[1] >= 0) (void)!write(impl_->wake[1], "q", 1);
}

void Tray::Run(int port, Actions actions) {
  Impl& s = *impl_;
  // A Quit that came earlier ends Run here, before the click thread or a bus connection exists.
  // One that comes after this test is caught by the pipe.
  if (s.quit) return;
  s.port = port;
  s.tooltip = TooltipText(port);
  s.icons = DecodeIco(embedded::AppIconIco());
  // Must exist before the bus is processed, since dispatch uses it without a null test.
  s.clicks = std::make_unique<detail::Clicks>(port, std::move(actions));

  int r = sd_bus_open_user(&s.bus);
  if (r < 0) {
    s.bus = nullptr;
    s.noHost(busError("failed to connect to the session bus", r));
  }
  if (s.bus) {
    // The process id keeps the names of several instances apart: pid 4321 gives
    // "org.kde.StatusNotifierItem-4321-1". The string lives in Impl because registerItem sends it
    // again for later watchers.
    s.name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // Both objects get Impl as user data, which the handlers cast back. They are added before the
    // name is requested, so whoever sees the name also finds the objects.
    r = sd_bus_add_object_vtable(s.bus, nullptr, kItemPath, kItemInterface, kItemVtable, &s);
    if (r >= 0) r = sd_bus_add_object_vtable(s.bus, nullptr, kMenuPath, kMenuInterface, kMenuVtable, &s);
    // Watched before the first registration, so that a watcher starting in
    // between still gets the item.
    if (r >= 0) {
      std::string match = std::string(
                              "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                              "member='NameOwnerChanged',arg0='") +
                          kWatcherName + "'";
      r = sd_bus_add_match(s.bus, nullptr, match.c_str(), onWatcherOwner, &s);
    }
    // With no flags the request fails if the name is already taken, and that failure goes through
    // the same cleanup as a failed export.
    if (r >= 0) r = sd_bus_request_name(s.bus, s.name.c_str(), 0);
    if (r < 0) {
      s.noHost(busError("failed to export the tray item", r));
      // Drops a half-exported item completely; loop then runs without a bus, and Run still holds
      // its thread until Quit.
      s.bus = sd_bus_flush_close_unref(s.bus);
    } else {
      s.registerItem();
    }
  }
  s.loop();
  // Closing the connection drops our name, which takes the item off the panel.
  if (s.bus) s.bus = sd_bus_flush_close_unref(s.bus);
}

}  // namespace tray
