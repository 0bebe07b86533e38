#pragma once
// The category that the system gives the network behind an interface: whether the user
// called it public (strangers around: incoming connections are blocked), private, or a
// domain network. Linux desktops have no such category; there it is never known.
//
// Keeps no state; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace mirevo::platform {

// The system's category numbers.
inline constexpr std::int32_t network_category_public = 0;
inline constexpr std::int32_t network_category_private = 1;
inline constexpr std::int32_t network_category_domain = 2;

class NetworkProfiles {
public:
    virtual ~NetworkProfiles() = default;

    // The category of the first network connection whose adapter is the interface with
    // this id (InterfaceEntry::id); none when no connection matches or any query fails.
    [[nodiscard]] virtual std::optional<std::int32_t> network_category(std::string_view interface_id) const = 0;
};

// The stand-in of this build: never a category, so every profile is "unknown".
[[nodiscard]] std::shared_ptr<NetworkProfiles> create_network_profiles();

}  // namespace mirevo::platform
