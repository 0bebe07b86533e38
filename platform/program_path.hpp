#pragma once
// The full path of the running program file.
#include <expected>
#include <filesystem>
#include <string>

namespace mirevo::platform {

// An absolute path, or the OS's error text when it cannot be found.
[[nodiscard]] std::expected<std::filesystem::path, std::string> program_path();

}  // namespace mirevo::platform
