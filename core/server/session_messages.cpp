/*
 * Builds what a session tells its phone: the capability list, the host status that carries it, the
 * offer of a motion stream and the closing frame. Each function works from its arguments and the
 * server's current values and returns the result without sending anything.
 */
#include "core/server/session_messages.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"

namespace mirevo {

// With null `hooks` the text, layout and gamepad entries are left out. Otherwise
// `probe_pad_driver` must be set, as it is called unchecked. "pad_driver" is always listed;
// "gamepad" only when the driver answers.
std::vector<std::string> feature_list(const PlatformHooks* hooks, bool mirror, bool motion) {
    std::vector<std::string> caps{"kbd", "mouse", "consumer", "bt", "auto_idle", "blocked", "pad_driver"};
    if (hooks != nullptr) {
        caps.emplace_back("text");
        caps.emplace_back("layout");
        if (hooks->probe_pad_driver()) caps.emplace_back("gamepad");
    }
    if (mirror) caps.emplace_back("preset_mirror_v1");
    if (motion) caps.emplace_back("motion");
    return caps;
}

std::string host_status_payload(const Server& server, const std::vector<std::string>& caps) {
    const ServerConfig& config = server.config;
    nlohmann::json status = {
        {"caps", caps},
        {"host", server.host_id},
        {"name", pc_name(server)},
        {"os", config.os},
        {"version", config.version},
    };
    // Two separate cases leave "bt" out: the hook is not set, and calling an empty std::function
    // would throw, or it is set but finds no address.
    if (config.hooks.bluetooth_adapter_address) {
        if (auto address = config.hooks.bluetooth_adapter_address()) status["bt"] = *address;
    }
    if (!config.bt_name.empty()) status["bt_name"] = config.bt_name;
    if (config.model && !config.model->empty()) status["model"] = *config.model;
    return compact_json(status);
}

bool qualifies_for_preset_mirror(const Server& server, const HelloDetails& hello) {
    return hello.preset_mirror && (hello.os == "ios" || hello.os == "android") && server.preset_mirror_enabled.load();
}

std::optional<MotionOffer> offer_motion(const Server& server, const HelloDetails& hello, const IpAddress& peer) {
    const std::uint16_t port = server.udp_bound_port.load();
    // Port 0 means the UDP socket is not bound, so there is nothing to offer.
    if (!hello.motion || port == 0) return std::nullopt;
    auto channel = std::make_shared<MotionChannel>();
    // Every offer gets a fresh key and stream id. The phone receives them as 64 and 16 hex digits,
    // while the channel keeps the same bytes for the server's side.
    random_bytes(channel->key);
    random_bytes(channel->sid);
    channel->peer = peer.canonical();
    MotionOffer offer;
    offer.payload = nlohmann::json{{"key", to_hex(channel->key)}, {"port", port}, {"sid", to_hex(channel->sid)}}.dump();
    offer.channel = std::move(channel);
    return offer;
}

ClosingFrame closing_frame(CloseCode code) {
    const auto close = [](std::string_view reason) {
        return ClosingFrame{SessionKind::Close, nlohmann::json{{"reason", reason}}.dump(), reason};
    };
    switch (code) {
        case CloseCode::TakenOver: return close("taken_over");
        case CloseCode::HostDisconnected: return close("host_disconnected");
        // Revocation differs in both frame kind and member name: an Error frame with
        // {"error":"revoked"}, not a Close frame with a "reason".
        case CloseCode::Revoked:
            return ClosingFrame{SessionKind::Error, nlohmann::json{{"error", "revoked"}}.dump(), "revoked"};
        case CloseCode::None:
        // Both codes leave the switch and end as {"reason":"quit"}.
        case CloseCode::Other: break;
    }
    return close("quit");
}

std::string compact_json(const nlohmann::json& value) {
    // Invalid UTF-8, for example in a computer name, is replaced by U+FFFD; the default handler
    // would throw. Valid non-ASCII text stays unescaped, and indent -1 keeps everything on one
    // line.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mirevo
