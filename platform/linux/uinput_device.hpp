#pragma once
// The narrow seam under the uinput mappers: a device is made from a description and then
// only takes event frames. The mappers above it are tested against a fake of this seam;
// the real side opens /dev/uinput.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mirevo::platform::uinput {

// One evdev event without its time stamp (the kernel stamps what a uinput device writes).
struct Event {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    bool operator==(const Event&) const = default;
};

struct AbsAxis {
    std::uint16_t code = 0;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t fuzz = 0;
    std::int32_t flat = 0;
    std::int32_t initial = 0;  // the value the axis holds before the first event
    bool operator==(const AbsAxis&) const = default;
};

struct DeviceDescription {
    std::string name;  // at most 79 bytes reach the kernel
    std::uint16_t bustype = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t version = 0;
    std::vector<std::uint16_t> keys;            // EV_KEY codes, buttons included
    std::vector<std::uint16_t> relative_axes;   // EV_REL codes
    std::vector<AbsAxis> absolute_axes;         // EV_ABS axes
    std::vector<std::uint16_t> leds;            // EV_LED codes, which the desktop sets on the device
};

// A created device. Destroying it removes the device from the system; the kernel then
// releases whatever it still held down.
class Device {
public:
    virtual ~Device() = default;
    // Writes the events in one go; a frame ends with its own SYN_REPORT, which the caller adds.
    [[nodiscard]] virtual std::expected<void, std::string> write(std::span<const Event> events) = 0;
    // Waits, at most `limit`, until the device's event node is there for readers to open
    // (and, where udev runs, udev has announced it); whether it is. Events written before
    // that reach no reader as events, and a reader that opens later sees only the state.
    virtual bool wait_until_readable(std::chrono::milliseconds limit) = 0;
    // What the system wrote to the device since the last call (a keyboard's lock LEDs, as the
    // desktop sets them on every keyboard), without waiting; none when the device cannot be
    // read (the node opened for writing only).
    [[nodiscard]] virtual std::vector<Event> take_written_back() { return {}; }
};

class DeviceFactory {
public:
    virtual ~DeviceFactory() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<Device>, std::string> create(const DeviceDescription& description) = 0;
};

// Makes devices through the uinput node at `path`; each device has its own descriptor.
[[nodiscard]] std::shared_ptr<DeviceFactory> system_device_factory(std::string path = "/dev/uinput");

// Where a created device's event node shows: the device under `sys_input` (the sysfs
// folder of virtual input devices) named by its uinput system name ("input23"), its event
// node under `dev_input`, and udev's record of it under `udev_data` when `udev_control`
// exists (udev runs). Apart for tests.
struct NodePlaces {
    std::string sys_input = "/sys/devices/virtual/input";
    std::string dev_input = "/dev/input";
    std::string udev_control = "/run/udev/control";
    std::string udev_data = "/run/udev/data";
};

// Waits, looking every few milliseconds for at most `limit`, until the input device
// `sysname` has an event node that readers can open; whether it has.
[[nodiscard]] bool wait_for_event_node(const NodePlaces& places, const std::string& sysname,
                                       std::chrono::milliseconds limit);

// Whether `path` opens for writing: OK, or the OS error.
[[nodiscard]] std::expected<void, std::string> check_writable(const std::string& path = "/dev/uinput");

}  // namespace mirevo::platform::uinput
