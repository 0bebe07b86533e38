#pragma once
// One phone as a Bluetooth device: an entry of App's Bluetooth list, which the Bluetooth
// monitor fills and the view and the tray menu read.
#include <optional>
#include <string>

namespace mirevo {

struct BtPhone {
    std::string id;    // the LE address when there is one, else the classic address
    std::string name;  // the name of the group's first device
    // Bluetooth addresses: exactly 12 upper-case hexadecimal digits, no separators.
    std::optional<std::string> le{};
    std::optional<std::string> classic{};
    bool ambiguous = false;   // cannot be told apart from another entry
    bool can_unpair = false;  // exposes the phone app's service and is not ambiguous
    bool connected = false;   // one of its devices is connected
    bool input = false;       // a connected device has its HID service up (keyboard and mouse)
    bool operator==(const BtPhone&) const = default;
};

}  // namespace mirevo
