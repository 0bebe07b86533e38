// The uinput backend against the kernel: the events that the sink writes are read back from
// the evdev node of the device it made. Skipped, saying so, where /dev/uinput is not writable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/input_backends.hpp"

namespace mirevo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The evdev nodes of input devices with this name.
std::set<std::string> event_nodes_named(const std::string& name) {
    std::set<std::string> nodes;
    // With `ec` passed, a directory that cannot be opened gives an empty set instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/input", ec)) {
        const auto node = entry.path().filename().string();
        // The same directory also lists entries such as mouse0 or input3; only the eventN ones
        // have an evdev node under /dev/input.
        if (node.rfind("event", 0) != 0) continue;
        std::ifstream file(entry.path() / "device" / "name");
        std::string line;
        if (std::getline(file, line) && line == name) nodes.insert("/dev/input/" + node);
    }
    return nodes;
}

// Opens the node of a device made after `before` was taken; udev may need a moment for it.
int open_new_node(const std::string& name, const std::set<std::string>& before) {
    // 50 tries 100 ms apart, so about 5 s before the caller gets -1.
    for (int attempt = 0; attempt < 50; ++attempt) {
        for (const auto& node : event_nodes_named(name)) {
            // Another device may carry the same name, such as a real pad that is plugged in; its
            // node must not be taken for the new one.
            if (before.contains(node)) continue;
            // A node can exist before its permissions are set, so a failed open is not final: the
            // next attempt tries it again.
            const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) return fd;
        }
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

// Reads events (SYN_REPORT left out) until `count` arrived or none came for 2 s.
std::vector<uinput::Event> read_events(int fd, std::size_t count) {
    std::vector<uinput::Event> events;
    pollfd p{fd, POLLIN, 0};
    // The 2 s start anew with each event, a SYN_REPORT included. On a timeout the caller gets
    // fewer than `count` events, and its comparison fails instead of hanging.
    while (events.size() < count && ::poll(&p, 1, 2000) > 0) {
        input_event raw{};
        if (::read(fd, &raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) continue;
        if (raw.type != EV_SYN) events.push_back({raw.type, raw.code, raw.value});
    }
    return events;
}

// The skip returns from SetUp before `factory_` is set, and gtest then leaves out the test body,
// so a test can rely on a factory being there.
class UinputOnTheKernel : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto writable = uinput::check_writable(); !writable)
            GTEST_SKIP() << "/dev/uinput is not writable here (" << writable.error()
                         << "); the uinput backend is tested against a fake node only";
        factory_ = uinput::system_device_factory();
    }
    std::shared_ptr<uinput::DeviceFactory> factory_;
};

TEST_F(UinputOnTheKernel, KeysMovesAndWheelsReachTheEvdevNode) {
    const auto description = keyboard_mouse_description();
    // Taken before the device is created: a later snapshot could hold the new node, and
    // open_new_node would pass over it until it gave up.
    const auto before = event_nodes_named(description.name);
    auto device = factory_->create(description);
    ASSERT_TRUE(device) << device.error();
    auto sink = make_uinput_sink(std::move(*device), factory_, nullptr);
    // Opened before anything is sent, since evdev queues events for a reader only from its open
    // onwards.
    const int fd = open_new_node(description.name, before);
    ASSERT_GE(fd, 0) << "no evdev node appeared for " << description.name;

    // Four records become six events: one for each key transition, two for the move (X and Y) and
    // two for the wheel (high resolution and whole notch).
    const InputRecord records[] = {key_by_scan_code(0x1E, false, Transition::down),
                                   key_by_scan_code(0x1E, false, Transition::up), mouse_move(3, -4),
                                   mouse_wheel(-kWheelDelta)};
    // The count is of records taken, 4, not of the six events written for them.
    EXPECT_EQ(sink->send_inputs(records), (SendResult{4, 0}));
    const std::vector<uinput::Event> expected = {{EV_KEY, KEY_A, 1},         {EV_KEY, KEY_A, 0},
                                                 {EV_REL, REL_X, 3},         {EV_REL, REL_Y, -4},
                                                 {EV_REL, REL_WHEEL_HI_RES, -120}, {EV_REL, REL_WHEEL, -1}};
    const auto events = read_events(fd, expected.size());
    ::close(fd);
    EXPECT_EQ(events, expected);
}

// A desktop sets the lock LEDs of every keyboard through its evdev node; the device that the
// sink made reads them back, so that typed text follows Caps Lock.
TEST_F(UinputOnTheKernel, TheLockLedsThatTheDesktopSetsAreReadBack) {
    const auto description = keyboard_mouse_description();
    const auto before = event_nodes_named(description.name);
    auto device = factory_->create(description);
    ASSERT_TRUE(device) << device.error();
    int fd = -1;
    for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
        for (const auto& node : event_nodes_named(description.name)) {
            if (!before.contains(node)) fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0) std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(fd, 0) << "no evdev node appeared for " << description.name;
    // The empty braces are the timestamp, which the kernel does not take from a writer.
    const input_event leds[] = {{{}, EV_LED, LED_CAPSL, 1}, {{}, EV_SYN, SYN_REPORT, 0}};
    ASSERT_EQ(::write(fd, leds, sizeof leds), static_cast<ssize_t>(sizeof leds));
    ::close(fd);
    std::vector<uinput::Event> back;
    // The LED event comes back through the device's own descriptor, not `fd`; up to 20 polls 50 ms
    // apart give it about 1 s.
    for (int attempt = 0; attempt < 20 && back.empty(); ++attempt) {
        for (const auto& event : (*device)->take_written_back()) {
            // Other event types, such as a SYN_REPORT, are dropped so that they neither end the
            // wait nor upset the comparison.
            if (event.type == EV_LED) back.push_back(event);
        }
        if (back.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(back, (std::vector<uinput::Event>{{EV_LED, LED_CAPSL, 1}}));
}

// The id 42 ties the three calls together: the pad that is plugged in is the one that reports and
// is unplugged.
TEST_F(UinputOnTheKernel, APadAppearsAtPlugInReportsAndGoesAtUnplug) {
    const auto description = xbox360_pad_description();
    const auto before = event_nodes_named(description.name);
    UinputPads pads(factory_);
    ASSERT_TRUE(pads.plug_in(42));
    const int fd = open_new_node(description.name, before);
    ASSERT_GE(fd, 0) << "no evdev node appeared for the pad";

    ASSERT_TRUE(pads.submit(42, {.buttons = xusb::a, .thumb_ly = 32767}));
    // The stick's Y axis is turned round: up is positive in the report and negative in evdev. Full
    // up, 32767, is expected as -1 - 32767 = -32768, the end of the range, where plain negation
    // would give -32767.
    const std::vector<uinput::Event> expected = {{EV_KEY, BTN_A, 1}, {EV_ABS, ABS_Y, -32768}};
    EXPECT_EQ(read_events(fd, expected.size()), expected);
    ::close(fd);

    pads.unplug(42);
    // The node may outlast the unplug call for a moment, so its removal is polled for up to about
    // 5 s before the check.
    for (int attempt = 0; attempt < 50 && event_nodes_named(description.name) != before; ++attempt)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(event_nodes_named(description.name), before);
}

}  // namespace
}  // namespace mirevo::platform
