#pragma once
// The server run task: puts the phone link on the local network. It binds the UDP socket
// (discovery probes and motion datagrams) and the TCP listener, marks the server
// listening, and then serves both for as long as it lives: every accepted connection is
// admitted into the pending handshakes and handed to a connection task of its own.
// When binding fails it closes the pairing window, has the windows refresh, waits and
// tries again.
//
// Threads: spawn run_server_task once on the executor of the multi-threaded io_context
// itself, not on a strand (asio::co_spawn(io, run_server_task(...), asio::detached)):
// the task makes a strand of its own for its sockets and loops, and one per connection
// task, where every handshake runs (from the task's executor, or beyond a second's share
// from `spare_handshake_executor`). The UDP loop and the accept loop run side by side on
// the task's strand, taking turns through its queue, so neither starves the other: a
// discovery reply being sent or a 20 ms receive pause never holds up accepts, nor a 100 ms
// accept pause the datagrams. No lock is held across an await.
//
// Descriptors: while the accepted sockets not closed yet reach the live-socket limit, the
// accept loop waits (the kernel's backlog holds what arrives meanwhile), so that a storm
// of connections never takes the descriptors that the registry's files need.
//
// Teardown: when the runtime shuts down under a serving task (the io_context stopped and
// destroyed), `listening` is cleared, ListenerChanged broadcast and both sockets closed.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/server/ip_address.hpp"
#include "core/server/oneshot.hpp"

namespace mirevo {

class Server;

// The signature of handle_connection (connection.hpp).
// The socket counts as live until the task that it was handed to has ended.
using ConnectionTask = std::function<asio::awaitable<void>(std::shared_ptr<Server>, asio::ip::tcp::socket, IpAddress,
                                                           std::uint64_t, OneShotReceiver<Evicted>)>;

struct RunTaskOptions {
    // Both sockets bind here: all IPv4 addresses in the program, loopback in tests.
    std::string bind_address = "0.0.0.0";
    // After a failed bind; then binding is tried again.
    std::chrono::milliseconds rebind_delay{5000};
    // After a failed accept, and after a UDP receive error other than refused, reset or
    // interrupted (those are received again at once).
    std::chrono::milliseconds accept_retry_delay{100};
    std::chrono::milliseconds receive_retry_delay{20};
    // The application's "changed" to every window, after a failed bind; may be empty.
    std::function<void()> emit_changed;
    // Each connection's handshake (TLS, hello, proof, code wait) runs on a strand of its own:
    // the first `usual_handshakes_per_second` accepted in each second on the task's own
    // io_context, the rest on the executor that `spare_handshake_executor` gives (called once
    // for each). The program gives an io_context whose threads run only on spare CPU time: a
    // phone connects at once even while every CPU is busy, and a stranger's storm of
    // handshakes never keeps a CPU from a thread that serves the phones. Empty: every
    // handshake runs on the task's io_context.
    std::function<asio::any_io_executor()> spare_handshake_executor;
    // Far more than a PC's phones ever start; a second's handshakes beyond it are strangers'.
    int usual_handshakes_per_second = 16;
    // Where each attached phone's session runs. Empty: it stays where its handshake ran.
    // Set: the executor that it gives for the connection, which must be that of an
    // io_context that one thread runs (the program's link thread), so the session needs no
    // strand; the socket moves there once the phone is attached, so that thread never runs
    // a stranger's TLS, hello or proof. Called on the task's strand, once per accept.
    std::function<asio::any_io_executor()> session_executor;
    // Accepted sockets that may be open at once; 0: live_socket_limit_for of the process's
    // soft descriptor limit.
    std::size_t live_socket_limit = 0;
    // Runs each accepted connection: handle_connection when empty. Tests put a recorder here.
    ConnectionTask connection_task;
    // A connection task that ended by an exception (a broken invariant) hands it here, after
    // its unwinding; may be empty (the exception is then dropped).
    std::function<void(std::exception_ptr)> task_panic;
};

// The TCP listener's backlog.
inline constexpr int listen_backlog = 128;

// The live-socket limit for a soft descriptor limit: a quarter of it, at most 512 (far more
// than a PC's phones and the 8 unnamed handshakes), at least 16. The other three quarters
// stay for the program's files, pipes and the web engine.
[[nodiscard]] std::size_t live_socket_limit_for(std::uint64_t soft_descriptor_limit) noexcept;

// Forever: run_server; when it fails, drop its error, close the pairing window, emit
// "changed", wait rebind_delay and run it again. Never returns while the runtime runs.
asio::awaitable<void> run_server_task(std::shared_ptr<Server> server, RunTaskOptions options);

// Binds UDP on config.udp_port, then TCP on config.tcp_port (listening with a backlog of
// 128; on failure the UDP socket is closed again), stores the bound ports in
// udp_bound_port and tcp_bound_port, sets `listening`, broadcasts ListenerChanged and serves. Returns only
// the error of a failed bind ("<what>: <os text> (os error N)"); nothing changes then.
// Runs on the task's strand; connection tasks get strands made from `io`.
asio::awaitable<std::string> run_server(std::shared_ptr<Server> server, const RunTaskOptions& options,
                                        asio::any_io_executor io);

// The UDP loop: whenever the socket is readable it reads every queued datagram, up to 64
// at a time with recvmmsg, each into a 512-byte buffer (a longer one arrives cut and
// matches nothing). The motion datagrams of each read go to handle_motion_datagrams as one
// batch, a discovery probe is answered from the same socket while discovery is enabled,
// anything else is ignored. After 8 reads in a row it lets the strand's other work run.
// Nothing is logged or broadcast.
asio::awaitable<void> receive_datagrams(std::shared_ptr<Server> server, asio::ip::udp::socket& socket,
                                        std::chrono::milliseconds retry_delay);

// The canonical IpAddress of a socket address (an IPv4-mapped IPv6 address as IPv4).
[[nodiscard]] IpAddress to_ip_address(const asio::ip::address& address) noexcept;

}  // namespace mirevo
