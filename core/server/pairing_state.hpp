#pragma once
// The parts of the server state that limit pairing and authentication: the pairing
// window, the per-address back-off after failed proofs and the one code confirmation
// that may wait for the user. Plain records; every read and change happens under the
// server-state lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "core/server/ip_address.hpp"
#include "core/server/oneshot.hpp"

namespace mirevo {

using SteadyTime = std::chrono::steady_clock::time_point;

// Open for at most 300 s from its opening.
inline constexpr std::chrono::seconds pairing_window_lifetime{300};

struct PairingWindow {
    // None: closed. A deadline that has been reached counts as closed and is ended
    // ("expired") by the next operation that notices it.
    std::optional<SteadyTime> deadline;
    // The QR proof's key while open; made anew whenever the window opens, ends or is claimed.
    std::array<std::uint8_t, 16> secret{};
    // Advanced whenever the window opens, ends or is claimed.
    std::uint64_t generation = 0;
    std::uint32_t attempts = 0;   // code-pairing attempts admitted in this window
    std::uint32_t in_flight = 0;  // admitted code-pairing attempts not finished yet
    std::map<IpAddress, std::uint32_t> attempts_by_address;

    // Has a deadline that lies ahead of `now`.
    [[nodiscard]] bool is_open_at(SteadyTime now) const noexcept { return deadline && now < *deadline; }
};

// The failure map's entry for one address.
struct Backoff {
    SteadyTime next_allowed{};
    std::chrono::steady_clock::duration backoff{};
};

// The connections of one address that ended without a session (refused, evicted, TLS
// failed) in its current second and in the second before it, for the eviction's choice
// among addresses that hold equally many handshakes.
struct WastedConnections {
    SteadyTime since{};          // the current second's start
    std::uint32_t count = 0;     // in the current second
    std::uint32_t previous = 0;  // in the second before it
};

// At most one code confirmation waits for the user in the whole server.
struct PendingSas {
    std::uint64_t request = 0;
    OneShotSender<bool> answer;  // true = allow
};

}  // namespace mirevo
