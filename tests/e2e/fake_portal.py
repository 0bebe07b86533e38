#!/usr/bin/python3
"""A settings portal for the end-to-end test, on the private session bus: answers Read and
ReadOne of org.freedesktop.portal.Settings for the "org.freedesktop.appearance" namespace, and
changes a value (emitting SettingChanged) when the test calls org.mirevo.test.Portal.Set.

    fake_portal.py <color-scheme> <r> <g> <b>     (prints "ready" once it owns its name)
"""
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.mirevo.test.Portal">
    <method name="Set"><arg type="s" direction="in"/><arg type="v" direction="in"/></method>
  </interface>
</node>
"""
NAMESPACE = "org.freedesktop.appearance"
PATH = "/org/freedesktop/portal/desktop"

values = {
    "color-scheme": GLib.Variant("u", int(sys.argv[1])),
    "accent-color": GLib.Variant("(ddd)", (float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))),
}


def on_method(connection, sender, path, interface, method, params, invocation):
    if interface == "org.mirevo.test.Portal" and method == "Set":
        key, value = params.unpack()[0], params.get_child_value(1).get_variant()
        values[key] = value
        invocation.return_value(None)
        connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                               GLib.Variant("(ssv)", (NAMESPACE, key, value)))
        return
    space, key = params.unpack()
    if space != NAMESPACE or key not in values:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
        return
    value = values[key]
    # Read wraps the value once more, as old portals do.
    invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value) if method == "Read" else value,)))


def on_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 2)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in info.interfaces:
        connection.register_object(PATH, interface, on_method, on_property, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: sys.exit(1))
GLib.MainLoop().run()
