#pragma once
// The X library serves several threads only when told so before any other call of it:
// the input thread, the keyboard-layout thread and the toolkit each have a connection.

namespace mirevo::platform {

// Call first in main, before any thread starts. Nothing in a build without X11.
void prepare_display_threads();

}  // namespace mirevo::platform
