/*
 * Builds the shared `Server` object and carries its events to subscribers. `create_server` does
 * every step that can fail (clock check, identity, TLS configuration) first and returns the
 * failure as text, so the constructor receives only finished parts. Events go through one
 * broadcast channel held by the server: `broadcast` sends into it, and each `subscribe_events`
 * call gives a receiver of its own.
 */
#include "core/server/server.hpp"

#include <asio/ssl/context.hpp>

#include "core/crypto/digest.hpp"
#include "core/server/registry_saver.hpp"
#include "core/server/tls_config.hpp"
#include "core/store/identity.hpp"

namespace mirevo {
namespace {

// The starting window for a new server. Its secret is filled with random bytes at once, so it
// never holds a predictable default before a pairing is opened.
PairingWindow closed_window() {
    PairingWindow window;
    random_bytes(window.secret);
    return window;
}

}  // namespace

// The initializers of `pc_name` and `registry_saver` read the member `config`, not `config_in`,
// which has been moved from by then; `config` must therefore be declared before both.
Server::Server(ServerConfig config_in, PhoneStore store, InputSender input_in,
               std::shared_ptr<platform::Clock> clock_in, std::string host_id_in, Sha256Digest fingerprint_in,
               std::shared_ptr<asio::ssl::context> tls_config_in)
    : input(std::move(input_in)),
      config(std::move(config_in)),
      host_id(std::move(host_id_in)),
      fingerprint(fingerprint_in),
      fingerprint_hex(to_hex(fingerprint_in)),
      tls_config(std::move(tls_config_in)),
      clock(std::move(clock_in)),
      // The channel comes without a receiver: events sent before the first
      // subscribe_events reach nobody.
      events(make_broadcast<ServerEvent>(server_event_capacity)),
      pc_name(config.pc_name),
      state(ServerState{.pending_sas = std::nullopt,
                        .store = std::move(store),
                        .pending = {},
                        .window = closed_window(),
                        .failures = {},
                        .wasted = {},
                        .sessions = {},
                        .pairings_in_progress = 0,
                        .sas_requests = 0,
                        .connections = 0,
                        .closed = false,
                        .updating = false,
                        .limit = false,
                        .preset_watch = {}}),
      registry_saver(std::make_unique<RegistrySaver>(*this, config.run_saves)) {}

// Defined here because destroying the `unique_ptr` needs the complete `RegistrySaver`. That
// destructor flushes, which uses `state`, so the saver has to be destroyed before the members that
// a write uses.
Server::~Server() = default;

std::expected<std::shared_ptr<Server>, std::string> create_server(ServerConfig config, PhoneStore store,
                                                                  InputSender input,
                                                                  std::shared_ptr<platform::Clock> clock) {
    if (!clock) return std::unexpected("no clock");
    auto identity = load_or_create_identity(store);
    if (!identity) return std::unexpected(identity.error());

    // The fingerprint is the SHA-256 of the DER certificate, so a different certificate gives a
    // different fingerprint.
    const Sha256Digest fingerprint = sha256_digest(std::span<const std::uint8_t>(identity->cert_der));
    auto tls = make_tls_server_config(identity->cert_der, identity->key_der);
    if (!tls) return std::unexpected(tls.error());

    // `store` may be moved only now: the identity was loaded from it above.
    return std::make_shared<Server>(std::move(config), std::move(store), std::move(input), std::move(clock),
                                    std::move(identity->host_id), fingerprint, std::move(*tls));
}

BroadcastReceiver<ServerEvent> subscribe_events(const Server& server) { return server.events.subscribe(); }

// The send result is dropped, so a caller cannot tell whether anyone was listening.
void broadcast(const Server& server, ServerEvent event) { (void)server.events.send(std::move(event)); }

const char* server_event_kind_name(ServerEventKind kind) noexcept {
    switch (kind) {
        case ServerEventKind::SessionStarted: return "SessionStarted";
        case ServerEventKind::SessionEnded: return "SessionEnded";
        case ServerEventKind::SasRequested: return "SasRequested";
        case ServerEventKind::SasEnded: return "SasEnded";
        case ServerEventKind::Changed: return "Changed";
        case ServerEventKind::PairingOpened: return "PairingOpened";
        case ServerEventKind::PairingResult: return "PairingResult";
        case ServerEventKind::ListenerChanged: return "ListenerChanged";
        case ServerEventKind::Refused: return "Refused";
        case ServerEventKind::PhoneChanged: return "PhoneChanged";
        case ServerEventKind::PresetsChanged: return "PresetsChanged";
        case ServerEventKind::PresetInteraction: return "PresetInteraction";
        case ServerEventKind::WakeBluetooth: return "WakeBluetooth";
    }
    // Reached only by a value that matches no case above.
    return "unknown";
}

}  // namespace mirevo
