#pragma once
// The command-line actions that end without starting the program: --version, --install and
// --uninstall. Each runs before anything else (no display, no single-instance guard), says
// what it did on standard output, and ends the process with its code.
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace mirevo::install {

enum class ProgramAction : std::uint8_t { run, version, install, uninstall };

inline constexpr std::string_view version_argument = "--version";
inline constexpr std::string_view install_argument = "--install";
inline constexpr std::string_view uninstall_argument = "--uninstall";

struct ParsedAction {
    ProgramAction action = ProgramAction::run;
    // Set when the arguments cannot be run: an action given with other arguments.
    std::string error;
};

// The action of an argument list (the program path first). An action's argument stands
// alone: "--install --hidden" is an error, not an install. Any other list starts the program.
[[nodiscard]] ParsedAction program_action(std::span<const std::string> arguments);

// "mirevo-desktop 1.1.0"
[[nodiscard]] std::string version_line();

// Runs an action other than `run`; the process's exit code (0, or 1 with the reason on `err`).
[[nodiscard]] int run_program_action(ProgramAction action, std::ostream& out, std::ostream& err);

}  // namespace mirevo::install
