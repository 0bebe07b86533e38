#pragma once
// The connection task: one per accepted TCP connection, spawned by the run task on a
// strand of its own, made from the runtime's io_context or, beyond a second's first
// handshakes, from the spare-time handshake threads'. It completes TLS and the handshake
// under a 10 s deadline, racing the eviction signal, and continues in the phone's session
// on the same connection: on the session executor when one is given (the program's link
// thread, which then never runs a stranger's TLS, hello or proof), else on its strand.
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/server/ip_address.hpp"
#include "core/server/oneshot.hpp"

namespace mirevo {

class Server;

// Counts one accepted socket in Server::live_sockets from its accept until this is let go
// of, which the connection task does after the socket has closed. Move-only.
class LiveSocket {
public:
    LiveSocket() = default;
    explicit LiveSocket(std::shared_ptr<Server> server) noexcept;
    LiveSocket(LiveSocket&& other) noexcept = default;
    LiveSocket& operator=(LiveSocket&& other) noexcept;
    LiveSocket(const LiveSocket&) = delete;
    LiveSocket& operator=(const LiveSocket&) = delete;
    ~LiveSocket();

private:
    void release() noexcept;
    std::shared_ptr<Server> server_;
};

// `peer` is the canonical address of the socket's remote end (its port is in the socket);
// `connection_number` and `evict` come from admit_connection. The task owns the pending
// entry of that number from its start (PendingConnectionGuard) and leaves the list before
// it closes the socket. Once the phone is attached and `session_executor` is set, the
// socket moves to that executor's io_context (its descriptor released into a new socket
// there) and the session runs on it as a task of its own, which holds `live` until the
// connection has closed; the connection task itself ends then. Returns nothing.
asio::awaitable<void> handle_connection(std::shared_ptr<Server> server, asio::ip::tcp::socket socket,
                                        IpAddress peer, std::uint64_t connection_number,
                                        OneShotReceiver<Evicted> evict, asio::any_io_executor session_executor = {},
                                        LiveSocket live = {});

}  // namespace mirevo
