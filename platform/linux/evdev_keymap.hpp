#pragma once
// Keys of the injector's records in evdev terms (the KEY_* codes of linux/input-event-codes.h),
// shared by the uinput device and the X server's evdev keycodes (evdev code + 8).
#include <cstdint>
#include <optional>
#include <span>

namespace mirevo::platform {

// A set-1 scan code, with the extended (E0) mark, to its evdev key; none for codes that
// name no key here.
[[nodiscard]] std::optional<std::uint16_t> evdev_key_for_scan_code(std::uint16_t scan, bool extended);

// A virtual key that travels without a scan code (Pause and the media keys) to its evdev key.
[[nodiscard]] std::optional<std::uint16_t> evdev_key_for_virtual_key(std::uint16_t virtual_key);

// Every evdev key that the two functions above can give, for declaring a device's keys.
[[nodiscard]] std::span<const std::uint16_t> mapped_evdev_keys();

}  // namespace mirevo::platform
