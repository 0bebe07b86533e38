#pragma once
// The windows' process: the program's own executable that hosts the windows' module, started
// by the program when a window must first show and ended when the windows are released
// (WebEngine), so that the program itself never maps the web engine.
//
//   <tree>/bin/mirevo-desktop
//   <tree>/lib/mirevo-desktop/mirevo-windows   (install::windows_program_in)
//
// It is started with the user's environment (platform::ChildEnvironment: the descriptor
// limit the user had, none of the program's own variables) and its end of a socketpair, and
// it sets the engine's environment for itself (engine_environment.hpp). It ends when the
// program says so or when the link ends, and with the program (the kernel's parent-death
// signal): it is never left behind.
//
// Threads: the event-loop thread only.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/web_windows.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo {

class Shell;

// The windows' program held open, so that the file it was when held is the one started later:
// a package upgrade while the program runs puts the next version's in its place (a new file
// renamed over the old one), and the running program must still start its own. Not held when
// the file cannot be opened (missing): a start then looks at the path.
struct HeldWindowsProgram {
    std::filesystem::path path;
    platform::UniqueFd file;
};
[[nodiscard]] HeldWindowsProgram hold_windows_program(std::filesystem::path path);

// A windows' process just started, with the program's end of the link.
struct StartedWindows {
    pid_t pid = -1;
    platform::UniqueFd link;
};

// Starts the held program (its file, or its path when it is not held) with the link and the
// arguments that say which build it must be and whether WebDriver may drive it (test builds).
// The error names the path. The process is reaped from the loop; an end other than a clean
// exit is said on standard error.
[[nodiscard]] std::expected<StartedWindows, std::string> start_windows_process(const HeldWindowsProgram& held,
                                                                               std::string_view build,
                                                                               bool automation);

// Whether the held program starts (its libraries load) and is of `build`: it is run with
// --check and waited for (an update's check that a release can run).
[[nodiscard]] std::expected<void, std::string> check_windows_program(const HeldWindowsProgram& held,
                                                                     std::string_view build);

// This program's windows' program: beside its own file (/proc/self/exe, never the working
// folder or the environment). Held at the start (called once, before the first show).
void hold_this_program_windows();
[[nodiscard]] const HeldWindowsProgram& this_program_windows_program();

// The windows in a process of their own, as the program calls them: started and linked, or
// why they cannot be. `ended` is told once, from the loop, if the process ends of itself.
[[nodiscard]] std::expected<std::unique_ptr<WebWindows>, std::string> start_this_program_windows(
    Shell& shell, const WebWindowsOptions& options, std::function<void(const std::string& reason)> ended);

}  // namespace mirevo
