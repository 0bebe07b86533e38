#pragma once
// The one object behind the phone link: the host identity in the forms the link needs,
// the PC name, the server state on which every phone-facing decision rests, a few side
// tables with locks of their own, and the broadcast through which the server tells the
// application what happened. Shared (std::shared_ptr) by the application, the run task,
// every connection task and every session; it lives until the process ends.
//
// Locks. All are blocking and held for a few reads or writes, never across a read, a
// write, a timer, a wait or an emit, and none while "phones.bin" is written (the
// registry's saver writes with no lock of the server held). Order: `state` may be held while one of `bt_linked`, `bt_carries`
// or `blocked_app` is taken (one at a time, never the reverse), and is taken before a
// session's preset-watch lock; `bt_view` and `pc_name` are always taken alone. A lock
// whose holder was left by an exception is poisoned (guarded.hpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/input/input_channel.hpp"
#include "core/preset/preset_mirror.hpp"
#include "core/server/broadcast.hpp"
#include "core/server/guarded.hpp"
#include "core/server/link_timing.hpp"
#include "core/server/pairing_state.hpp"
#include "core/server/pending_connection.hpp"
#include "core/server/server_event.hpp"
#include "core/server/session.hpp"
#include "core/store/phone_store.hpp"
#include "platform/clock.hpp"

namespace asio::ssl {
class context;
}

namespace mirevo {

class RegistrySaver;

inline constexpr std::uint16_t default_tcp_port = 47820;
inline constexpr std::uint16_t default_udp_port = 47821;
// The broadcast keeps this many events for a receiver that has not read them yet.
inline constexpr std::size_t server_event_capacity = 64;

// The platform functions that the sessions call, synchronously, from their tasks.
struct PlatformHooks {
    // The first four form one group: a session uses them only when all four are set
    // (has_input_hooks); without them it offers no text, layout or gamepad capability.
    // The locale name of the foreground window's keyboard layout, or none.
    std::function<std::optional<std::string>()> current_keyboard_layout;
    // The locale names of the installed keyboard layouts.
    std::function<std::vector<std::string>()> list_keyboard_layouts;
    // Asks for a switch to the given locale; whether a switch was requested.
    SwitchLayoutHook switch_keyboard_layout;
    // Whether the virtual-gamepad driver answers.
    std::function<bool()> probe_pad_driver;
    // Optional by itself: the default Bluetooth adapter's address, 12 upper-case hex
    // digits, or none.
    std::function<std::optional<std::string>()> bluetooth_adapter_address;

    [[nodiscard]] bool has_input_hooks() const noexcept {
        return current_keyboard_layout && list_keyboard_layouts && switch_keyboard_layout && probe_pad_driver;
    }
};

// Filled by setup and copied into the server.
struct ServerConfig {
    std::string kind = "windows";  // host kind told to phones (discovery, QR payload)
    std::string pc_name;           // first PC name; store_pc_name falls back to it
    std::string os = "windows";    // host status
    std::string version;           // the application's version, host status
    std::string bt_name;           // the computer's own name, host status
    std::optional<std::string> model;
    PlatformHooks hooks;
    std::uint16_t tcp_port = default_tcp_port;
    std::uint16_t udp_port = default_udp_port;
    // The connection's time limits; tests shorten them.
    LinkTiming timing;
    // Test hook: called on the session's strand each time a session loop wakes from its
    // wait for a source, or takes a read's frames in without waking. Empty in the program.
    std::function<void()> session_woke_for_tests;
    // Where the registry is written, off the io threads (RegistrySaver), the job to start
    // once the delay has passed: the blocking pool in the program (saves_runner). Empty: at
    // once, in the caller that asks for the write.
    std::function<void(std::chrono::milliseconds after, std::function<void()> job)> run_saves;
};

// Everything under the server-state mutex.
struct ServerState {
    std::optional<PendingSas> pending_sas;
    PhoneStore store;
    std::vector<PendingConnection> pending;  // oldest first
    PairingWindow window;
    std::map<IpAddress, Backoff> failures;  // at most 1024 entries; not reset with the window
    std::map<IpAddress, WastedConnections> wasted;  // at most 1024 entries (count_wasted_connection)
    SessionMap sessions;
    std::uint64_t pairings_in_progress = 0;  // live pairing-attempt guards
    // The last number handed out, shared by code-confirmation request ids and session
    // numbers: each takes the counter plus one, so neither repeats nor meets the other.
    std::uint64_t sas_requests = 0;
    std::uint64_t connections = 0;  // connections accepted so far; the next one's number is this plus one
    bool closed = false;    // the program is quitting: no new sessions, no pairing window
    bool updating = false;  // an update installation holds the server
    bool limit = false;     // the last pairing window ended with "limit"
    // The desktop's last choice of watch. A session of the chosen phone that is announced
    // later (a take-over, or a return after a gap) is given it at once, so the window
    // keeps seeing the phone it already watches without asking again.
    WatchChoice preset_watch;
};

class Server {
public:
    // Use create_server; this only assembles what it has made.
    Server(ServerConfig config, PhoneStore store, InputSender input, std::shared_ptr<platform::Clock> clock,
           std::string host_id, Sha256Digest fingerprint, std::shared_ptr<asio::ssl::context> tls_config);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Closes the broadcast: receivers take what is left and then see Closed.
    ~Server();

