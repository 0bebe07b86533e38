#pragma once
// python3-dbusmock's bluez5 template on a private system bus that the test process starts
// itself (a unix socket in a temporary folder, no service activation), so nothing reaches
// the machine's own Bluetooth service. DBUS_SYSTEM_BUS_ADDRESS points at it before anything
// in the process connects. Each test starts its own mock and drives it through the mock's
// own interface; a mock can be paused (SIGSTOP) to stand for a stalled bluetoothd, or
// stopped for a stopped one. Every mock has bluetoothd's timing for RemoveDevice and Connect
// (tests/support/bluetoothd_timing.py), which the template alone answers at once.
//
// Without dbus-daemon, Debian's /usr/bin/python3 or python3-dbusmock, skip_reason says why.
#include <gtest/gtest.h>

#if defined(MIREVO_TEST_HAVE_GIO)

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.hpp"

extern char** environ;

namespace mirevo::test {

inline constexpr const char* mock_python = "/usr/bin/python3";
inline constexpr const char* mock_dbus_daemon = "/usr/bin/dbus-daemon";

inline pid_t spawn_program(const std::vector<std::string>& argv, int stdout_fd = -1) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    static const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : quiet, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, quiet, STDERR_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

inline int wait_program(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The private system bus, once per process, and the test's own connection to it.
class PrivateSystemBus {
public:
    static PrivateSystemBus& get() {
        static PrivateSystemBus bus;
        return bus;
    }
    ~PrivateSystemBus() {
        if (connection != nullptr) g_object_unref(connection);
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            wait_program(daemon_);
        }
    }

    std::string skip_reason;
    GDBusConnection* connection = nullptr;

private:
    PrivateSystemBus() {
        if (access(mock_dbus_daemon, X_OK) != 0) {
            skip_reason = "dbus-daemon is not installed";
            return;
        }
        if (access(mock_python, X_OK) != 0 ||
            wait_program(spawn_program({mock_python, "-c", "import dbusmock.templates.bluez5"})) != 0) {
            skip_reason = "python3-dbusmock is not installed for /usr/bin/python3";
            return;
        }
        const std::filesystem::path config = folder_.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path="
                              << (folder_.path() / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            skip_reason = "no pipe";
            return;
        }
        daemon_ = spawn_program({mock_dbus_daemon, "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                                pipe_fds[1]);
        close(pipe_fds[1]);
        std::string address;
        char c = 0;
        while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
        close(pipe_fds[0]);
        if (daemon_ < 0 || address.empty()) {
            skip_reason = "the private bus did not start";
            return;
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            skip_reason = std::string("cannot connect to the private bus: ") + error->message;
            g_error_free(error);
            return;
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }

    TempFolder folder_{"mirevo-bluez-bus"};
    pid_t daemon_ = -1;
};

// One bluez5 mock on the private bus.
class BluezMock {
public:
    BluezMock() = default;
    BluezMock(const BluezMock&) = delete;
    BluezMock& operator=(const BluezMock&) = delete;
    ~BluezMock() { stop(); }

    // Starts it and waits until it owns org.bluez.
    [[nodiscard]] bool start() {
        bus_ = PrivateSystemBus::get().connection;
        pid_ = spawn_program({mock_python, "-m", "dbusmock", "--system", "--template", "bluez5"});
        if (pid_ <= 0 || !wait_owned(true)) return false;
        call("/", "org.freedesktop.DBus.Mock", "AddTemplate",
             "('" MIREVO_SOURCE_DIR "/tests/support/bluetoothd_timing.py', @a{sv} {})");
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        resume();
        kill(pid_, SIGTERM);
        wait_program(pid_);
        pid_ = -1;
        (void)wait_owned(false);
    }
    void pause() {
        if (pid_ > 0 && !paused_) kill(pid_, SIGSTOP);
        paused_ = true;
    }
    void resume() {
        if (pid_ > 0 && paused_) kill(pid_, SIGCONT);
        paused_ = false;
    }

    // A call to the mock; `arguments` in GVariant text form ("('hci0', 'desk')"), empty for
    // none. Fails the test when the call fails.
    void call(const std::string& path, const char* interface, const char* method, const std::string& arguments = {}) {
        GError* error = nullptr;
        GVariant* parameters = arguments.empty() ? nullptr : g_variant_new_parsed(arguments.c_str());
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.bluez", path.c_str(), interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
            return;
        }
        g_variant_unref(reply);
    }

    void add_adapter(const std::string& name) {
        call("/", "org.bluez.Mock", "AddAdapter", "('" + name + "', 'desk')");
    }
    void remove_adapter(const std::string& name) { call("/", "org.bluez.Mock", "RemoveAdapter", "('" + name + "',)"); }
    // A paired device on the adapter (hci0 unless told); its path.
    std::string add_paired(const std::string& address, const std::string& name, const std::string& adapter = "hci0") {
        call("/", "org.bluez.Mock", "AddDevice", "('" + adapter + "', '" + address + "', '" + name + "')");
        call("/", "org.bluez.Mock", "PairDevice", "('" + adapter + "', '" + address + "', 5898764)");
        return device_path(address, adapter);
    }
    static std::string device_path(std::string address, const std::string& adapter = "hci0") {
        for (char& c : address) {
            if (c == ':') c = '_';
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return "/org/bluez/" + adapter + "/dev_" + address;
    }
    // Sets existing properties of the device (GVariant text of an a{sv}).
    void update(const std::string& path, const char* interface, const std::string& properties) {
        call(path, "org.freedesktop.DBus.Mock", "UpdateProperties",
             std::string("('") + interface + "', " + properties + ")");
    }
    void set_uuids(const std::string& path, const std::vector<std::string>& uuids) {
        std::string list = "[";
        for (const auto& uuid : uuids) list += (list.size() > 1 ? ", '" : "'") + uuid + "'";
        list += "]";
        update(path, "org.bluez.Device1", "{'UUIDs': <@as " + list + ">}");
    }
    void set_random_address(const std::string& path) {
        update(path, "org.bluez.Device1", "{'AddressType': <'random'>}");
    }
    void add_input_interface(const std::string& path) {
        call(path, "org.freedesktop.DBus.Mock", "AddProperties", "('org.bluez.Input1', {'ReconnectMode': <'any'>})");
    }
    void connect(const std::string& address, const std::string& adapter = "hci0") {
        call("/", "org.bluez.Mock", "ConnectDevice", "('" + adapter + "', '" + address + "')");
    }
    // RemoveDevice of a connected device: the link drops after `link_drop` (bluetoothd's
    // 2 s by default) and the answer comes `answer_after` later, never when negative.
    void set_remove_timing(std::chrono::milliseconds link_drop, std::chrono::milliseconds answer_after) {
        call("/", "org.bluez.Mock", "SetBluetoothdTiming",
             "(" + std::to_string(link_drop.count()) + ", " + std::to_string(answer_after.count()) + ")");
    }
    // The next `count` Device1.Connect calls fail after `each`, then one brings the link up;
    // a negative count: every one fails (the default: a phone that does not answer).
    void set_connect_failures(int count, std::chrono::milliseconds each) {
        call("/", "org.bluez.Mock", "SetConnectFailures",
             "(" + std::to_string(count) + ", " + std::to_string(each.count()) + ")");
    }
    // Replaces a method of an object with Python code (dbusmock's AddMethod).
    void replace_method(const std::string& path, const char* interface, const char* method, const char* in_signature,
                        const std::string& code) {
        call(path, "org.freedesktop.DBus.Mock", "AddMethod",
             std::string("('") + interface + "', '" + method + "', '" + in_signature + "', '', \"" + code + "\")");
    }

private:
    bool wait_owned(bool wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                nullptr);
            if (reply != nullptr) {
                gboolean owned = FALSE;
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
                if (static_cast<bool>(owned) == wanted) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    GDBusConnection* bus_ = nullptr;
    pid_t pid_ = -1;
    bool paused_ = false;
};

// A bus of its own on which org.bluez could be started by activation: its service file
// runs a command that only leaves a mark, so a test sees whether anybody asked for it.
class ActivatingBus {
public:
    ActivatingBus() {
        const auto services = folder_.path() / "services";
        std::filesystem::create_directories(services);
        std::ofstream(services / "org.bluez.service") << "[D-BUS Service]\nName=org.bluez\nExec=/bin/sh -c 'touch "
                                                       << mark().string() << "'\n";
        const std::filesystem::path config = folder_.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << (folder_.path() / "bus").string() << "</listen><auth>EXTERNAL</auth><servicedir>"
                              << services.string()
                              << "</servicedir><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        daemon_ = spawn_program(
            {mock_dbus_daemon, "--config-file=" + config.string(), "--nofork", "--print-address=1"}, pipe_fds[1]);
        close(pipe_fds[1]);
        char c = 0;
        while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
        close(pipe_fds[0]);
    }
    ~ActivatingBus() {
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            wait_program(daemon_);
        }
    }
    ActivatingBus(const ActivatingBus&) = delete;
    ActivatingBus& operator=(const ActivatingBus&) = delete;

    [[nodiscard]] std::filesystem::path mark() const { return folder_.path() / "activated"; }

    std::string address;  // empty when the bus did not start

private:
    TempFolder folder_{"mirevo-activating-bus"};
    pid_t daemon_ = -1;
};

// A folder laid out as /sys/bus/hid/devices: one entry per HID device with its uevent.
class FakeHidDevices {
public:
    // bus "0005" is Bluetooth, "0003" USB.
    void add(const std::string& bus, const std::string& uniq) {
        const auto entry = folder_.path() / (bus + ":1234:5678." + std::to_string(++count_));
        std::filesystem::create_directories(entry);
        std::ofstream(entry / "uevent") << "DRIVER=hid-generic\nHID_ID=" << bus << ":00001234:00005678\n"
                                        << "HID_NAME=Phone keyboard\nHID_PHYS=00:01:02:03:04:05\nHID_UNIQ=" << uniq
                                        << "\nMODALIAS=hid:b" << bus << "g0001v00001234p00005678\n";
    }
    [[nodiscard]] std::string root() const { return folder_.path().string(); }

private:
    TempFolder folder_{"mirevo-hid"};
    int count_ = 0;
};

}  // namespace mirevo::test

#endif
