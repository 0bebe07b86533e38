/*
 * Chooses a name for this machine from two environment variables, then the host name, then a fixed
 * fallback, with empty values passed over. The lookups are passed in as functions, so the order
 * can be run without the real environment.
 */
#include "platform/system_name.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace mirevo::platform {

std::string system_name_from(const EnvironmentLookup& environment,
                             const std::function<std::optional<std::string>()>& host_name) {
    for (const std::string_view name : {std::string_view("COMPUTERNAME"), std::string_view("HOSTNAME")}) {
        if (auto value = environment(name); value && !value->empty()) return *value;
    }
    if (auto name = host_name(); name && !name->empty()) return *name;
    return std::string(fallback_system_name);
}

std::optional<std::string> host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so the buffer ends properly even if a cut name
    // came without a terminator.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    std::string name(buffer);
    if (name.empty()) return std::nullopt;
    return name;
}

std::string system_name() {
    return system_name_from(
        [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        [] { return host_name(); });
}

}  // namespace mirevo::platform