    // Unbounded, never waits; sessions and the run task send through it.
    const InputSender input;
    const ServerConfig config;
    const std::string host_id;          // 16 lower-case hex digits
    const Sha256Digest fingerprint;     // SHA-256 of the certificate DER
    const std::string fingerprint_hex;  // the same in 64 lower-case hex digits
    // TLS 1.2 and 1.3 with the host certificate; every connection accepts with it.
    const std::shared_ptr<asio::ssl::context> tls_config;
    // Monotonic time for deadlines and back-off, Unix time for the registry's stamps.
    const std::shared_ptr<platform::Clock> clock;
    // Capacity server_event_capacity; sending never waits and may happen under any lock.
    const BroadcastSender<ServerEvent> events;

    SharedGuarded<std::string> pc_name;
    Guarded<ServerState> state;
    // Phone id -> {"connected": bool, "paired": bool}, written by the Bluetooth monitor.
    Guarded<std::map<std::string, nlohmann::json, std::less<>>> bt_view;
    // Phone id -> what its Bluetooth link carries ("keys", "pad"), from the phone.
    Guarded<std::map<std::string, std::vector<std::string>, std::less<>>> bt_carries;
    // Phone id -> the phone's own "linked" report.
    Guarded<std::map<std::string, bool, std::less<>>> bt_linked;
    // The elevated program that refused injected input, if any.
    Guarded<std::optional<std::string>> blocked_app;

    std::atomic<std::uint16_t> udp_bound_port{0};  // 0 until the UDP socket is bound
    std::atomic<std::uint16_t> tcp_bound_port{0};  // 0 until the listener is bound
    std::atomic<bool> discovery_enabled{true};
    std::atomic<bool> listening{false};
    std::atomic<bool> preset_mirror_enabled{false};
    // Session tasks that have not ended yet (attached or still writing their closing
    // frame); the quit waits for it to reach 0 so that every phone is told "quit".
    std::atomic<std::size_t> running_sessions{0};
    // Accepted sockets not closed yet (LiveSocket); the run task accepts no more while
    // they reach its limit, so that the process always has descriptors for its files.
    std::atomic<std::size_t> live_sockets{0};
    // Writes the registry's changes (registry_saver.hpp). Last, so that it is flushed and
    // gone before the rest of the server.
    const std::unique_ptr<RegistrySaver> registry_saver;
};

// Reads or creates the host identity in the store's folder, builds the TLS configuration
// from it and assembles the server. The first error of the identity, the key, the
// certificate or the TLS configuration ends it, and nothing is built.
[[nodiscard]] std::expected<std::shared_ptr<Server>, std::string> create_server(
    ServerConfig config, PhoneStore store, InputSender input, std::shared_ptr<platform::Clock> clock);

// A receiver of every event sent after this call, in sending order.
[[nodiscard]] BroadcastReceiver<ServerEvent> subscribe_events(const Server& server);

// Sends an event to every receiver; never waits, and an event nobody receives is lost.
void broadcast(const Server& server, ServerEvent event);

}  // namespace mirevo
