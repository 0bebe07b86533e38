#pragma once
// The kernel's HID devices coming and going, read from its own uevent socket (netlink, the
// kernel's multicast group; no udev needed). A Bluetooth LE phone's keyboard and mouse are a
// HID device that the kernel adds some time after the phone's link and removes when it ends,
// with no word from BlueZ at that moment: this is the hint that a scan would see a change.
//
// Threads: a watch reads on a thread of its own, blocked in the kernel between messages (no
// timer, no polling); its callback runs there.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace mirevo::platform {

// Whether one uevent message ("ACTION@DEVPATH", then "KEY=VALUE" fields, each ended by a NUL)
// tells of a HID device added or removed.
[[nodiscard]] bool is_hid_arrival_or_removal(std::string_view message);

// The kernel's uevent socket: a datagram per event, closed on exec.
[[nodiscard]] std::expected<UniqueFd, std::string> open_kernel_uevents();

class HidUeventWatch {
public:
    // Reads `source` (datagrams of uevent messages) and calls `changed` for each HID device
    // that comes or goes. Where the source names senders (netlink), a message that is not
    // the kernel's is dropped. Throws std::system_error when no thread can be started.
    HidUeventWatch(UniqueFd source, std::function<void()> changed);
    HidUeventWatch(const HidUeventWatch&) = delete;
    HidUeventWatch& operator=(const HidUeventWatch&) = delete;
    // Ends the watch at once and waits for its thread (a callback that has begun finishes).
    ~HidUeventWatch();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mirevo::platform
