// BlueZ over GDBus on the system bus, and the kernel's HID devices from sysfs.
//
// One connection of our own (never GLib's shared singleton, so a test's bus that comes and
// goes is always the current one), made and watched on a private thread that runs its own
// GLib main context: the connection's creation, the signal subscriptions and the started
// Connect calls live there. Synchronous calls come from the callers' threads with their
// bound as the call's time limit; the connection itself is made within the same bound.
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/bluetooth_devices.hpp"
#include "platform/linux/hid_uevents.hpp"
#include "platform/named_thread.hpp"

namespace mirevo::platform {
namespace {

// Reads BlueZ's devices and adapters, starts connects, removes devices and tells watchers when a
// new read may show something else. Bus calls first go through acquire, which returns a reference
// to the open connection or has the worker thread make one and waits for it; small GVariant
// helpers then turn the answers into plain structs. Bus signals, a lost or new connection and HID
// uevents all end in notify_watchers, which passes a bare hint without data, so a watcher has to
// read again. mutex_ guards the connection, the watchers and the set of running asynchronous
// calls, and that set keeps the worker's loop alive during destruction until the last callback has
// run.
constexpr const char* bluez_name = "org.bluez";
constexpr const char* device_interface = "org.bluez.Device1";
constexpr const char* adapter_interface = "org.bluez.Adapter1";
constexpr const char* input_interface = "org.bluez.Input1";

using Clock = std::chrono::steady_clock;

// Every call: a stopped bluetoothd is not started by bus activation.
constexpr GDBusCallFlags call_flags = G_DBUS_CALL_FLAGS_NO_AUTO_START;

// Takes ownership of the error and frees it, so the caller must not use it afterwards. A null
// error gives an empty BluetoothError, which lets callbacks pass on whatever the finish call left
// without testing it first.
BluetoothError error_of(GError* error) {
    BluetoothError out;
    if (error == nullptr) return out;
    if (g_dbus_error_is_remote_error(error)) {
        gchar* name = g_dbus_error_get_remote_error(error);
        if (name != nullptr) out.name = name;
        g_free(name);
        // The name has to be read before this step, which cuts it out of the message:
        // "GDBus.Error:org.bluez.Error.Failed: text" becomes "text".
        g_dbus_error_strip_remote_error(error);
    }
    // Nobody owns org.bluez (asked without activation), or there is no bus to ask.
    out.not_running = out.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                      out.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
    // Copied before the error is freed, since the message belongs to it.
    out.message = error->message != nullptr ? error->message : "";
    g_error_free(error);
    return out;
}

// When every address of the system bus is a Unix socket path that does not exist, the bus is
// not there, and the error that an attempt would end in (GLib's words for it); none when an
// attempt is needed to know. An attempt runs on a GLib worker thread of its own, so a
// computer without a system bus would start one at every scan.
std::optional<BluetoothError> absent_system_bus() {
    // A failed lookup here is no proof that the bus is absent, so it leads to a real attempt,
    // which reports the failure itself.
    gchar* addresses = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (addresses == nullptr) return std::nullopt;
    bool any = false;
    bool all_absent = true;
    gchar** entries = g_strsplit(addresses, ";", -1);
    // The address is a list separated by semicolons, and one entry that might work settles the
    // matter. With "unix:path=/a;tcp:host=b" and no /a, the first entry counts as absent, the
    // second has no path and ends the loop with all_absent false, so an attempt is made.
    for (gchar** entry = entries; *entry != nullptr && all_absent; ++entry) {
        const std::string_view text = *entry;
        if (text.empty()) continue;
        any = true;
        // Stays empty for other transports and for Unix addresses without a path key, such as
        // abstract sockets; those cannot be tested with stat and count as possibly present.
        std::optional<std::string> path;
        if (text.starts_with("unix:")) {
            // Skips the five characters of "unix:"; what remains is a comma-separated list of
            // key=value pairs, of which the path may be any one.
            gchar** keys = g_strsplit(*entry + 5, ",", -1);
            for (gchar** key = keys; *key != nullptr; ++key) {
                if (!g_str_has_prefix(*key, "path=")) continue;
                // Addresses escape bytes as %XX.
                if (gchar* unescaped = g_uri_unescape_string(*key + 5, nullptr); unescaped != nullptr) {
                    path = unescaped;
                    g_free(unescaped);
                }
            }
            g_strfreev(keys);
        }
        struct stat info {};
        // Only ENOENT proves absence. A path that stat cannot reach for another reason, such as
        // missing permission, still calls for an attempt. The test for a path comes first because
        // it guards the dereference.
        all_absent = path && ::stat(path->c_str(), &info) != 0 && errno == ENOENT;
    }
    g_strfreev(entries);
    g_free(addresses);
    // An address list with nothing but empty entries leaves all_absent true without having tested
    // anything, which is why any is checked too.
    if (!any || !all_absent) return std::nullopt;
    return BluetoothError{"", "Could not connect: No such file or directory", true};
}

// The time left for a GLib timeout, at least 1. A passed deadline would give a negative number,
// and GDBus takes -1 as its own default timeout, so a late call would wait far longer instead of
// ending at once. With 0.4 ms left the cast gives 0 and the result is 1.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 1 ? 1 : static_cast<int>(left);
}

// A missing property and one of another type both read as an empty string, so the caller needs no
// test of its own. The type check must come first, as g_variant_get_string accepts string types
// alone.
std::string string_of(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return {};
    return g_variant_get_string(value, nullptr);
}

// Object paths have their own D-Bus type, "o", which string_of would turn into an empty string
// even though both are read with the same getter.
std::string object_path_of(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) return {};
    return g_variant_get_string(value, nullptr);
}

