/*
 * Limits who may pair, through a window with a deadline, counts of code attempts, a claim that
 * blocks new windows and a back-off per address. A window is opened, code attempts are admitted
 * and later finished against its generation, and a proven phone claims it through begin_pairing,
 * whose guard reports the outcome when it ends. Opening, ending and claiming all pass through
 * renew_window, so a changed generation tells a handshake that its window is gone. No timer runs
 * here: a passed deadline takes effect when the next operation looks at it.
 */
#include "core/server/pairing_window.hpp"

#include <algorithm>
#include <utility>

#include "core/crypto/digest.hpp"

namespace mirevo {
namespace {

// What opening, ending and claiming share: a new secret and generation, counts cleared.
void renew_window(PairingWindow& window, std::optional<SteadyTime> deadline) {
    window.deadline = deadline;
    // Renewed on closing as well as on opening, so the secret of an ended or claimed window does
    // not stay in the state.
    random_bytes(window.secret);
    window.attempts = 0;
    window.in_flight = 0;
    window.attempts_by_address.clear();
    // Attempts still running hold the old number, so their late finish_pairing_attempt returns
    // early and leaves the new window's in_flight alone.
    ++window.generation;
}

// Not the opposite of is_open_at: without a deadline both are false, so a closed window is not
// ended a second time.
bool window_reached(const PairingWindow& window, SteadyTime now) noexcept {
    return window.deadline && now >= *window.deadline;
}

}  // namespace

std::string_view window_end_text(WindowEnd end) noexcept {
    switch (end) {
        case WindowEnd::Expired: return "expired";
        case WindowEnd::Closed: return "closed";
        case WindowEnd::Limit: return "limit";
    }
    return "closed";
}

std::string_view pairing_method_text(PairingMethod method) noexcept {
    return method == PairingMethod::Qr ? "qr" : "code";
}

// --- PairingAttempt -------------------------------------------------------------------

PairingAttempt::PairingAttempt(std::shared_ptr<Server> server, PairingMethod method) noexcept
    : server_(std::move(server)), method_(method) {}

// Moving the shared_ptr leaves the source's server_ null, and that null is what keeps its
// destructor from ending the pairing a second time.
PairingAttempt::PairingAttempt(PairingAttempt&& other) noexcept
    : server_(std::move(other.server_)), method_(other.method_), paired_(other.paired_) {}

PairingAttempt& PairingAttempt::operator=(PairingAttempt&& other) {
    if (this != &other) {
        // Must come before the members are overwritten, since the broadcast reads the old method_
        // and paired_. It takes the lock, which can throw LockPoisoned, so this operator is not
        // noexcept.
        end_pairing_attempt(*this);
        server_ = std::move(other.server_);
        method_ = other.method_;
        paired_ = other.paired_;
    }
    return *this;
}

PairingAttempt::~PairingAttempt() {
    try {
        end_pairing_attempt(*this);
    } catch (const LockPoisoned&) {
        // The state is broken already and every later operation on it panics; a
        // destructor cannot pass that on.
    }
}

void end_pairing_attempt(PairingAttempt& attempt) {
    if (!attempt.server_) return;
    // Emptying server_ before locking makes a repeated call return at once, even if the lock
    // throws. The local pointer is declared before the lock, so it is destroyed after it and keeps
    // the server alive until the unlock.
    const std::shared_ptr<Server> server = std::move(attempt.server_);
    attempt.server_.reset();
    auto state = server->state.lock();
    if (state->pairings_in_progress > 0) --state->pairings_in_progress;
    broadcast(*server, ServerEvent{ServerEvent::PairingResult{
                           std::string(attempt.paired_ ? "paired" : "refused"),
                           std::string(pairing_method_text(attempt.method_))}});
}

// --- Operations that take the lock ------------------------------------------------------

void open_pairing_window(Server& server, WindowOpener opener) {
    auto state = server.state.lock();
    // A claimed window has no deadline and looks closed, so the count of pairings in progress is
    // what stops a second window during a claim.
    if (state->closed || state->updating || state->pairings_in_progress > 0) return;
    if (opener == WindowOpener::Automatic && state->limit) return;
    state->limit = false;

    const SteadyTime now = server.clock->steady_now();
    if (state->window.is_open_at(now)) return;
    // Listeners hear of the old window's end before PairingOpened. The generation moves twice on
    // this path, for example from 4 to 6.
    if (window_reached(state->window, now)) end_pairing_window(server, *state, WindowEnd::Expired);

    renew_window(state->window, now + pairing_window_lifetime);
    broadcast(server, ServerEvent{ServerEvent::PairingOpened{}});
    broadcast(server, ServerEvent{ServerEvent::Changed{}});
}

void close_pairing_window(Server& server) {
    auto state = server.state.lock();
    if (!state->window.deadline) return;
    const SteadyTime now = server.clock->steady_now();
    end_pairing_window(server, *state, window_reached(state->window, now) ? WindowEnd::Expired : WindowEnd::Closed);
}

bool pairing_window_open(Server& server) {
    auto state = server.state.lock();
    if (!state->window.deadline) return false;
    if (state->window.is_open_at(server.clock->steady_now())) return true;
    end_pairing_window(server, *state, WindowEnd::Expired);
    return false;
}

void resolve_sas(Server& server, std::uint64_t request, bool allow) {
    auto state = server.state.lock();
    // The id check drops a late answer: one meant for request 7 does nothing once request 8 is
    // waiting.
    if (!state->pending_sas || state->pending_sas->request != request) return;
    PendingSas taken = std::move(*state->pending_sas);
    state->pending_sas.reset();
    // Answered under the lock like a cancellation, so the two cannot both reach the
    // waiter; the send never waits.
    (void)taken.answer.send(allow);
}

void finish_pairing_attempt(Server& server, std::uint64_t generation) {
    auto state = server.state.lock();
    PairingWindow& window = state->window;
    if (window.generation != generation) return;
    const std::uint32_t running = window.in_flight;
    window.in_flight = running > 0 ? running - 1 : 0;
    // Uses the count from before the decrement. With 10 admitted and 2 running, the first to
    // finish sees 2 and leaves the window open, the second sees 1 and ends it. A window already
    // past its deadline is left for another operation to end as expired.
    if (running <= 1 && window.attempts >= pairing_attempts_per_window &&
        window.is_open_at(server.clock->steady_now())) {
        end_pairing_window(server, *state, WindowEnd::Limit);
    }
}

// --- Operations with the lock held ----------------------------------------------------

void end_pairing_window(Server& server, ServerState& state, WindowEnd reason) {
    state.limit = reason == WindowEnd::Limit;
    renew_window(state.window, std::nullopt);
    // Runs before the broadcasts below, so listeners get SasEnded, if a confirmation waited, then
    // PairingResult, then Changed.
    cancel_pending_sas(server, state);
    broadcast(server, ServerEvent{ServerEvent::PairingResult{std::string(window_end_text(reason)), std::nullopt}});
    broadcast(server, ServerEvent{ServerEvent::Changed{}});
}

void cancel_pending_sas(Server& server, ServerState& state) {
    if (!state.pending_sas) return;
    PendingSas taken = std::move(*state.pending_sas);
    state.pending_sas.reset();
    (void)taken.answer.send(false);
    broadcast(server, ServerEvent{ServerEvent::SasEnded{taken.request}});
}

PairingAttempt begin_pairing(const std::shared_ptr<Server>& server, ServerState& state, PairingMethod method) {
    renew_window(state.window, std::nullopt);
    cancel_pending_sas(*server, state);
    // Raised in the same lock hold that closes the window, so no new window can open in between.
    // The returned guard owes the matching decrement.
    ++state.pairings_in_progress;
    return PairingAttempt(server, method);
}

std::expected<void, std::string> admit_pairing_attempt(ServerState& state, const IpAddress& address) {
    PairingWindow& window = state.window;
    if (window.attempts >= pairing_attempts_per_window) return std::unexpected("pairing_limit");
    // Creates a zero count on an address's first attempt. The window's limit is tested first, so a
    // full window adds no entry here.
    std::uint32_t& from_address = window.attempts_by_address[address];
    if (from_address >= pairing_attempts_per_address) return std::unexpected("rate_limited");
    ++from_address;
    ++window.attempts;
    ++window.in_flight;
    return {};
}

// Returns a copy, which stays valid after the entry is erased or the lock released.
std::optional<Backoff> find_backoff(const ServerState& state, const IpAddress& address) {
    const auto found = state.failures.find(address);
    if (found == state.failures.end()) return std::nullopt;
    return found->second;
}

bool in_backoff(const ServerState& state, const IpAddress& address, SteadyTime now) {
    const auto entry = find_backoff(state, address);
    return entry && now < entry->next_allowed;
}

void record_pairing_failure(ServerState& state, const IpAddress& address, SteadyTime now) {
    auto& failures = state.failures;
    // Runs before the lookup, so an address whose wait ended 300 s ago or more starts again at 1 s
    // instead of doubling.
    std::erase_if(failures, [now](const auto& item) { return item.second.next_allowed + backoff_forget_after <= now; });

    std::chrono::steady_clock::duration wait = backoff_initial;
    if (const auto found = failures.find(address); found != failures.end()) {
        // Doubled without overflow: anything past half the maximum is the maximum.
        const auto last = found->second.backoff;
        // Repeated failures wait 1, 2, 4 and so on up to 256 s, then 300 s, because 256 is more
        // than half of the maximum.
        wait = last > std::chrono::steady_clock::duration(backoff_max) / 2
                   ? std::chrono::steady_clock::duration(backoff_max)
                   : std::min<std::chrono::steady_clock::duration>(last * 2, backoff_max);
    }
    failures[address] = Backoff{now + wait, wait};

    while (failures.size() > backoff_max_entries) {
        // Of equal instants, the first met in the map's order goes.
        const auto earliest = std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
            return a.second.next_allowed < b.second.next_allowed;
        });
        failures.erase(earliest);
    }
}

void clear_backoff(ServerState& state, const IpAddress& address) { state.failures.erase(address); }

// The generation catches a window that was ended or replaced since the proof began; the deadline
// catches one that has run out but that no operation has ended yet.
bool window_unchanged(const ServerState& state, std::uint64_t generation, SteadyTime now) noexcept {
    return state.window.generation == generation && state.window.is_open_at(now);
}

}  // namespace mirevo
