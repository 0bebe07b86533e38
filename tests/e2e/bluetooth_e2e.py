#!/usr/bin/python3
"""End-to-end test of the program's Bluetooth list, run under `xvfb-run -a dbus-run-session`.

The program runs as in desktop_e2e.py (whose helpers this reuses), with its system bus moved
to a private dbus-daemon that this test starts, where python3-dbusmock's bluez5 template
stands for bluetoothd. Nothing reaches the machine's own Bluetooth service.

    bluetooth_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone [case ...]
"""
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as e2e  # noqa: E402

APP_UUID = "a51c7e00-2b8d-4e19-8f36-5d0c9a7b1e42"
PHONE_ADDRESS = "AA:BB:CC:00:00:01"


class PrivateSystemBus:
    """A dbus-daemon of the system type on a socket in a folder of its own."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="mirevo-e2e-bus-")
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                    "<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>' % os.path.join(self.root, "bus"))
        self.daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.mock = None

    def start_bluez(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.bus = dbus.bus.BusConnection(self.address)
        if not e2e.wait_for(lambda: self.bus.name_has_owner("org.bluez"), 20):
            raise AssertionError("the bluez5 mock did not come up")
        return dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.bluez.Mock")

    def close(self):
        for process in (self.mock, self.daemon):
            if process and process.poll() is None:
                process.terminate()
                process.wait(10)
        self.daemon.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


TIMING_ADDON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "bluetoothd_timing.py")


def tray_labels(item):
    """The top-level labels of the tray item's menu ("bus/path" as the watcher lists it)."""
    bus_name, path = item.split("/", 1)
    session = dbus.SessionBus()
    menu = session.get_object(bus_name, "/" + path).Get("org.kde.StatusNotifierItem", "Menu",
                                                         dbus_interface="org.freedesktop.DBus.Properties")
    layout = session.get_object(bus_name, menu).GetLayout(0, -1, dbus.Array([], signature="s"),
                                                          dbus_interface="com.canonical.dbusmenu")[1]
    labels = []
    for child in layout[2]:
        props = child[1]
        if props.get("visible", True) and props.get("type") != "separator":
            labels.append(str(props.get("label", "")))
    return labels


