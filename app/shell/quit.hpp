#pragma once
// Starting the quit sequence from the program: the tray's "Quit", the command quit_app and
// exit requests without a code all come here.
#include "app/shell/shell.hpp"

namespace mirevo {

// Runs shut_down on the blocking pool and returns at once; nobody waits for it. Any thread.
void begin_quit(Shell& shell);

}  // namespace mirevo
