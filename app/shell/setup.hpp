#pragma once
// The program's setup, in two parts. The first runs on the main thread before GTK is set up
// and brings the program up in a fixed order: settings, the input side, the phone registry and
// the link server, App, autostart, the background tasks and the server's run task, so that
// the program listens before anything waits on the desktop. The second runs when the event
// loop is ready: the tray, the icon place, and the main window unless the start is hidden.
#include <expected>
#include <string>

#include "app/shell/shell.hpp"

namespace mirevo {

// Success, or the error that ends the program (the failing step says which file and why).
// What earlier steps started is left running; the program then ends at once.
[[nodiscard]] std::expected<void, std::string> setup_program(Shell& shell);
[[nodiscard]] std::expected<void, std::string> setup_desktop(bool hidden, Shell& shell);

}  // namespace mirevo
