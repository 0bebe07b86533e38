#pragma once
// Asking a program file which version it is: how an update checks the release it unpacked
// and how --install checks the launcher it wrote, before either says it worked.
//
// Threads: any but the event loop; blocks on the program for up to its timeout.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirevo::install {

// Runs `program --version` (no input, its errors dropped) and checks that the last word of
// the first line it prints is `version`. A short reason otherwise, naming the program as
// `what` ("the release's program"), also when it does not end within `timeout` (it is then
// killed).
[[nodiscard]] std::expected<void, std::string> check_program_version(const std::filesystem::path& program,
                                                                     std::string_view version,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::string_view what = "the release's program");

}  // namespace mirevo::install
