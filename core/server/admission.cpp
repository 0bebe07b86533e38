#include "core/server/admission.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <utility>

#include "core/server/server.hpp"

namespace mirevo {
namespace {

bool unnamed(const PendingConnection& entry) { return !entry.phone_id.has_value(); }

std::size_t unnamed_from(const std::vector<PendingConnection>& pending, const IpAddress& address) {
    return static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), [&](const PendingConnection& e) {
        return unnamed(e) && e.address == address;
    }));
}

// Before an eviction: an entry whose first bytes wait in its socket has spoken, though its
// task (busy elsewhere on its thread) has not yet run to mark it.
void note_waiting_bytes(std::vector<PendingConnection>& pending) {
    for (PendingConnection& entry : pending) {
        int waiting = 0;
        if (!entry.spoke && entry.socket >= 0 && unnamed(entry) && ::ioctl(entry.socket, FIONREAD, &waiting) == 0 &&
            waiting > 0) {
            entry.spoke = true;
        }
    }
}

bool silent_from(const std::vector<PendingConnection>& pending, const IpAddress& address) {
    return std::any_of(pending.begin(), pending.end(), [&](const PendingConnection& e) {
        return unnamed(e) && e.address == address && !e.spoke;
    });
}

// Removes the oldest silent unnamed entry of `address`, else its oldest unnamed one, and
// fires its signal; the receiver may be gone already, and the fired value is then simply
// discarded.
void evict_oldest_unnamed(std::vector<PendingConnection>& pending, const IpAddress& address) {
    const auto ours = [&](const PendingConnection& e) { return unnamed(e) && e.address == address; };
    auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingConnection& e) {
        return ours(e) && !e.spoke;
    });
    if (found == pending.end()) found = std::find_if(pending.begin(), pending.end(), ours);
    if (found == pending.end()) return;
    OneShotSender<Evicted> signal = std::move(found->evict);
    const int socket = found->socket;
    pending.erase(found);
    // The signal first: its wake reaches the task's executor before the end of the stream
    // does, so the task sees an eviction, not a peer that went away.
    (void)signal.send(Evicted{});
    if (socket >= 0) (void)::shutdown(socket, SHUT_RDWR);
}

constexpr std::chrono::seconds waste_window{1};
constexpr std::size_t waste_addresses_limit = 1024;

// The connections of `address` wasted in the last one to two seconds, as of `now`.
std::uint32_t recently_wasted(const ServerState& state, const IpAddress& address, SteadyTime now) {
    const auto found = state.wasted.find(address);
    if (found == state.wasted.end()) return 0;
    const auto age = now - found->second.since;
    if (age >= 2 * waste_window) return 0;
    if (age >= waste_window) return found->second.count;
    return found->second.count + found->second.previous;
}

}  // namespace

Admission admit_connection(Server& server, const IpAddress& peer, int socket) {
    auto [sender, receiver] = make_oneshot<Evicted>();
    const SteadyTime now = server.clock->steady_now();
    auto state = server.state.lock();
    auto& pending = state->pending;

    if (unnamed_from(pending, peer) >= unnamed_per_address_limit) {
        note_waiting_bytes(pending);
        evict_oldest_unnamed(pending, peer);
    } else if (static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), unnamed)) >=
               unnamed_total_limit) {
        note_waiting_bytes(pending);
        // The address holding the most unnamed entries gives up its oldest; of addresses
        // tied at the most, the one whose connections came to nothing most often of late,
        // then one that holds an entry whose peer never spoke (a connection that sent its
        // first bytes is further along), then the one whose oldest entry is oldest overall
        // (the list is oldest first).
        std::tuple<std::size_t, std::uint32_t, bool> most{0, 0, false};
        const IpAddress* crowded = nullptr;
        for (const PendingConnection& entry : pending) {
            if (!unnamed(entry)) continue;
            const std::tuple<std::size_t, std::uint32_t, bool> weight{
                unnamed_from(pending, entry.address), recently_wasted(*state, entry.address, now),
                silent_from(pending, entry.address)};
            if (weight > most) {
                most = weight;
                crowded = &entry.address;
            }
        }
        if (crowded != nullptr) evict_oldest_unnamed(pending, IpAddress(*crowded));
    }

    const std::uint64_t number = ++state->connections;
    pending.push_back(PendingConnection{std::nullopt, number, std::move(sender), peer, socket});
    return Admission{number, std::move(receiver)};
}

void count_wasted_connection(Server& server, const IpAddress& peer) {
    const SteadyTime now = server.clock->steady_now();
    auto state = server.state.lock();
    auto& all = state->wasted;
    WastedConnections& recent = all[peer];
    const auto age = now - recent.since;
    if ((recent.count == 0 && recent.previous == 0) || age >= 2 * waste_window) {
        recent = WastedConnections{now, 0, 0};
    } else if (age >= waste_window) {
        recent = WastedConnections{now, 0, recent.count};
    }
    ++recent.count;
    // Past 1024 addresses, those quiet for two seconds are forgotten, and when none is, all
    // of them: a forgotten count only loses its tie-break.
    if (all.size() <= waste_addresses_limit) return;
    std::erase_if(all, [&](const auto& entry) { return now - entry.second.since >= 2 * waste_window; });
    if (all.size() > waste_addresses_limit) all.clear();
}

void note_spoke(PendingConnectionGuard& guard) {
    if (!guard.armed_ || !guard.server_) return;
    auto state = guard.server_->state.lock();
    for (PendingConnection& entry : state->pending) {
        if (entry.number == guard.number_) {
            entry.spoke = true;
            return;
        }
    }
}

PendingConnectionGuard::PendingConnectionGuard(std::shared_ptr<Server> server, std::uint64_t number) noexcept
    : server_(std::move(server)), number_(number) {}

PendingConnectionGuard::PendingConnectionGuard(PendingConnectionGuard&& other) noexcept
    : server_(std::move(other.server_)),
      number_(other.number_),
      armed_(std::exchange(other.armed_, false)),
      first_result_(other.first_result_) {}

PendingConnectionGuard::~PendingConnectionGuard() {
    try {
        (void)remove_pending_connection(*this);
    } catch (const LockPoisoned&) {
        // The state is broken already; a destructor cannot pass the panic on.
    }
}

bool remove_pending_connection(PendingConnectionGuard& guard) {
    if (!guard.armed_) return guard.first_result_;
    guard.armed_ = false;
    if (!guard.server_) return guard.first_result_;

    // The sender leaves the list under the lock but is let go after it: unfired, its
    // receiver then reads Closed, which is no eviction.
    OneShotSender<Evicted> unfired;
    {
        auto state = guard.server_->state.lock();
        auto& pending = state->pending;
        const auto found = std::find_if(pending.begin(), pending.end(),
                                        [&](const PendingConnection& e) { return e.number == guard.number_; });
        if (found != pending.end()) {
            unfired = std::move(found->evict);
            pending.erase(found);
            guard.first_result_ = true;
        }
    }
    return guard.first_result_;
}

}  // namespace mirevo
