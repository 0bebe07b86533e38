#pragma once
// Admission of accepted connections into the list of pending handshakes, with eviction
// of surplus unnamed handshakes, and the guard through which a connection task leaves
// that list.
//
// The rule: counting the new connection, at most 2 unnamed entries share one address and
// at most 8 unnamed entries are pending in all. An entry that carries a phone id (the
// hello named a phone of the registry) is never evicted and does not count. Of addresses
// that hold equally many, the one whose connections came to nothing most often of late
// gives way first, and then one holding a handshake whose peer has not sent a byte yet (a
// connection that spoke is further along than one that never did): a storm of strangers
// from many addresses evicts its own handshakes, not a phone's that is still in its TLS.
// Within the address that gives way, a silent entry goes before one that spoke.
#include <cstdint>
#include <memory>
#include <optional>

#include "core/server/ip_address.hpp"
#include "core/server/oneshot.hpp"

namespace mirevo {

class Server;

// Unnamed handshakes one address may hold at once, and all addresses together.
inline constexpr std::size_t unnamed_per_address_limit = 2;
inline constexpr std::size_t unnamed_total_limit = 8;

struct Admission {
    std::uint64_t number = 0;         // the connection's number: 1 for the first, never repeated
    OneShotReceiver<Evicted> evict;   // fires when the run task evicts the connection
};

// Under the state lock: evicts the oldest unnamed entry of `peer` when it already has 2,
// else, when 8 unnamed entries are pending, the oldest unnamed entry of the address that
// holds the most (of those tied, the one with the most wasted connections in its current
// and previous second, then one with a silent entry, then the one whose oldest entry is
// oldest); of the address's entries, the oldest silent one goes before the oldest that
// spoke. An entry has spoken once its task marked it (note_spoke) or bytes wait in its
// socket. Then numbers the connection and appends its unnamed entry, which keeps
// `socket` (the accepted socket's descriptor, or -1). An evicted entry's signal is fired
// (and discarded when its task has let go of the receiver), and then its socket is shut
// down in both directions: the peer sees the connection end at once, and the task's read
// ends, however busy the task's thread is. The descriptor itself is the task's to close.
[[nodiscard]] Admission admit_connection(Server& server, const IpAddress& peer, int socket = -1);

// Counts a connection of `peer` that ended without a session (refused, evicted, or its TLS
// failed) for the eviction's choice among tied addresses. Takes the server-state lock.
void count_wasted_connection(Server& server, const IpAddress& peer);

class PendingConnectionGuard;

// Marks the guard's entry as one whose peer has sent its first byte; nothing when the
// entry has left the list. Takes the server-state lock.
void note_spoke(PendingConnectionGuard& guard);

// Held by the connection task for its entry in the pending list. Releasing it, explicitly
// (remove_pending_connection) or by its destructor, removes the entry once. Releasing
// takes the server-state lock, so a guard must not be released or destroyed while that
// lock is held. The task releases it before it closes the entry's socket. Move-only.
class PendingConnectionGuard {
public:
    PendingConnectionGuard(std::shared_ptr<Server> server, std::uint64_t number) noexcept;
    PendingConnectionGuard(PendingConnectionGuard&& other) noexcept;
    PendingConnectionGuard& operator=(PendingConnectionGuard&&) = delete;
    PendingConnectionGuard(const PendingConnectionGuard&) = delete;
    PendingConnectionGuard& operator=(const PendingConnectionGuard&) = delete;
    ~PendingConnectionGuard();

    [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
    [[nodiscard]] bool armed() const noexcept { return armed_; }

private:
    friend bool remove_pending_connection(PendingConnectionGuard& guard);
    friend void note_spoke(PendingConnectionGuard& guard);
    std::shared_ptr<Server> server_;
    std::uint64_t number_;
    bool armed_ = true;
    bool first_result_ = false;  // what the first release answered
};

// The first call removes the guard's entry from the pending list (keeping the others'
// order) and lets go of its eviction sender without firing it: true when the entry was
// still there, false when the run task had evicted it. Every later call repeats the first
// answer. True means the connection was still admitted when it left the list.
[[nodiscard]] bool remove_pending_connection(PendingConnectionGuard& guard);

}  // namespace mirevo
