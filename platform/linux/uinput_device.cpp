/*
 * Makes virtual input devices through the kernel's uinput node and carries evdev events to them
 * and back. The factory opens the node anew for each device, declares the description with ioctls,
 * and wraps the descriptor in a device object only after the kernel has created the device. That
 * object then owns the descriptor until it is destroyed. Creation does not wait for the event
 * node, so a caller whose first events must arrive calls wait_until_readable before write.
 * Failures come back as text naming the failed step and the OS error.
 */
#include "platform/linux/uinput_device.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace mirevo::platform::uinput {
namespace {

namespace fs = std::filesystem;

std::string os_error(const std::string& what, int error) {
    return what + ": " + os_error_text(error);
}

// Holds the descriptor while a device is being set up, so that an early return closes it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::expected<int, std::string> open_node(const std::string& path) {
    // Read as well where allowed, for what the system writes back (the lock LEDs); a node
    // that lets this user only write still makes devices.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Only a refusal for lack of rights is worth the second try; a missing node (ENOENT) is
    // reported from the first.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("cannot open " + path, errno));
    return fd;
}

class SystemDevice final : public Device {
public:
    explicit SystemDevice(int fd) : fd_(fd) {}
    ~SystemDevice() override {
        ::ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
    }

    std::expected<void, std::string> write(std::span<const Event> events) override {
        std::vector<input_event> raw(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            raw[i] = input_event{};
            raw[i].type = events[i].type;
            raw[i].code = events[i].code;
            raw[i].value = events[i].value;
        }
        const auto* bytes = reinterpret_cast<const char*>(raw.data());
        std::size_t left = raw.size() * sizeof(input_event);
        // A write may take fewer bytes than asked. Where input_event has 24 bytes, three events
        // make 72; if 48 go, the next write starts at the third event with 24 left. An empty span
        // writes nothing and succeeds. On an error, events from earlier rounds are already with
        // the kernel.
        while (left > 0) {
            const ssize_t n = ::write(fd_, bytes, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error("uinput write", errno));
            }
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    bool wait_until_readable(std::chrono::milliseconds limit) override {
        // Zero-filled and offered one byte short, so the name ends in a null whatever the kernel
        // fills in.
        char sysname[64] = {};
        if (::ioctl(fd_, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) return false;
        return wait_for_event_node(NodePlaces{}, sysname, limit);
    }

    std::vector<Event> take_written_back() override {
        std::vector<Event> out;
        std::array<input_event, 16> raw{};
        for (;;) {
            // Up to 16 events a round. The loop ends because open_node set O_NONBLOCK; a blocking
            // descriptor would hang here once the queue is empty.
            const ssize_t n = ::read(fd_, raw.data(), sizeof raw);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // nothing more (EAGAIN), or not readable (EBADF)
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(input_event); ++i) {
                out.push_back({raw[i].type, raw[i].code, raw[i].value});
            }
        }
        return out;
    }

private:
    int fd_;
};

// The event node of an input device as sysfs lists it: its name ("event7") and its
// device number ("13:71").
struct EventNode {
    std::string name;
    std::string number;
};

// The device's sysfs folder holds other entries too, so only names beginning with "event" count.
// With ec, a folder not there yet gives an empty loop; that and an empty dev file both end in
// nullopt, which the waiting caller takes as not yet.
std::optional<EventNode> event_node_of(const NodePlaces& places, const std::string& sysname) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(places.sys_input) / sysname, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("event")) continue;
        std::ifstream file(entry.path() / "dev");
        std::string number;
        if (std::getline(file, number) && !number.empty()) return EventNode{name, number};
    }
    return std::nullopt;
}

// One look, without waiting. For event7 with number 13:71 it needs event7 under dev_input and,
// when udev runs, the record c13:71 under udev_data.
bool event_node_ready(const NodePlaces& places, const std::string& sysname) {
    const auto node = event_node_of(places, sysname);
    if (!node) return false;
    std::error_code ec;
    if (!fs::exists(fs::path(places.dev_input) / node->name, ec)) return false;
    // Readers learn of a new device from udev, which tells them once its record is written.
    if (fs::exists(places.udev_control, ec)) return fs::exists(fs::path(places.udev_data) / ("c" + node->number), ec);
    return true;
}

