#pragma once
// What a receiver of the server's small channels can get besides a value.
#include <cstdint>

namespace mirevo {

// The receiver fell behind and `missed` values were lost to it.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};

// Every sender is gone and nothing is left to take.
struct Closed {
    bool operator==(const Closed&) const = default;
};

}  // namespace mirevo