// A missing or mistyped value reads as false, so a device without a Paired property counts as not
// paired.
bool bool_of(GVariant* value) {
    return value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

std::vector<std::string> strings_of(GVariant* value) {
    std::vector<std::string> out;
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) return out;
    gsize count = 0;
    // g_variant_get_strv allocates the array but lends the strings, so each is copied into the
    // vector and the array alone is freed.
    const gchar** items = g_variant_get_strv(value, &count);
    for (gsize i = 0; i < count; ++i) out.emplace_back(items[i]);
    g_free(items);
    return out;
}

// One interface's a{sv}, each value looked up by name; the values stay owned by `props`.
class Properties {
public:
    // Borrows the dictionary without taking a reference; it must outlive this object.
    explicit Properties(GVariant* props) : props_(props) {}
    ~Properties() {
        for (GVariant* value : taken_) g_variant_unref(value);
    }
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;
    // The lookup returns a new reference, which is kept here and released by the destructor. The
    // pointer is therefore valid for as long as this object, and null when the key is missing.
    // Looking up a key twice adds a second reference, which is released as well.
    GVariant* operator[](const char* key) {
        GVariant* value = g_variant_lookup_value(props_, key, nullptr);
        if (value != nullptr) taken_.push_back(value);
        return value;
    }

private:
    // Not owned, unlike the values in taken_. Copying is deleted because two objects would release
    // the same values twice.
    GVariant* props_;
    std::vector<GVariant*> taken_;
};

// Expects the one-element tuple of GetManagedObjects, whose type the caller has had checked
// through the reply type. The reply stays the caller's; everything in the result is copied out of
// it.
BluezObjects read_objects(GVariant* reply) {
    BluezObjects objects;
    GVariant* all = g_variant_get_child_value(reply, 0);
    GVariantIter paths;
    g_variant_iter_init(&paths, all);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    // In the format, & lends the path from the reply's data while @ hands over a new reference to
    // the interfaces. That reference is released at the end of each round, and the path is copied
    // into the entry before the reply can go.
    while (g_variant_iter_next(&paths, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        // The lookup gives null when the object lacks the interface or its value is not an a{sv},
        // so objects such as services and characteristics pass through without adding an entry.
        GVariant* device = g_variant_lookup_value(interfaces, device_interface, G_VARIANT_TYPE_VARDICT);
        GVariant* adapter = g_variant_lookup_value(interfaces, adapter_interface, G_VARIANT_TYPE_VARDICT);
        GVariant* input = g_variant_lookup_value(interfaces, input_interface, G_VARIANT_TYPE_VARDICT);
        if (device != nullptr) {
            Properties props(device);
            BluezDevice entry;
            entry.path = path;
            entry.adapter = object_path_of(props["Adapter"]);
            entry.address = string_of(props["Address"]);
            entry.address_type = string_of(props["AddressType"]);
            entry.name = string_of(props["Name"]);
            entry.alias = string_of(props["Alias"]);
            entry.uuids = strings_of(props["UUIDs"]);
            entry.paired = bool_of(props["Paired"]);
            entry.connected = bool_of(props["Connected"]);
            // Input1 sits on the same object as Device1, and its mere presence is recorded; none
            // of its properties are read.
            entry.has_input = input != nullptr;
            objects.devices.push_back(std::move(entry));
        }
        if (adapter != nullptr) {
            Properties props(adapter);
            objects.adapters.push_back(
                BluezAdapter{.path = path, .address = string_of(props["Address"]), .powered = bool_of(props["Powered"])});
        }
        // Runs after the Properties objects above have left their scopes, as those borrow device
        // and adapter.
        for (GVariant* value : {device, adapter, input}) {
            if (value != nullptr) g_variant_unref(value);
        }
        g_variant_unref(interfaces);
    }
    g_variant_unref(all);
    return objects;
}

// Whether an InterfacesAdded or InterfacesRemoved names one of `wanted`.
bool names_interface(const gchar* signal, GVariant* parameters, std::initializer_list<const char*> wanted) {
    const auto is_wanted = [&](std::string_view name) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const char* each) { return name == each; });
    };
    // The two signals carry the names differently: InterfacesAdded has a dictionary keyed by
    // interface, InterfacesRemoved a plain list of names. The type check before the child access
    // keeps a malformed signal from being read; it counts as naming nothing.
    if (g_strcmp0(signal, "InterfacesAdded") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
        GVariant* interfaces = g_variant_get_child_value(parameters, 1);
        bool found = false;
        for (const char* name : wanted) {
            GVariant* value = g_variant_lookup_value(interfaces, name, nullptr);
            found = found || value != nullptr;
            if (value != nullptr) g_variant_unref(value);
        }
        g_variant_unref(interfaces);
        return found;
    }
    if (g_strcmp0(signal, "InterfacesRemoved") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
        GVariant* names = g_variant_get_child_value(parameters, 1);
        bool found = false;
        // A removal of just "org.bluez.Input1" gives false when only the adapter interface is
        // wanted and true when the input interface is among the wanted.
        for (const std::string& name : strings_of(names)) found = found || is_wanted(name);
        g_variant_unref(names);
        return found;
    }
    return false;
}

