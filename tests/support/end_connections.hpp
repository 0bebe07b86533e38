#pragma once
// Ends every connection of a server run by a test or a benchmark, as the program's quit
// would: each session closed "quit", a code waiting for the user cancelled, and every
// handshake still pending evicted. Header-only, so that bench/ can use it as well.
#include <string>

#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"
#include "core/server/session_table.hpp"

namespace mirevo::test {

// Under the state lock, which the caller holds as `state`.
inline void end_every_connection(Server& server, ServerState& state) {
    for (const std::string& id : collect_session_ids(state.sessions)) {
        close_phone_session(server, state, id, CloseCode::Other, "quit");
    }
    cancel_pending_sas(server, state);
    for (PendingConnection& entry : state.pending) (void)entry.evict.send(Evicted{});
    state.pending.clear();
}

}  // namespace mirevo::test
