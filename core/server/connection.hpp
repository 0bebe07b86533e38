#pragma once
// The connection task: one per accepted TCP connection, spawned by the run task on a
// strand of its own. It completes TLS and the handshake under a 10 s deadline, racing the
// eviction signal, and continues in the phone's session on the same connection.
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/server/ip_address.hpp"
#include "core/server/oneshot.hpp"

namespace mirevo {

class Server;

// `peer` is the canonical address of the socket's remote end (its port is in the socket);
// `connection_number` and `evict` come from admit_connection. The task owns the pending
// entry of that number from its start (PendingConnectionGuard) and returns nothing.
asio::awaitable<void> handle_connection(std::shared_ptr<Server> server, asio::ip::tcp::socket socket,
                                        IpAddress peer, std::uint64_t connection_number,
                                        OneShotReceiver<Evicted> evict);

}  // namespace mirevo