// Whether a device's PropertiesChanged touches what a read holds of it. Its signal strength
// and the like change many times a second while anything discovers, and a read shows none.
bool changes_read_device_property(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return false;
    // Must match the device properties that read_objects looks up. One that is read there but
    // absent here would change without a hint to the device watcher.
    constexpr std::string_view read[] = {"Address", "AddressType", "Name", "Alias", "UUIDs", "Paired", "Connected", "Adapter"};
    const auto is_read = [&](std::string_view name) {
        return std::find(std::begin(read), std::end(read), name) != std::end(read);
    };
    bool found = false;
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    GVariantIter entries;
    g_variant_iter_init(&entries, changed);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    // The loop goes on after a match because each round hands over a reference to the value that
    // has to be released. A signal with only RSSI in it ends with found still false, and one with
    // RSSI and Connected gives true.
    while (g_variant_iter_next(&entries, "{&sv}", &name, &value)) {
        found = found || is_read(name);
        g_variant_unref(value);
    }
    g_variant_unref(changed);
    // A service may announce a change by name alone, without the new value; such properties arrive
    // in this third part of the signal and count just the same.
    GVariant* invalidated = g_variant_get_child_value(parameters, 2);
    for (const std::string& each : strings_of(invalidated)) found = found || is_read(each);
    g_variant_unref(invalidated);
    return found;
}

class BluezDevices;

// The caller's handle on a started Connect. Destroying it cancels the call, which still ends
// through its callback on the worker. The flag is shared with that callback, so either side may go
// first.
class BluezConnect final : public PendingConnect {
public:
    // Takes over one reference to the cancellable, which the destructor releases; the caller must
    // hand in a reference of its own.
    BluezConnect(GCancellable* cancellable, std::shared_ptr<std::atomic<bool>> ended)
        : cancellable_(cancellable), ended_(std::move(ended)) {}
    ~BluezConnect() override {
        // Cancelling may happen on any thread, and after the call has ended it has nothing left to
        // stop.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    bool ended() const override { return ended_->load(); }

private:
    GCancellable* cancellable_;
    const std::shared_ptr<std::atomic<bool>> ended_;
};

class BluezDevices final : public BluetoothDevices {
public:
    // The context and the loop have to exist before the thread that uses them. The thread starts
    // in the body, when the other members are already initialised, and makes no connection by
    // itself; that waits for the first acquire.
    explicit BluezDevices(BluezOptions options) : options_(std::move(options)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        worker_ = std::thread([this] {
            prepare_named_thread("mv-bluez");
            // GDBus delivers asynchronous answers and signals to the context that is the thread's
            // default at the moment of the call or subscription. Without this push they would go
            // to the global default context, which this code does not run.
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            // What the quit left: the last callbacks of cancelled calls.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_context_pop_thread_default(context_);
        });
    }

