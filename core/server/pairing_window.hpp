#pragma once
// The pairing window and everything that limits who may try to pair or to authenticate:
// the window's 300 s lifetime, its secret and generation, the code-pairing attempts per
// window and per address, the pairings in progress, the one code confirmation that may
// wait for the user, and the per-address back-off after failed proofs.
//
// All of it lives in ServerState and changes only under the server-state lock. Two kinds
// of operation:
//   - those taking `Server&` alone take the lock themselves (the application's commands,
//     the view, the run task, the end of a pairing attempt);
//   - those taking `ServerState&` as well are called with the lock already held (the
//     handshake's short sections, and the operations above).
// Events are broadcast while the lock is held; the broadcast never waits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/server/server.hpp"

namespace mirevo {

// Code-pairing attempts one window admits; the next gets "pairing_limit".
inline constexpr std::uint32_t pairing_attempts_per_window = 10;
// Code-pairing attempts one address may make in one window; the next gets "rate_limited".
inline constexpr std::uint32_t pairing_attempts_per_address = 3;
// The first wait after a failed proof; each further failure doubles it up to the maximum.
inline constexpr std::chrono::seconds backoff_initial{1};
inline constexpr std::chrono::seconds backoff_max{300};
// An entry whose wait ended this long ago is forgotten at the next recorded failure.
inline constexpr std::chrono::seconds backoff_forget_after{300};
// The failure map never holds more addresses than this.
inline constexpr std::size_t backoff_max_entries = 1024;

// Who opens the window: the user (the add-phone panel) or the application on its own
// when the listener comes back. After a window ended with "limit" only the user may.
enum class WindowOpener : std::uint8_t { User, Automatic };

// How a window ends without a pairing; the PairingResult reason.
enum class WindowEnd : std::uint8_t {
    Expired,  // "expired": its deadline was found passed
    Closed,   // "closed": closed before its deadline
    Limit,    // "limit": the last admitted code attempt finished with 10 made
};
[[nodiscard]] std::string_view window_end_text(WindowEnd end) noexcept;

enum class PairingMethod : std::uint8_t { Qr, Code };
[[nodiscard]] std::string_view pairing_method_text(PairingMethod method) noexcept;  // "qr", "code"

// The guard of one pairing that has claimed the window (begin_pairing). It is ended
// exactly once, by end_pairing_attempt or, failing that, by its destructor: the server's
// pairings in progress go down by one and PairingResult {"paired" once mark_paired() was
// called, else "refused"; the method} is broadcast. Ending takes the server-state lock,
// so a live guard must never be destroyed or assigned over while that lock is held.
//
// Move-only; a moved-from or ended guard does nothing. The connection task keeps it in
// its slot (std::optional<PairingAttempt>) and hands it to the session, which marks it
// paired once attached.
class PairingAttempt {
public:
    PairingAttempt(PairingAttempt&& other) noexcept;
    PairingAttempt& operator=(PairingAttempt&& other);  // ends a live guard it replaces
    PairingAttempt(const PairingAttempt&) = delete;
    PairingAttempt& operator=(const PairingAttempt&) = delete;
    ~PairingAttempt();

    [[nodiscard]] PairingMethod method() const noexcept { return method_; }
    [[nodiscard]] bool paired() const noexcept { return paired_; }
    // Whether the guard still has its end to come.
    [[nodiscard]] bool live() const noexcept { return server_ != nullptr; }
    void mark_paired() noexcept { paired_ = true; }

private:
    friend PairingAttempt begin_pairing(const std::shared_ptr<Server>& server, ServerState& state,
                                        PairingMethod method);
    friend void end_pairing_attempt(PairingAttempt& attempt);
    PairingAttempt(std::shared_ptr<Server> server, PairingMethod method) noexcept;

