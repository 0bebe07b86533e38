#!/usr/bin/python3
"""A StatusNotifier watcher and host for the end-to-end test, on the private session bus.

It takes the watcher's name, waits for the program's tray item to register, reads the item's
title, status and menu (com.canonical.dbusmenu), writes them to the report file, asks for a
secondary activation (the middle click that opens the flyout), and then clicks "Quit".

    fake_watcher.py <report.json> [quit after, ms; 4000 by default]

With "commands" in place of the time it activates nothing by itself: once the menu is read it
prints "menu", then takes one command a line on standard input, answering "done <command>" or
"failed <command>: <reason>":
    activate        the secondary activation (the flyout opens, or hides when shown)
    click <label>   clicks the menu item of that label
    quit            clicks "Quit" and ends
"""
import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

report_path = sys.argv[1]
commands = len(sys.argv) > 2 and sys.argv[2] == "commands"
quit_after_ms = int(sys.argv[2]) if len(sys.argv) > 2 and not commands else 4000
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []
state = {}


def shown_label(label):
    # dbusmenu labels mark an access key with "_"; "__" is one underscore.
    out, i = "", 0
    while i < len(label):
        if label[i] == "_":
            if i + 1 < len(label) and label[i + 1] == "_":
                out += "_"
                i += 1
        else:
            out += label[i]
        i += 1
    return out


def call(bus_name, path, interface, method, args, reply_type=None):
    return bus.call_sync(bus_name, path, interface, method, args,
                         GLib.VariantType(reply_type) if reply_type else None, Gio.DBusCallFlags.NONE, 5000, None)


def finish(message=None):
    if state.get("finished"):
        return False
    state["finished"] = True
    if message:
        state["error"] = message
    with open(report_path, "w") as f:
        json.dump(state, f)
    loop.quit()
    return False


def item_id(label):
    """The item's id in the menu as it is now: a rebuilt menu numbers its items anew, and an
    id from an earlier layout would click nothing."""
    layout = call(state["bus"], state["menu"], "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
    for found, item_props, _ in layout[2]:
        if shown_label(item_props.get("label", "")) == label:
            return found
    return None


def quit_item_id():
    found = item_id("Quit")
    return state["quit_id"] if found is None else found


def click(label):
    found = item_id(label)
    if found is None:
        raise GLib.Error("no item " + label)
    call(state["bus"], state["menu"], "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (found, "clicked", GLib.Variant("s", ""), 0)))


def on_command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        finish()
        return False
    command = line.strip()
    try:
        if command == "activate":
            call(state["bus"], state["path"], "org.kde.StatusNotifierItem", "SecondaryActivate",
                 GLib.Variant("(ii)", (0, 0)))
        elif command.startswith("click "):
            click(command[len("click "):])
        elif command == "quit":
            print("done quit", flush=True)
            click_quit()
            return False
        else:
            raise GLib.Error("unknown command")
    except GLib.Error as error:
        print("failed %s: %s" % (command, error.message), flush=True)
        return True
    print("done " + command, flush=True)
    return True


def click_quit():
    try:
        call(state["bus"], state["menu"], "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (quit_item_id(), "clicked", GLib.Variant("s", ""), 0)))
    except GLib.Error as error:
        return finish("quit: " + error.message)
    GLib.timeout_add(1000, finish)
    return False


def inspect():
    bus_name, path = state["bus"], state["path"]
    try:
        props = call(bus_name, path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})").unpack()[0]
        state["title"] = props.get("Title", "")
        state["status"] = props.get("Status", "")
        state["menu"] = props.get("Menu", "/")
        layout = call(bus_name, state["menu"], "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
    except GLib.Error as error:
        return finish("inspect: " + error.message)
    labels = []
    for child in layout[2]:
        item_id, item_props, _ = child
        if not item_props.get("visible", True) or item_props.get("type") == "separator":
            continue
        label = shown_label(item_props.get("label", ""))
        labels.append(label)
        if label == "Quit":
            state["quit_id"] = item_id
    state["labels"] = labels
    with open(report_path + ".menu", "w") as f:
        f.write("seen\n")
    if "quit_id" not in state:
        return finish("no Quit item")
    if commands:
        print("menu", flush=True)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, on_command)
        return False
    try:
        call(bus_name, path, "org.kde.StatusNotifierItem", "SecondaryActivate", GLib.Variant("(ii)", (0, 0)))
    except GLib.Error as error:
        state["secondary_error"] = error.message
    GLib.timeout_add(quit_after_ms, click_quit)
    return False


def from_our_profile(sender):
    """Whether the sender runs in this watcher's HOME, the test's profile: a program left over
    from another case may still be on the bus and register its item here too."""
    try:
        pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)), "(u)").unpack()[0]
        with open("/proc/%d/environ" % pid, "rb") as f:
            return ("HOME=" + os.environ["HOME"]).encode() in f.read().split(b"\0")
    except (GLib.Error, OSError):
        return False


def on_method(connection, sender, object_path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem" and not from_our_profile(sender):
        invocation.return_value(None)
    elif method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service.startswith("/"):
            state["bus"], state["path"] = sender, service
        else:
            state["bus"], state["path"] = service, "/StatusNotifierItem"
        items.append(state["bus"] + state["path"])
        invocation.return_value(None)
        connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
        GLib.timeout_add(1000, inspect)
    else:
        invocation.return_value(None)


def on_property(connection, sender, object_path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_method, on_property, None)


def on_acquired(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    print("lost", flush=True)
    finish("name lost")


Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_acquired, on_lost)
GLib.timeout_add_seconds(300 if commands else 120, lambda: finish("timeout"))
loop.run()