    ~BluezDevices() override {
        // First: its thread calls into this object.
        std::unique_ptr<HidUeventWatch> hid_watch;
        {
            std::lock_guard lock(mutex_);
            // Moved out under the lock but destroyed outside it: its callback takes mutex_ in
            // notify_watchers, so ending its thread while holding the lock could wait forever.
            hid_watch = std::move(hid_watch_);
        }
        hid_watch.reset();
        {
            std::lock_guard lock(mutex_);
            // Set under the same lock as the cancelling, so from here on acquire refuses to start
            // new attempts and an attempt that still succeeds is discarded in connected.
            stopping_ = true;
            for (GCancellable* cancellable : in_flight_) g_cancellable_cancel(cancellable);
        }
        // The connection is dropped on the worker, where its signals are delivered, so no handler
        // can be running at that moment. The quit takes effect here if nothing is in flight;
        // otherwise the last call to finished brings it about.
        invoke([this] {
            drop_connection();
            quit_when_idle();
        });
        // The loop and context may be released only after the join, as the thread uses both until
        // its very end.
        worker_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::expected<BluezObjects, BluetoothError> managed_objects(std::chrono::milliseconds bound) override {
        // The deadline is fixed once, before the connection is needed. With a bound of 1000 ms and
        // 300 ms spent on connecting, the call itself gets about 700 ms.
        const auto deadline = Clock::now() + bound;
        auto reply = call(deadline, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                          "(a{oa{sa{sv}}})");
        if (!reply) return std::unexpected(reply.error());
        BluezObjects objects = read_objects(*reply);
        g_variant_unref(*reply);
        return objects;
    }

    std::expected<bool, BluetoothError> device_connected(std::string_view device_path,
                                                         std::chrono::milliseconds bound) override {
        // GDBus requires a well-formed object path, so a bad one is turned away before it reaches
        // the bus. The copy provides the terminating null that a string_view does not promise.
        if (!g_variant_is_object_path(std::string(device_path).c_str())) {
            return std::unexpected(BluetoothError{"", "not an object path"});
        }
        const auto deadline = Clock::now() + bound;
        auto reply = call(deadline, std::string(device_path), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", device_interface, "Connected"), "(v)");
        if (!reply) return std::unexpected(reply.error());
        // Get wraps the property in a variant. The unpacked value is a reference of its own and is
        // released apart from the reply.
        GVariant* value = nullptr;
        g_variant_get(*reply, "(v)", &value);
        const bool connected = bool_of(value);
        g_variant_unref(value);
        g_variant_unref(*reply);
        return connected;
    }

    std::unique_ptr<PendingConnect> connect_device(std::string_view device_path) override {
        GCancellable* cancellable = g_cancellable_new();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Two references now exist: the handle owns this one, and the first belongs to the running
        // call and is released in finished, or below when no call is started.
        auto pending = std::make_unique<BluezConnect>(G_CANCELLABLE(g_object_ref(cancellable)), ended);
        const std::string path(device_path);
        auto connection = acquire(Clock::now() + bluez_adapter_bound);
        if (!connection || !g_variant_is_object_path(path.c_str())) {
            // The caller still gets a handle, one that has already ended, so a failure to start
            // looks like a Connect that is over.
            ended->store(true);
            g_object_unref(cancellable);
            return pending;
        }
        {
            std::lock_guard lock(mutex_);
            // Registered before the work is handed to the worker, so that a destruction in between
            // finds it, cancels it and keeps the loop running until its callback has been.
            in_flight_.insert(cancellable);
        }
        invoke([this, connection = *connection, cancellable, path, ended] {
            struct Call {
                BluezDevices* self;
                GCancellable* cancellable;
                std::shared_ptr<std::atomic<bool>> ended;
            };
            g_dbus_connection_call(
                connection, bluez_name, path.c_str(), device_interface, "Connect", nullptr, nullptr, call_flags,
                G_MAXINT, cancellable,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* call = static_cast<Call*>(data);
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    // How it ended does not matter: the wake watches Connected itself.
                    if (reply != nullptr) g_variant_unref(reply);
                    if (error != nullptr) g_error_free(error);
                    call->ended->store(true);
                    // Comes after the flag is set, since it may tell the loop to quit; it also
                    // releases the call's reference to the cancellable.
                    call->self->finished(call->cancellable);
                    delete call;
                },
                new Call{this, cancellable, ended});
            g_object_unref(connection);
        });
        return pending;
    }

    std::vector<std::expected<void, BluetoothError>> remove_devices(const std::vector<DeviceRemoval>& devices,
                                                                    std::chrono::milliseconds bound) override {
        // The entries start out as successes, so each index has to be written on some path below.
        // For three removals of which the middle one has a bad path, valid becomes 0 and 2,
        // results[1] gets its error here and the other two are filled later.
        std::vector<std::expected<void, BluetoothError>> results(devices.size());
        std::vector<std::size_t> valid;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (g_variant_is_object_path(devices[i].adapter.c_str()) &&
                g_variant_is_object_path(devices[i].device.c_str())) {
                valid.push_back(i);
            } else {
                results[i] = std::unexpected(BluetoothError{"", "not an object path"});
            }
        }
        if (valid.empty()) return results;
        const auto deadline = Clock::now() + bound;
        auto connection = acquire(deadline);
        if (!connection) {
            // One failed connection is the answer for all removals that would have used it.
            for (std::size_t i : valid) results[i] = std::unexpected(connection.error());
            return results;
        }
        remove_and_watch(*connection, devices, valid, deadline, results);
        g_object_unref(*connection);
        return results;
    }

    void watch_adapters(std::function<void()> changed) override {
        // Read before the move below, after which the function no longer tells whether it was set.
        const bool watching = static_cast<bool>(changed);
        {
            std::lock_guard lock(mutex_);
            // Held by shared_ptr so that notify_watchers can copy it under the lock and call it
            // outside. A notification already under way keeps the former function alive until it
            // returns. An empty function is stored as well and is skipped when notifying.
            watcher_ = std::make_shared<std::function<void()>>(std::move(changed));
        }
        // Subscribes now, so that the first change after this call is seen. Dropping the
        // watcher needs no connection.
        if (watching) (void)acquire(Clock::now() + bluez_adapter_bound);
    }

