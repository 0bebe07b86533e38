#pragma once
// Reading one network interface's facts from its folder under /sys/class/net (or a test's
// fixture folder laid out the same way). Linux side only.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/network_adapters.hpp"

namespace mirevo::platform {

// The IANA interface type of a kernel link type (ARPHRD_*); `wireless` wins over the link
// type, since Wi-Fi links report themselves as Ethernet.
[[nodiscard]] std::uint32_t if_type_of_link(unsigned link_type, bool wireless);

// hardware: `<name>/device` exists (virtual links such as bridges, veth, tun, wg and lo
// have none); type from `<name>/type` and the `wireless` or `phy80211` entries; id: the
// name. None when the name is not a plain folder name or `type` cannot be read as a number.
[[nodiscard]] std::optional<InterfaceEntry> read_sysfs_interface(const std::filesystem::path& sysfs_net,
                                                                 std::string_view name);

}  // namespace mirevo::platform
