#pragma once
// What the shell runs in place of parts of the program that are not built yet; each is
// replaced when its part lands, and none pretends to do more than it does.
//
// - The add panel until setup has the network status: only App's flag, without pairing.
#include "app/shell/shell.hpp"

namespace mirevo {

[[nodiscard]] ShellHooks stand_in_hooks();

}  // namespace mirevo
