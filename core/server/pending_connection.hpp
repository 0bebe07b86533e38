#pragma once
// A connection that is still in its handshake, as the run task admits it and the
// connection task keeps it. Lives in ServerState::pending, oldest first.
#include <cstdint>
#include <optional>
#include <string>

#include "core/server/ip_address.hpp"
#include "core/server/oneshot.hpp"

namespace mirevo {

struct PendingConnection {
    // Set once the hello names a phone of the registry; an entry without it is "unnamed"
    // and may be evicted.
    std::optional<std::string> phone_id;
    std::uint64_t number = 0;         // unique for the life of the server
    OneShotSender<Evicted> evict;     // fired when the run task evicts the entry
    IpAddress address;                // the peer's address; its port is not kept
    // The connection's socket, shut down when the entry is evicted; -1 for none. The
    // connection task closes it only after its entry has left the list, so the number
    // names this connection's socket for as long as the entry is there.
    int socket = -1;
    // The peer has sent its first byte (marked by the connection task before its TLS
    // reads): of one address's unnamed entries, a silent one gives way first.
    bool spoke = false;
};

}  // namespace mirevo
