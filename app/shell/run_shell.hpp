#pragma once
// The program's main function: decides whether this start is hidden, makes sure only one
// instance runs (a second start hands its arguments over and ends with 0), builds the shell
// on the main thread, runs setup when the event loop is ready and runs the loop until the
// quit sequence ends it.
#include <span>
#include <string>

namespace mirevo {

// The exit code: 0 after the quit sequence and for a second start that handed over; 101
// when the shell or setup cannot start (the reason is on standard error); 1 when the
// running instance cannot be reached.
[[nodiscard]] int run_shell(int argc, char** argv);

// A second start's arguments: anything but an exact "--hidden" shows the main window.
[[nodiscard]] bool second_start_shows_main(std::span<const std::string> arguments);

}  // namespace mirevo
