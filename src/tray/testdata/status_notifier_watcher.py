"""A StatusNotifierWatcher for tests, on the session bus named by
DBUS_SESSION_BUS_ADDRESS, that also plays the panel showing the items.

It prints one JSON line per event on standard output:
  {"event": "ready"}
  {"event": "registered", "service": ..., "sender": ..., "props": {...}, "layout": [...]}
      after an item registers: all its properties read back (IconPixmap as
      [width, height, hex of the ARGB bytes]) and its menu's GetLayout(0, -1, [])
  {"event": "clicked", "id": N, "error": null | "..."}
      after the menu answered an Event(N, "clicked") asked for on standard input
  {"event": "unregistered", "service": ...}
      when a registered item's bus name goes away
  {"event": "group", "unknown": [ids...] | null, "error": null | "..."}
      after the menu answered an EventGroup of "clicked" events asked for on standard input
Standard input takes lines "click N" and "group N M ..."; its end stops the watcher.
"""
import json
import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def plain(v):
    """dbus-python values as JSON values."""
    if isinstance(v, (dbus.Array, list)):
        if getattr(v, "signature", None) == "y":
            return bytes(v).hex()
        return [plain(x) for x in v]
    if isinstance(v, dbus.Struct):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return str(v)
    return v


def emit(obj):
    print(json.dumps(obj, ensure_ascii=False), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = {}  # bus name -> (service as registered, object path)
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                "org.freedesktop.DBus", "/org/freedesktop/DBus")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # The argument is a bus name (the item lives at /StatusNotifierItem) or an object path on the sender.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items[str(name)] = (str(service), path)
        # Read back once the call has been answered, as a panel does.
        GLib.idle_add(self.show, str(service), str(name), path, str(sender))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items.values()], signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}

    def show(self, service, name, path, sender):
        obj = self.bus.get_object(name, path)
        props = obj.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        self.menu = self.bus.get_object(name, props["Menu"])
        revision, layout = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        # The other ways hosts read a menu before they show it.
        labels = self.menu.GetGroupProperties(dbus.Array([1, 3], signature="i"), dbus.Array(["label"], signature="s"),
                                              dbus_interface=MENU)
        label = self.menu.GetProperty(dbus.Int32(1), "label", dbus_interface=MENU)
        update = self.menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU)
        emit({"event": "registered", "service": service, "sender": sender,
              "owner": str(self.bus.get_name_owner(name)), "props": plain(props), "revision": int(revision),
              "layout": plain(layout), "groupLabels": plain(labels), "label1": plain(label),
              "aboutToShow": plain(update)})
        return False

    def owner_changed(self, name, old, new):
        if str(name) in self.items and not new:
            service, _ = self.items.pop(str(name))
            self.StatusNotifierItemUnregistered(service)
            emit({"event": "unregistered", "service": service})

    def click(self, item_id):
        error = None
        try:
            self.menu.Event(dbus.Int32(item_id), "clicked", dbus.String("", variant_level=1),
                            dbus.UInt32(int(time.time())), dbus_interface=MENU)
        except dbus.DBusException as e:
            error = e.get_dbus_name()
        emit({"event": "clicked", "id": item_id, "error": error})

    def click_group(self, ids):
        events = dbus.Array([dbus.Struct((dbus.Int32(i), "clicked", dbus.String("", variant_level=1),
                                          dbus.UInt32(int(time.time()))), signature="isvu") for i in ids],
                            signature="(isvu)")
        try:
            result = {"unknown": plain(self.menu.EventGroup(events, dbus_interface=MENU)), "error": None}
        except dbus.DBusException as e:
            result = {"unknown": None, "error": e.get_dbus_name()}
        emit(dict(event="group", **result))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (held for the run)
    loop = GLib.MainLoop()

    pending = [b""]

    def on_input(fd, condition):
        # Unbuffered: a buffered reader could hold a second line the watch never hears of.
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending[0] += chunk
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            words = line.split()
            if len(words) == 2 and words[0] == b"click":
                watcher.click(int(words[1]))
            elif words and words[0] == b"group":
                watcher.click_group([int(w) for w in words[1:]])
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    emit({"event": "ready"})
    loop.run()


if __name__ == "__main__":
    main()
