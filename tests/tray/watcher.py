#!/usr/bin/python3
"""A stand-in StatusNotifierWatcher on the session bus, for the tray test.

It takes the watcher's name, waits for an item to register and then reads
what a desktop's tray host reads: the item's title, tooltip, icon sizes and
menu, written as one JSON line on standard output. On SIGUSR1 it clicks the
menu entry labelled "Exit application" (as a user would) and prints
"clicked". It ends by itself after two minutes.
"""
import json
import signal
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
INTROSPECTION = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
loop = GLib.MainLoop()
item = {}  # "service" and "sender" of the registered item, and the menu


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def get(service, path, iface, name):
    reply = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (iface, name)), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def describe():
    service = item["service"]
    path = "/StatusNotifierItem"
    tooltip = get(service, path, ITEM_IFACE, "ToolTip")
    pixmaps = get(service, path, ITEM_IFACE, "IconPixmap")
    menu_path = get(service, path, ITEM_IFACE, "Menu")
    layout = bus.call_sync(service, menu_path, MENU_IFACE, "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None,
                           Gio.DBusCallFlags.NONE, 5000, None).unpack()
    entries = []
    for child in layout[1][2]:
        cid, props, _ = child
        entries.append({"id": cid, "label": props.get("label", ""),
                        "type": props.get("type", "standard"),
                        "enabled": props.get("enabled", True)})
    item["menu"] = menu_path
    item["entries"] = entries
    say(json.dumps({
        "title": get(service, path, ITEM_IFACE, "Title"),
        "status": get(service, path, ITEM_IFACE, "Status"),
        "tooltip": tooltip[2],
        "icons": [[w, h, len(data)] for w, h, data in pixmaps],
        "item_is_menu": get(service, path, ITEM_IFACE, "ItemIsMenu"),
        "menu": entries,
    }))
    return False


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        item["service"] = params.unpack()[0]
        item["sender"] = sender
        invocation.return_value(None)
        GLib.idle_add(describe)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [item["service"]] if "service" in item else [])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def click_exit():
    for e in item.get("entries", []):
        if e["label"] == "Exit application":
            data = GLib.Variant("(isvu)", (e["id"], "clicked", GLib.Variant("s", ""), 0))
            bus.call_sync(item["service"], item["menu"], MENU_IFACE, "Event", data, None,
                          Gio.DBusCallFlags.NONE, 5000, None)
            say("clicked")
    return GLib.SOURCE_REMOVE


node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                               lambda *a: say("watching"), lambda *a: loop.quit())
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, click_exit)
GLib.timeout_add_seconds(120, loop.quit)
loop.run()