    void watch_devices(std::function<void()> changed) override {
        const bool watching = static_cast<bool>(changed);
        std::unique_ptr<HidUeventWatch> ended;
        {
            std::lock_guard lock(mutex_);
            device_watcher_ = std::make_shared<std::function<void()>>(std::move(changed));
            if (!watching) ended = std::move(hid_watch_);
        }
        ended.reset();  // outside the lock, which its callback takes
        if (watching) {
            // Started ahead of the connection and independent of it, so HID hints work even when
            // there is no system bus.
            watch_hid_devices();
            (void)acquire(Clock::now() + bluez_adapter_bound);
        }
    }

    std::vector<std::string> bluetooth_hid_uniqs() override {
        std::vector<std::string> uniqs;
        std::error_code error;
        // With the error code overload a missing or unreadable root gives an empty range instead
        // of an exception, and the result is an empty list.
        for (const auto& entry : std::filesystem::directory_iterator(options_.hid_devices_root, error)) {
            std::ifstream uevent(entry.path() / "uevent");
            std::string line;
            std::optional<std::string> uniq;
            bool bluetooth = false;
            while (std::getline(uevent, line)) {
                // HID_ID is "<bus>:<vendor>:<product>" in hex; bus 0005 is Bluetooth.
                if (line.starts_with("HID_ID=")) bluetooth = line.substr(7, 5) == "0005:";
                if (line.starts_with("HID_UNIQ=")) uniq = line.substr(9);
            }
            // Decided after the whole file has been read, because the two lines may come in either
            // order. The value is passed on exactly as the kernel writes it, and duplicates are
            // kept.
            if (bluetooth && uniq && !uniq->empty()) uniqs.push_back(std::move(*uniq));
        }
        return uniqs;
    }

private:
    // Runs the work on the worker. From another thread it is queued until the loop gets to it, so
    // it cannot run too early even if the thread is just starting; on the worker itself GLib runs
    // it at once, inside this call. The heap copy is deleted by the destroy callback after the
    // run.
    template <class Work>
    void invoke(Work work) {
        auto* heap = new Work(std::move(work));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Work*>(data))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<Work*>(data); });
    }

    bool on_worker() const { return std::this_thread::get_id() == worker_.get_id(); }

    // A reference to the open connection, made within the deadline when there is none.
    std::expected<GDBusConnection*, BluetoothError> acquire(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) {
            // The caller owns the returned reference and must release it. It keeps the connection
            // object alive even if the worker drops its own reference during the caller's call.
            return G_DBUS_CONNECTION(g_object_ref(connection_));
        }
        // The worker makes the connection; it never waits for itself.
        if (on_worker() || stopping_) return std::unexpected(BluetoothError{"", "no connection to the system bus"});
        if (!connecting_) {
            // No bus to connect to: said at once, and the next call looks again.
            if (auto absent = absent_system_bus()) return std::unexpected(std::move(*absent));
            connecting_ = true;
            // Queued with mutex_ held, which works because the worker has been ruled out above:
            // start_connection takes the same lock and can get it once the wait below lets go.
            invoke([this] { start_connection(); });
        }
        // Taken under the lock, so the end of the attempt cannot slip by before the wait begins.
        // If attempts_ is 3, the waiters sleep until it is 4. Callers who arrive while connecting_
        // is set share the running attempt instead of starting a second one.
        const std::uint64_t attempt = attempts_;
        changed_.wait_until(lock, deadline, [&] { return attempts_ != attempt; });
        if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) {
            return G_DBUS_CONNECTION(g_object_ref(connection_));
        }
        // The caller's time is up, but the attempt goes on, and a later call can join it or find
        // its connection.
        if (attempts_ == attempt) return std::unexpected(BluetoothError{"", "the system bus did not answer in time"});
        return std::unexpected(last_error_);
    }

    std::expected<GVariant*, BluetoothError> call(Clock::time_point deadline, const std::string& path,
                                                  const char* interface, const char* method, GVariant* parameters,
                                                  const char* reply_type) {
        // A value fresh from g_variant_new is floating. Sinking it gives this method a definite
        // reference, so each way out can release it, including the one that never reaches the bus.
        if (parameters != nullptr) g_variant_ref_sink(parameters);
        auto connection = acquire(deadline);
        if (!connection) {
            if (parameters != nullptr) g_variant_unref(parameters);
            return std::unexpected(connection.error());
        }
        GError* error = nullptr;
        // Blocks the calling thread alone and does not need the worker's loop. An answer of
        // another type than reply_type comes back as an error, so callers may unpack a successful
        // reply without checking it. They own that reply.
        GVariant* reply = g_dbus_connection_call_sync(*connection, bluez_name, path.c_str(), interface, method,
                                                      parameters, G_VARIANT_TYPE(reply_type), call_flags,
                                                      remaining_ms(deadline), nullptr, &error);
        if (parameters != nullptr) g_variant_unref(parameters);
        g_object_unref(*connection);
        if (reply == nullptr) return std::unexpected(error_of(error));
        return reply;
    }

    // On the calling thread, with a main context of its own for the calls' answers and the
    // signal: the RemoveDevice calls are sent once InterfacesRemoved is watched, so a removal
    // that comes before its answer (or without one) is seen. Fills results[i] for each i of
    // `which`.
    static void remove_and_watch(GDBusConnection* connection, const std::vector<DeviceRemoval>& devices,
                                 const std::vector<std::size_t>& which, Clock::time_point deadline,
                                 std::vector<std::expected<void, BluetoothError>>& results) {
        struct Removal {
            const std::string* device = nullptr;
            bool answered = false;
            bool gone = false;
            std::optional<BluetoothError> error = std::nullopt;
            // Either sign ends the wait for this device: the signal that it is gone, or the answer
            // to the call.
            bool done() const { return gone || answered; }
        };
        struct Wait {
            std::vector<Removal> removals;
            bool unsubscribed = false;
            bool timed_out = false;
        } wait;
        // Sized once, before the calls are given pointers to its elements; growing the vector
        // later would leave those pointers dangling.
        wait.removals.resize(which.size());
        for (std::size_t k = 0; k < which.size(); ++k) wait.removals[k].device = &devices[which[k]].device;
        GMainContext* context = g_main_context_new();
        // Makes the answers and the signal arrive in this private context, where just the loops of
        // this method dispatch them. The state on the stack therefore needs no lock.
        g_main_context_push_thread_default(context);
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, bluez_name, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", "/", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* state = static_cast<Wait*>(data);
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) return;
                const gchar* path = nullptr;
                GVariant* names = nullptr;
                g_variant_get(parameters, "(&o@as)", &path, &names);
                bool device_gone = false;
                for (const std::string& name : strings_of(names)) device_gone = device_gone || name == device_interface;
                g_variant_unref(names);
                if (!device_gone) return;
                // Goes through all removals without stopping at the first match, so a device
                // listed twice is marked gone in both places.
                for (Removal& removal : state->removals) {
                    if (*removal.device == path) removal.gone = true;
                }
            },
            &wait, [](gpointer data) { static_cast<Wait*>(data)->unsubscribed = true; });
        GCancellable* cancellable = g_cancellable_new();
        for (std::size_t k = 0; k < which.size(); ++k) {
            const DeviceRemoval& target = devices[which[k]];
            g_dbus_connection_call(
                connection, bluez_name, target.adapter.c_str(), adapter_interface, "RemoveDevice",
                g_variant_new("(o)", target.device.c_str()), G_VARIANT_TYPE("()"), call_flags, remaining_ms(deadline),
                cancellable,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* state = static_cast<Removal*>(data);
                    GError* failure = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
                    if (reply != nullptr) g_variant_unref(reply);
                    // error_of also frees the failure. A cancelled or timed-out call arrives here
                    // too and counts as answered.
                    if (reply == nullptr) state->error = error_of(failure);
                    state->answered = true;
                },
                &wait.removals[k]);
        }
        // Wakes the blocking iteration below at the deadline, even when neither an answer nor a
        // signal has come.
        GSource* limit = g_timeout_source_new(static_cast<guint>(remaining_ms(deadline)));
        g_source_set_callback(
            limit,
            [](gpointer data) -> gboolean {
                static_cast<Wait*>(data)->timed_out = true;
                return G_SOURCE_REMOVE;
            },
            &wait, nullptr);
        g_source_attach(limit, context);
        const auto all = [&](auto test) { return std::all_of(wait.removals.begin(), wait.removals.end(), test); };
        while (!wait.timed_out && !all([](const Removal& r) { return r.done(); })) {
            g_main_context_iteration(context, TRUE);
        }

        for (std::size_t k = 0; k < which.size(); ++k) {
            const Removal& removal = wait.removals[k];
            // The signal outranks the answer: a device seen to disappear counts as removed even if
            // its call returned an error or has not returned at all.
            if (removal.gone || (removal.answered && !removal.error)) {
                results[which[k]] = {};
            } else if (removal.answered) {
                results[which[k]] = std::unexpected(*removal.error);
            } else {
                results[which[k]] = std::unexpected(BluetoothError{"", "Timeout was reached"});
            }
        }
        // Nothing of this wait may run once it returns: the answers' callbacks and the
        // subscription's end are waited for.
        g_cancellable_cancel(cancellable);
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        g_source_destroy(limit);
        g_source_unref(limit);
        // The callbacks hold pointers to wait, which lives on this stack. Returning earlier would
        // let them write into memory that is no longer there, so even a timed-out removal stays
        // until its cancelled call has reported.
        while (!wait.unsubscribed || !all([](const Removal& r) { return r.answered; })) {
            g_main_context_iteration(context, TRUE);
        }
        g_object_unref(cancellable);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // On the worker.
    void start_connection() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (address == nullptr) {
            // Reported as an ended attempt, so that threads waiting in acquire wake up with this
            // error instead of running into their deadline.
            connected(nullptr, error_of(error));
            return;
        }
        GCancellable* cancellable = g_cancellable_new();
        {
            std::lock_guard lock(mutex_);
            in_flight_.insert(cancellable);
        }
        // A bus that accepts the socket but never authenticates must not hold the attempt open.
        GSource* limit = g_timeout_source_new(static_cast<guint>(bluez_scan_bound.count()));
        g_source_set_callback(
            limit,
            [](gpointer data) -> gboolean {
                g_cancellable_cancel(G_CANCELLABLE(data));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(cancellable), g_object_unref);
        g_source_attach(limit, context_);
        struct Attempt {
            BluezDevices* self;
            GCancellable* cancellable;
            GSource* limit;
        };
        g_dbus_connection_new_for_address(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* attempt = static_cast<Attempt*>(data);
                // The timer is removed first, as the attempt is over and must no longer be
                // cancelled by it. If the timer caused this end, destroying it again does no harm.
                g_source_destroy(attempt->limit);
                g_source_unref(attempt->limit);
                GError* failure = nullptr;
                GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &failure);
                // Comes before finished: until the cancellable leaves in_flight_, the loop cannot
                // be told to quit, so the result is stored and the waiters are woken first.
                attempt->self->connected(made, error_of(failure));
                attempt->self->finished(attempt->cancellable);
                delete attempt;
            },
            new Attempt{this, cancellable, limit});
        g_free(address);
    }

    // On the worker: the end of a connection attempt.
    void connected(GDBusConnection* made, BluetoothError error) {
        bool made_one = false;
        {
            std::lock_guard lock(mutex_);
            connecting_ = false;
            // The count rises for failures as well, since it is what acquire waits on; connection_
            // and last_error_ are set under the same lock, so a waiter sees them together.
            ++attempts_;
            // During destruction the worker may already have run drop_connection, and nothing
            // would release a connection stored after that.
            if (made != nullptr && stopping_) {
                g_object_unref(made);
                made = nullptr;
            }
            if (made != nullptr) {
                // With this switched on, GLib would end the whole process when the bus closes the
                // connection.
                g_dbus_connection_set_exit_on_close(made, FALSE);
                connection_ = made;
                subscribe(made);
                made_one = true;
            } else {
                last_error_ = error.message.empty() ? BluetoothError{"", "no connection to the system bus"} : error;
            }
        }
        changed_.notify_all();
        // A new connection may meet a different Bluetooth service than the last one.
        if (made_one) notify_watchers(true, true);
    }

    // On the worker, with the lock held.
    void subscribe(GDBusConnection* connection) {
        // Serves three subscriptions. The changes of adapter properties and of the owner of
        // org.bluez go to both watchers unexamined; the signals about objects are sorted by the
        // interfaces they name. The handlers run later from the worker's loop, not inside the
        // subscribing, so they can take the lock that is held now.
        const auto hint = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                             GVariant* parameters, gpointer data) {
            auto* self = static_cast<BluezDevices*>(data);
            const bool interfaces = g_strcmp0(signal, "InterfacesAdded") == 0 || g_strcmp0(signal, "InterfacesRemoved") == 0;
            if (!interfaces) {
                self->notify_watchers(true, true);
                return;
            }
            // Adapters for the adapter watcher; whatever a read shows for the device watcher.
            self->notify_watchers(names_interface(signal, parameters, {adapter_interface}),
                                  names_interface(signal, parameters, {device_interface, input_interface, adapter_interface}));
        };
        const auto device_hint = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
            if (changes_read_device_property(parameters)) static_cast<BluezDevices*>(data)->notify_watchers(false, true);
        };
        // No member name is given, so this one subscription covers both InterfacesAdded and
        // InterfacesRemoved.
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection, bluez_name,
                                                                    "org.freedesktop.DBus.ObjectManager", nullptr, "/",
                                                                    nullptr, G_DBUS_SIGNAL_FLAGS_NONE, hint, this, nullptr));
        // The last string before the flags filters on the signal's first argument, which for
        // PropertiesChanged is the interface whose properties changed. No object path is given, so
        // it covers every adapter.
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            connection, bluez_name, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, adapter_interface,
            G_DBUS_SIGNAL_FLAGS_NONE, hint, this, nullptr));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            connection, bluez_name, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, device_interface,
            G_DBUS_SIGNAL_FLAGS_NONE, device_hint, this, nullptr));
        // Sent by the bus itself and filtered to org.bluez, so the watchers hear when bluetoothd
        // starts or stops although it could not say so itself.
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            bluez_name, G_DBUS_SIGNAL_FLAGS_NONE, hint, this, nullptr));
        closed_handler_ = g_signal_connect(connection, "closed",
                                           G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                               auto* self = static_cast<BluezDevices*>(data);
                                               {
                                                   std::lock_guard lock(self->mutex_);
                                                   // Clears connection_ so that the next acquire makes
                                                   // a new one. No new attempt is started from here;
                                                   // until a caller asks for a connection, BlueZ's
                                                   // hints stay away.
                                                   self->drop_connection_locked();
                                               }
                                               self->notify_watchers(true, true);
                                           }),
                                           this);
    }

    // The kernel's HID devices are part of what a scan reads (bluetooth_hid_uniqs), and an LE
    // phone's appears with no word from BlueZ: each one that comes or goes is a hint too.
    // Without the kernel's uevents the hints are BlueZ's alone (said once).
    void watch_hid_devices() {
        {
            std::lock_guard lock(mutex_);
            if (hid_watch_) return;
        }
        // Opened outside the lock, so another thread may set up a watch in the meantime; that is
        // why hid_watch_ is tested again before it is stored.
        auto source = options_.hid_uevents ? options_.hid_uevents() : open_kernel_uevents();
        if (!source) {
            static std::once_flag told;
            std::call_once(told, [&] { std::cerr << "mirevo: " << source.error() << std::endl; });
            return;
        }
        auto watch = std::make_unique<HidUeventWatch>(std::move(*source), [this] { notify_watchers(false, true); });
        std::lock_guard lock(mutex_);
        if (!hid_watch_) hid_watch_ = std::move(watch);
        // else two first watchers came at once: this one ends with the scope, after the lock
    }

    // Runs on the worker for the bus and on the HID watch's thread for uevents, so the two may
    // call a watcher at the same time. The functions are copied under the lock and called without
    // it, since acquire and the watch methods take mutex_ and a callback that used them would
    // otherwise block on its own thread.
    void notify_watchers(bool adapters, bool devices) {
        std::shared_ptr<std::function<void()>> adapter_watcher;
        std::shared_ptr<std::function<void()>> device_watcher;
        {
            std::lock_guard lock(mutex_);
            if (adapters) adapter_watcher = watcher_;
            if (devices) device_watcher = device_watcher_;
        }
        if (adapter_watcher && *adapter_watcher) (*adapter_watcher)();
        if (device_watcher && *device_watcher) (*device_watcher)();
    }

    void drop_connection() {
        std::lock_guard lock(mutex_);
        drop_connection_locked();
    }

    // Needs mutex_ held. Does nothing when there is no connection, so the closed handler and the
    // destructor may both call it. The subscriptions and the handler point to this object, and
    // other threads may still hold references to the connection, so they have to be taken off
    // before the reference is given up.
    void drop_connection_locked() {
        if (connection_ == nullptr) return;
        for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
        subscriptions_.clear();
        if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
        closed_handler_ = 0;
        g_object_unref(connection_);
        connection_ = nullptr;
    }

    // On the worker: an asynchronous call or attempt has ended.
    void finished(GCancellable* cancellable) {
        {
            std::lock_guard lock(mutex_);
            // The set stores the bare pointer, so it is erased before the reference that keeps the
            // object alive is released.
            in_flight_.erase(cancellable);
        }
        g_object_unref(cancellable);
        quit_when_idle();
    }

    // Called at the end of each asynchronous call and once from the destructor. With one Connect
    // running at destruction, the destructor's call finds one entry and does nothing; the
    // cancelled Connect's callback then empties the set, and its call quits the loop.
    void quit_when_idle() {
        std::lock_guard lock(mutex_);
        if (stopping_ && in_flight_.empty()) g_main_loop_quit(loop_);
    }

    const BluezOptions options_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread worker_;

    // Guards the members below it. It is not recursive, so methods that take it must not be called
    // with it held.
    std::mutex mutex_;
    // Signalled at the end of a connection attempt, not when a connection is lost.
    std::condition_variable changed_;
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> subscriptions_;
    gulong closed_handler_ = 0;
    // True from the moment an attempt is queued until connected has run; it keeps a second one
    // from starting beside it.
    bool connecting_ = false;
    bool stopping_ = false;
    std::uint64_t attempts_ = 0;  // connection attempts that have ended
    BluetoothError last_error_;
    // The calls and attempts whose callbacks are still to come. The pointers own nothing; the
    // reference belongs to the call and goes in finished.
    std::set<GCancellable*> in_flight_;
    std::shared_ptr<std::function<void()>> watcher_;
    std::shared_ptr<std::function<void()>> device_watcher_;
    std::unique_ptr<HidUeventWatch> hid_watch_;
};

}  // namespace

// Starts the worker thread but does not touch the bus yet. Letting go of the last reference joins
// that thread, so it must not happen inside a watcher's callback, which may be running on it.
std::shared_ptr<BluetoothDevices> create_bluez_devices(BluezOptions options) {
    return std::make_shared<BluezDevices>(std::move(options));
}

}  // namespace mirevo::platform
