#include "platform/linux/evdev_keymap.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/input_sink.hpp"

namespace mirevo::platform {
namespace {

struct Entry {
    std::uint16_t code;  // scan code or virtual key
    std::uint16_t key;   // evdev key
};

// E0-prefixed set-1 codes. The unprefixed block needs no table: evdev numbers those keys
// by their set-1 code.
constexpr std::array<Entry, 28> kExtended{{
    {0x10, KEY_PREVIOUSSONG}, {0x19, KEY_NEXTSONG},  {0x1C, KEY_KPENTER},   {0x1D, KEY_RIGHTCTRL},
    {0x20, KEY_MUTE},         {0x22, KEY_PLAYPAUSE}, {0x24, KEY_STOPCD},    {0x2E, KEY_VOLUMEDOWN},
    {0x30, KEY_VOLUMEUP},     {0x32, KEY_HOMEPAGE},  {0x35, KEY_KPSLASH},   {0x37, KEY_SYSRQ},
    {0x38, KEY_RIGHTALT},     {0x45, KEY_NUMLOCK},   {0x47, KEY_HOME},      {0x48, KEY_UP},
    {0x49, KEY_PAGEUP},       {0x4B, KEY_LEFT},      {0x4D, KEY_RIGHT},     {0x4F, KEY_END},
    {0x50, KEY_DOWN},         {0x51, KEY_PAGEDOWN},  {0x52, KEY_INSERT},    {0x53, KEY_DELETE},
    {0x5B, KEY_LEFTMETA},     {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},   {0x6A, KEY_BACK},
}};

constexpr std::array<Entry, 10> kVirtualKeys{{
    {virtual_key::pause, KEY_PAUSE},
    {virtual_key::browser_back, KEY_BACK},
    {virtual_key::browser_home, KEY_HOMEPAGE},
    {virtual_key::volume_mute, KEY_MUTE},
    {virtual_key::volume_down, KEY_VOLUMEDOWN},
    {virtual_key::volume_up, KEY_VOLUMEUP},
    {virtual_key::media_next_track, KEY_NEXTSONG},
    {virtual_key::media_prev_track, KEY_PREVIOUSSONG},
    {virtual_key::media_stop, KEY_STOPCD},
    {virtual_key::media_play_pause, KEY_PLAYPAUSE},
}};

// Unprefixed codes 0x01 (Escape) to 0x53 (keypad .), then 0x56 (Non-US \), 0x57 (F11),
// 0x58 (F12); 0x54 and 0x55 are no keys of a PC keyboard's normal make codes.
constexpr bool plain_code_is_key(std::uint16_t scan) {
    return (scan >= 0x01 && scan <= 0x53) || (scan >= 0x56 && scan <= 0x58);
}

template <std::size_t N>
std::optional<std::uint16_t> find(const std::array<Entry, N>& table, std::uint16_t code) {
    const auto it = std::find_if(table.begin(), table.end(), [code](const Entry& e) { return e.code == code; });
    if (it == table.end()) return std::nullopt;
    return it->key;
}

}  // namespace

std::optional<std::uint16_t> evdev_key_for_scan_code(std::uint16_t scan, bool extended) {
    if (extended) return find(kExtended, scan);
    if (plain_code_is_key(scan)) return scan;
    return std::nullopt;
}

std::optional<std::uint16_t> evdev_key_for_virtual_key(std::uint16_t vk) {
    return find(kVirtualKeys, vk);
}

std::span<const std::uint16_t> mapped_evdev_keys() {
    static const std::vector<std::uint16_t> keys = [] {
        std::vector<std::uint16_t> all;
        for (std::uint16_t scan = 0; scan <= 0xFF; ++scan)
            if (plain_code_is_key(scan)) all.push_back(scan);
        for (const auto& e : kExtended) all.push_back(e.key);
        for (const auto& e : kVirtualKeys) all.push_back(e.key);
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }();
    return keys;
}

}  // namespace mirevo::platform
