#pragma once
// The setup hook: runs once on the event-loop thread when the loop is ready and both
// windows exist hidden, and brings the program up in a fixed order: settings, the input
// side, the phone registry and the link server, App, autostart, the tray, the background
// tasks, and the main window unless the start is hidden.
#include <expected>
#include <string>

#include "app/shell/shell.hpp"

namespace mirevo {

// Success, or the error that ends the program (the failing step says which file and why).
// What earlier steps started is left running; the program then ends at once.
[[nodiscard]] std::expected<void, std::string> setup_shell(bool hidden, Shell& shell);

}  // namespace mirevo