// Declares the device's events and identity, then creates it.
std::expected<void, std::string> configure(int fd, const DeviceDescription& description) {
    // These requests take the value itself as the ioctl argument, not a pointer to it.
    auto set = [fd](unsigned long request, int value, const char* what) -> std::expected<void, std::string> {
        if (::ioctl(fd, request, value) < 0) return std::unexpected(os_error(what, errno));
        return {};
    };
    if (!description.keys.empty()) {
        if (auto ok = set(UI_SET_EVBIT, EV_KEY, "UI_SET_EVBIT"); !ok) return ok;
        for (const auto key : std::set<std::uint16_t>(description.keys.begin(), description.keys.end()))
            if (auto ok = set(UI_SET_KEYBIT, key, "UI_SET_KEYBIT"); !ok) return ok;
    }
    if (!description.relative_axes.empty()) {
        if (auto ok = set(UI_SET_EVBIT, EV_REL, "UI_SET_EVBIT"); !ok) return ok;
        for (const auto axis : description.relative_axes)
            if (auto ok = set(UI_SET_RELBIT, axis, "UI_SET_RELBIT"); !ok) return ok;
    }
    if (!description.absolute_axes.empty()) {
        if (auto ok = set(UI_SET_EVBIT, EV_ABS, "UI_SET_EVBIT"); !ok) return ok;
        for (const auto& axis : description.absolute_axes) {
            if (auto ok = set(UI_SET_ABSBIT, axis.code, "UI_SET_ABSBIT"); !ok) return ok;
            uinput_abs_setup abs{};
            abs.code = axis.code;
            abs.absinfo.value = axis.initial;
            abs.absinfo.minimum = axis.minimum;
            abs.absinfo.maximum = axis.maximum;
            abs.absinfo.fuzz = axis.fuzz;
            abs.absinfo.flat = axis.flat;
            if (::ioctl(fd, UI_ABS_SETUP, &abs) < 0) return std::unexpected(os_error("UI_ABS_SETUP", errno));
        }
    }
    if (!description.leds.empty()) {
        if (auto ok = set(UI_SET_EVBIT, EV_LED, "UI_SET_EVBIT"); !ok) return ok;
        for (const auto led : description.leds)
            if (auto ok = set(UI_SET_LEDBIT, led, "UI_SET_LEDBIT"); !ok) return ok;
    }
    // Identity and capabilities must be in place before UI_DEV_CREATE, since the kernel refuses to
    // change them on a created device.
    uinput_setup setup{};
    setup.id.bustype = description.bustype;
    setup.id.vendor = description.vendor;
    setup.id.product = description.product;
    setup.id.version = description.version;
    // The copy stops one byte short of the zeroed field, which keeps the closing null: a name of
    // 100 bytes is cut to 79.
    std::memcpy(setup.name, description.name.data(), std::min(description.name.size(), sizeof(setup.name) - 1));
    if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0) return std::unexpected(os_error("UI_DEV_SETUP", errno));
    if (::ioctl(fd, UI_DEV_CREATE) < 0) return std::unexpected(os_error("UI_DEV_CREATE", errno));
    return {};
}

class SystemDeviceFactory final : public DeviceFactory {
public:
    explicit SystemDeviceFactory(std::string path) : path_(std::move(path)) {}

    std::expected<std::unique_ptr<Device>, std::string> create(const DeviceDescription& description) override {
        auto opened = open_node(path_);
        if (!opened) return std::unexpected(opened.error());
        Descriptor fd(*opened);
        if (auto ok = configure(fd.get(), description); !ok) return std::unexpected(ok.error());
        return std::make_unique<SystemDevice>(fd.release());
    }

private:
    std::string path_;
};

}  // namespace

std::shared_ptr<DeviceFactory> system_device_factory(std::string path) {
    return std::make_shared<SystemDeviceFactory>(std::move(path));
}

// Looks before it checks the clock, so a limit of zero still gets one look. The last sleep is cut
// to the time left: with 12 ms the looks come at about 0, 5, 10 and 12 ms.
bool wait_for_event_node(const NodePlaces& places, const std::string& sysname, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (event_node_ready(places, sysname)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(5ms, until - now));
    }
}

// Opening alone makes no device, so this leaves nothing behind. It opens the node just as create()
// does, so one that allows only writing passes too.
std::expected<void, std::string> check_writable(const std::string& path) {
    auto opened = open_node(path);
    if (!opened) return std::unexpected(opened.error());
    ::close(*opened);
    return {};
}

}  // namespace mirevo::platform::uinput
