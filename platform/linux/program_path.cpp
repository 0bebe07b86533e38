/*
 * Finds the running program's own file through the link the kernel keeps for the process, with
 * failures returned as text.
 */
#include "platform/program_path.hpp"
#include "platform/os_error.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mirevo::platform {

std::expected<std::filesystem::path, std::string> program_path() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0) {
        const int error = errno;
        return std::unexpected(os_error_text(error));
    }
    // readlink cuts a long target without reporting an error, so a completely filled buffer may
    // hold only part of the path.
    if (static_cast<std::size_t>(length) == sizeof buffer) {
        return std::unexpected(os_error_text(ENAMETOOLONG));
    }
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

}  // namespace mirevo::platform
