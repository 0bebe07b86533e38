#pragma once
// Turning the default GLib main context by hand, for tests of code that runs from its loop.
#include <glib.h>

#include <chrono>

namespace mirevo::test {

// Runs the default main context until `done` holds, for up to five seconds: whether it held.
template <typename Done>
bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!done()) g_usleep(1000);
    }
    return true;
}

}  // namespace mirevo::test
