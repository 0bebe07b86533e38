#pragma once
// The computer's own name, as the program shows it when the user has not chosen a PC name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo::platform {

inline constexpr std::string_view fallback_system_name = "This PC";

// An environment variable's value, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The first of COMPUTERNAME, HOSTNAME and the host name that is set and not empty, else
// "This PC". The texts are taken as they are.
[[nodiscard]] std::string system_name_from(const EnvironmentLookup& environment,
                                           const std::function<std::optional<std::string>()>& host_name);

// gethostname(); none when it fails or gives an empty name.
[[nodiscard]] std::optional<std::string> host_name();

// system_name_from with this process's environment and host_name().
[[nodiscard]] std::string system_name();

}  // namespace mirevo::platform
