#pragma once
// The one form of an operating-system error in texts the program shows or returns:
// the system's message followed by " (os error N)".
#include <string>
#include <system_error>

namespace mirevo::platform {

inline std::string os_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// `code` is an errno value.
inline std::string os_error_text(int code) { return os_error_text(std::error_code(code, std::system_category())); }

}  // namespace mirevo::platform
