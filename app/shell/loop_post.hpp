#pragma once
// Work handed to the GLib loop of the default main context, from any thread.
#include <functional>

namespace mirevo {

// `work` runs once, later, from the default main context's loop at default priority, and is
// then destroyed there (or with the context, if the loop never runs it). It must not throw:
// nothing may be thrown through GLib.
void post_to_default_loop(std::function<void()> work);

}  // namespace mirevo
