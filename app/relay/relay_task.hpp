#pragma once
// The task that runs the server-event relay: waits for the next event of the broadcast,
// relays it, and waits again, until the broadcast closes. Setup subscribes before the
// server's run task starts (so that no event is missed) and spawns this on the runtime
// with co_spawn(runtime, relay_server_events(...), asio::detached).
#include <asio/awaitable.hpp>

#include "app/relay/relay.hpp"
#include "core/server/broadcast.hpp"

namespace mirevo {

// Returns when every sender of the broadcast is gone and nothing is left to take; a lag
// (events overwritten before this receiver took them) is answered by relay_lag once per
// gap. Anything an event's handling throws (a poisoned lock) ends the task, as a thread
// would end.
asio::awaitable<void> relay_server_events(RelayServices services, BroadcastReceiver<ServerEvent> receiver);

}  // namespace mirevo