    std::shared_ptr<Server> server_;  // null once ended or moved from
    PairingMethod method_;
    bool paired_ = false;
};

// --- Operations that take the server-state lock themselves. ---------------------------

// Opens a window for 300 s when allowed: nothing at all while the server is closed or
// updating, while a pairing is in progress, or for an automatic open after a "limit" end.
// Otherwise clears the limit flag; a window still open keeps its deadline, secret and
// counts (no event); one found passed is ended "expired" first. A new window has a fresh
// secret, counts 0 and generation + 1, and broadcasts PairingOpened, then Changed.
void open_pairing_window(Server& server, WindowOpener opener);

// Ends an open window: "expired" when its deadline has been reached, else "closed".
// Nothing without a window.
void close_pairing_window(Server& server);

// True while the deadline lies ahead. A window found passed is ended "expired" here.
[[nodiscard]] bool pairing_window_open(Server& server);

// Delivers the user's answer (true = allow) to the waiting code confirmation, only when
// its request id is `request`; otherwise nothing. No event: the waiting handshake
// broadcasts SasEnded when its wait ends.
void resolve_sas(Server& server, std::uint64_t request, bool allow);

// The end of one admitted code attempt of the window of `generation`, called exactly once
// per admitted attempt. An attempt of an older generation changes nothing. When it was
// the last one still running, 10 or more were admitted and the window is still open, the
// window ends with "limit".
void finish_pairing_attempt(Server& server, std::uint64_t generation);

// Ends the guard (see PairingAttempt); nothing when it was ended already.
void end_pairing_attempt(PairingAttempt& attempt);

// --- Operations called with the server-state lock held. -------------------------------

// Ends the window whatever its state: sets the limit flag for Limit and clears it
// otherwise; deadline none, fresh secret, counts 0, generation + 1; declines a waiting
// code confirmation (cancel_pending_sas); broadcasts PairingResult {reason}, then Changed.
void end_pairing_window(Server& server, ServerState& state, WindowEnd reason);

// Takes a waiting code confirmation out, answers it with decline (a waiter already gone
// is ignored) and broadcasts SasEnded {its request}. Nothing when none waits.
void cancel_pending_sas(Server& server, ServerState& state);

// Claims the window for one proven phone: deadline none, fresh secret, counts 0,
// generation + 1 (no PairingResult, no Changed, the limit flag untouched); declines
// another phone's waiting code confirmation; pairings in progress + 1. The caller has
// checked that the window is still the one it proved against (window_unchanged).
[[nodiscard]] PairingAttempt begin_pairing(const std::shared_ptr<Server>& server, ServerState& state,
                                           PairingMethod method);

// Admits one code-pairing attempt from `address` into the open window, or refuses it:
// "pairing_limit" once the window admitted 10, "rate_limited" once the address made 3.
// Admitted: the address's count, the window's attempts and its running attempts + 1.
[[nodiscard]] std::expected<void, std::string> admit_pairing_attempt(ServerState& state, const IpAddress& address);

// The address's back-off entry, if any.
[[nodiscard]] std::optional<Backoff> find_backoff(const ServerState& state, const IpAddress& address);
// Whether the address must still wait at `now` (its next allowed instant lies after now):
// the handshake then refuses it with "rate_limited".
[[nodiscard]] bool in_backoff(const ServerState& state, const IpAddress& address, SteadyTime now);
// Records a failed proof from `address` at `now`: entries whose wait ended 300 s or more
// before now are forgotten; the address waits 1 s, or twice its last wait up to 300 s;
// beyond 1024 addresses the one whose wait ends first is dropped.
void record_pairing_failure(ServerState& state, const IpAddress& address, SteadyTime now);
// Forgets the address's back-off (after a proven MAC or a completed pairing).
void clear_backoff(ServerState& state, const IpAddress& address);

// Whether the window is still the one of `generation` and open at `now`: the test before
// every claim, since the handshake releases the lock between its proof and the claim.
[[nodiscard]] bool window_unchanged(const ServerState& state, std::uint64_t generation, SteadyTime now) noexcept;

}  // namespace mirevo
