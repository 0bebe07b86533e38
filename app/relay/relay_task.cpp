/*
 * Hands each received event to the relay and finishes it before awaiting the next, so events are
 * handled in the order received.
 */
#include "app/relay/relay_task.hpp"

#include <variant>

#include "core/server/broadcast_async.hpp"

namespace mirevo {

// Both parameters are taken by value, so the coroutine's frame owns them; references could dangle
// once the spawning call has returned.
asio::awaitable<void> relay_server_events(RelayServices services, BroadcastReceiver<ServerEvent> receiver) {
    for (;;) {
        Received<ServerEvent> got = co_await async_receive(receiver);
        if (const auto* event = std::get_if<ServerEvent>(&got)) {
            relay_event(services, *event);
        } else if (std::holds_alternative<Lagged>(got)) {
            relay_lag(services);
        } else {
            co_return;
        }
    }
}

}  // namespace mirevo