class BluetoothListTest(e2e.WebDriverCase):
    def setUp(self):
        if not shutil.which("dbus-daemon"):
            self.skipTest("dbus-daemon is not installed")
        self.system_bus = PrivateSystemBus()
        # The profile hands this to the program as its system bus.
        os.environ["MIREVO_E2E_SYSTEM_BUS"] = self.system_bus.address
        bluez = self.system_bus.start_bluez()
        bluez.AddAdapter("hci0", "e2e-host")
        path = bluez.AddDevice("hci0", PHONE_ADDRESS, "Pixel")
        bluez.PairDevice("hci0", PHONE_ADDRESS, dbus.Int32(5898764))
        device = dbus.Interface(self.system_bus.bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock")
        device.UpdateProperties("org.bluez.Device1", {"UUIDs": dbus.Array([APP_UUID], signature="s")})
        bluez.ConnectDevice("hci0", PHONE_ADDRESS)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        os.environ.pop("MIREVO_E2E_SYSTEM_BUS", None)
        self.system_bus.close()

    def test_the_view_lists_the_paired_phone_and_its_phone_row_finds_it(self):
        os.makedirs(self.profile.app_data, mode=0o700)
        phone_id, token = secrets.token_hex(16), secrets.token_hex(32)
        made = self.profile.run_phone("register", self.profile.app_data, self.profile.seal_key, phone_id, token, "Pixel")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.start_session("--hidden")

        view = e2e.wait_for(lambda: (lambda v: v if v["bt_visible"] and v["bt_phones"] else None)(
            self.ok("get_view", {})), 15)
        self.assertIsNotNone(view, self.ok("get_view", {}))
        self.assertEqual(view["bt_phones"], [{
            "id": "AABBCC000001", "name": "Pixel", "ambiguous": False, "can_unpair": True,
            "le": "AABBCC000001", "classic": None, "connected": True, "input": False,
        }])
        row = [p for p in view["phones"] if p["id"] == phone_id]
        self.assertEqual(len(row), 1, view["phones"])
        self.assertEqual(row[0]["bt_here"], True)

        # The phone is told the adapter's address in its host status.
        shown = self.profile.run_phone("status", self.profile.app_data, self.profile.seal_key,
                                       str(self.profile.tcp), phone_id, token)
        self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
        self.assertEqual(json.loads(shown.stdout.split(" ", 1)[1]).get("bt"), "000102030405")

        # Unpairing it from the window removes the pairing and empties the list.
        self.assertIsNone(self.ok("bt_unpair", {"id": "AABBCC000001"}))
        self.assertEqual(self.ok("get_view", {})["bt_phones"], [])

    def test_unpairing_a_connected_phone_is_reported_and_the_tray_follows(self):
        # bluetoothd's timing, which the template alone does not have (tests/support).
        mock = dbus.Interface(self.system_bus.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.Mock")
        mock.AddTemplate(TIMING_ADDON, dbus.Dictionary({}, signature="sv"))
        device = dbus.Interface(self.system_bus.bus.get_object("org.bluez", "/org/bluez/hci0/dev_AA_BB_CC_00_00_01"),
                                "org.freedesktop.DBus.Mock")
        # Its keyboard and mouse are up: the tray shows a Bluetooth link.
        device.AddProperties("org.bluez.Input1", {"ReconnectMode": "any"})
        os.makedirs(self.profile.app_data, mode=0o700)
        phone_id, token = secrets.token_hex(16), secrets.token_hex(32)
        made = self.profile.run_phone("register", self.profile.app_data, self.profile.seal_key, phone_id, token, "Pixel")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.start_session("--hidden")
        # The tray item registers once a watcher comes; this one never clicks "Quit" within
        # the case (its middle click opens the flyout, after the session's first window).
        report = os.path.join(self.profile.root, "watcher.json")
        watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(e2e.HERE, "fake_watcher.py"), report, "600000"],
                                   env=self.profile.env, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(watcher.stdout.readline().strip(), "ready")
            watcher_object = dbus.SessionBus().get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
            items = lambda: watcher_object.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                                               dbus_interface="org.freedesktop.DBus.Properties")
            self.assertTrue(e2e.wait_for(lambda: len(items()) > 0, 20), self.driver_output())
            item = str(items()[-1])
            name = [p["name"] for p in self.ok("get_view", {})["phones"] if p["id"] == phone_id][0]
            linked, saved = name + " · Bluetooth link detected", name + " · Saved"
            self.assertTrue(e2e.wait_for(lambda: linked in tray_labels(item), 15), tray_labels(item))

            # bluetoothd answers RemoveDevice of a connected device once the link is down (2 s).
            began = time.monotonic()
            self.assertIsNone(self.ok("bt_unpair", {"id": "AABBCC000001"}))
            e2e.FIGURES["bt_unpair_connected_s"] = round(time.monotonic() - began, 2)
            self.assertEqual(self.ok("get_view", {})["bt_phones"], [])
            # The tray follows the unpair itself, not a later pass that finds nothing changed.
            self.assertTrue(e2e.wait_for(lambda: saved in tray_labels(item), 10), tray_labels(item))
            self.assertNotIn(linked, tray_labels(item))

            # bluetoothd stops: no adapter, and the list says so.
            self.system_bus.mock.terminate()
            self.system_bus.mock.wait(10)
            view = e2e.wait_for(lambda: (lambda v: v if not v["bt_visible"] else None)(self.ok("get_view", {})), 15)
            self.assertIsNotNone(view, self.ok("get_view", {}))
            self.assertEqual(view["bt_phones"], [])
            self.assertEqual([p["bt_here"] for p in view["phones"] if p["id"] == phone_id], [None])
            self.assertIn(saved, tray_labels(item))
        finally:
            watcher.terminate()
            watcher.wait(10)
            watcher.stdout.close()


if __name__ == "__main__":
    e2e.main()
