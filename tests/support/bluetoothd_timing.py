"""bluetoothd's timing for python3-dbusmock's bluez5 template.

Loaded into a running bluez5 mock through its AddTemplate method (org.freedesktop.DBus.Mock
on "/"), it makes two methods of every adapter and device, present and later, behave as
bluetoothd does, where the template answers at once:

- Adapter1.RemoveDevice of a connected device answers only once the link is down.
  bluetoothd gives the device's profiles 2 s to let go, then drops the link (Connected turns
  false), answers, and removes the object (InterfacesRemoved). A device that is not
  connected goes at once, as in the template.
- Device1.Connect answers when BlueZ knows the outcome: by default the phone does not
  answer the page and the call fails after a while with org.bluez.Error.Failed, the link
  still down; after SetConnectFailures(n, ms) the next n Connects fail that way after ms
  and the one after them brings the link up (Connected turns true) and answers.
  (The template's own Connect answers at once and never makes Connected read true.)

SetBluetoothdTiming(link_drop_ms, remove_answer_ms) changes RemoveDevice: the link drops
after link_drop_ms; the answer comes remove_answer_ms after that (0: with the drop), or
never when it is negative, though the object goes all the same.

A method that a test replaced with AddMethod keeps the test's code.
"""
import dbus
import dbus.exceptions
import dbus.service
from gi.repository import GLib

from dbusmock import mockobject
import dbusmock.templates.bluez5 as bluez5

ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
MOCK_IFACE = 'org.bluez.Mock'

# Shared by every load into this process, so that a second load changes nothing.
TIMING = getattr(dbus.service, '_mirevo_bluetoothd_timing', None)
if TIMING is None:
    TIMING = {
        'link_drop_ms': 2000,
        'remove_answer_ms': 0,
        'connect_failures': -1,  # below zero: every Connect fails
        'failure_ms': 1000,
        'connect_ms': 200,
    }
    dbus.service._mirevo_bluetoothd_timing = TIMING  # pylint: disable=protected-access


def _connected(device):
    return bool(device.props.get(DEVICE_IFACE, {}).get('Connected', False))


def _set_connected(device, value):
    device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(value, variant_level=1)
    device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        DEVICE_IFACE, {'Connected': dbus.Boolean(value, variant_level=1)}, []])


def _later(ms, work):
    def run():
        work()
        return False
    GLib.timeout_add(ms, run)


def _methods():
    @dbus.service.method(ADAPTER_IFACE, in_signature='o', out_signature='', async_callbacks=('ok', 'err'))
    def remove_device(adapter, path, ok, err):
        device = mockobject.objects.get(str(path))
        if device is None:
            err(dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist'))
            return
        if not _connected(device):
            bluez5.RemoveDevice(adapter, path)
            ok()
            return

        def link_down():
            _set_connected(device, False)
            answer = TIMING['remove_answer_ms']
            if answer == 0:
                ok()
            elif answer > 0:
                _later(answer, ok)
            bluez5.RemoveDevice(adapter, path)
        _later(TIMING['link_drop_ms'], link_down)

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
    def connect(device, ok, err):
        if TIMING['connect_failures'] != 0:
            if TIMING['connect_failures'] > 0:
                TIMING['connect_failures'] -= 1
            _later(TIMING['failure_ms'],
                   lambda: err(dbus.exceptions.DBusException('Page Timeout', name='org.bluez.Error.Failed')))
            return

        def up():
            if not _connected(device):
                _set_connected(device, True)
            ok()
        _later(TIMING['connect_ms'], up)

    return {(ADAPTER_IFACE, 'RemoveDevice'): (bluez5.RemoveDevice, remove_device),
            (DEVICE_IFACE, 'Connect'): (bluez5.Connect, connect)}


def _install():
    # dbusmock finds a call's method with dbus.service._method_lookup; the template's own
    # methods are answered by these instead, which may answer later.
    if getattr(dbus.service, '_mirevo_bluetoothd_lookup', False):
        return
    overrides = _methods()
    previous = dbus.service._method_lookup  # pylint: disable=protected-access

    def lookup(obj, name, interface):
        override = overrides.get((interface, name))
        if override is not None:
            current = getattr(obj, 'methods', {}).get(interface, {}).get(name)
            if current is not None and current[2] is override[0]:
                return (override[1], override[1])
        return previous(obj, name, interface)
    dbus.service._method_lookup = lookup  # pylint: disable=protected-access
    dbus.service._mirevo_bluetoothd_lookup = True  # pylint: disable=protected-access


@dbus.service.method(MOCK_IFACE, in_signature='ii', out_signature='')
def SetBluetoothdTiming(_self, link_drop_ms, remove_answer_ms):  # pylint: disable=invalid-name
    TIMING['link_drop_ms'] = int(link_drop_ms)
    TIMING['remove_answer_ms'] = int(remove_answer_ms)


@dbus.service.method(MOCK_IFACE, in_signature='ii', out_signature='')
def SetConnectFailures(_self, count, failure_ms):  # pylint: disable=invalid-name
    TIMING['connect_failures'] = int(count)
    TIMING['failure_ms'] = int(failure_ms)


def load(_mock, _parameters):
    _install()
