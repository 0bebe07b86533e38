#pragma once
// Whether this start comes up hidden in the tray: a start for sign-in passes "--hidden"
// (the autostart entry does), and so does a second start at sign-in, which the running
// instance then ignores.
#include <span>
#include <string>
#include <string_view>

#include "app/state/autostart.hpp"  // hidden_argument

namespace mirevo {

// True when any argument equals "--hidden" exactly: no other case, no prefix, no value
// after it, no single hyphen. Arguments that are not valid UTF-8 are skipped. The program
// path comes first and is looked at like the others.
[[nodiscard]] bool is_hidden_start(std::span<const std::string> arguments);

// The activation kind of a packaged start that the startup task made.
inline constexpr int startup_task_activation_kind = 1020;

// Whether the program runs with package identity, and how it was activated. This build is
// never packaged, so the answers are fixed; the rule that uses them stays whole.
struct PackageActivation {
    bool packaged = false;
    int activation_kind = 0;  // only read when packaged
};
[[nodiscard]] PackageActivation package_activation() noexcept;

// The hidden rule as a whole: "--hidden" wins; otherwise a packaged start by the startup
// task is hidden too.
[[nodiscard]] bool start_is_hidden(std::span<const std::string> arguments, const PackageActivation& activation);

}  // namespace mirevo
