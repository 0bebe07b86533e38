#pragma once
#include <cstdint>

#include "platform/clock.hpp"

namespace mirevo {

// Whole seconds since 1970-01-01 00:00 UTC from the precise system time; 0 before 1970.
// Used for `paired_at` and `last_seen`.
[[nodiscard]] inline std::uint64_t unix_now(const platform::Clock& clock) { return clock.unix_now(); }

}  // namespace mirevo
