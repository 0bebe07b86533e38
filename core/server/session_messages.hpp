#pragma once
// The session's frame kinds and the messages it builds: the capability list, the host
// status, the motion set-up and the closing frame of a close request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/server/control_slot.hpp"
#include "core/server/hello.hpp"
#include "core/server/ip_address.hpp"
#include "core/server/session.hpp"

namespace mirevo {

class Server;
struct PlatformHooks;

// Frame kinds of the session, both directions.
enum class SessionKind : std::uint8_t {
    HostStatus = 5,      // host to phone, first after attach
    Error = 6,           // host to phone: attach refused, or revoked
    Report = 17,         // raw input report, at most 10 bytes
    Text = 19,           // UTF-8 text, at most 4096 bytes
    MotionSetup = 20,    // host to phone, after the status when the phone has motion
    Motion = 21,         // one motion sample, 13 bytes
    Ping = 32,
    Pong = 33,
    Close = 48,          // both directions
    Layouts = 67,        // host to phone: the keyboard layouts
    Layout = 68,         // phone to host: switch the keyboard layout
    Bluetooth = 69,      // phone to host: its Bluetooth status
    BluetoothView = 70,  // host to phone: the desktop's view of the phone's Bluetooth device
    InputBlocked = 71,
    InputUnblocked = 72,
    Wake = 73,           // phone to host: wake my Bluetooth link
    Capabilities = 74,
    Reserved = 75,       // never handled; does not keep the session alive
    PresetMirror = 76,   // the preset mirror's frames; does not keep the session alive
};

[[nodiscard]] constexpr std::uint8_t kind_byte(SessionKind kind) noexcept { return static_cast<std::uint8_t>(kind); }

// Limits of the phone's input frames, in bytes.
inline constexpr std::size_t report_max_bytes = 10;
inline constexpr std::size_t text_max_bytes = 4096;
inline constexpr std::size_t motion_frame_bytes = 13;

// "kbd", "mouse", "consumer", "bt", "auto_idle", "blocked", "pad_driver"; then, with the
// input hooks, "text" and "layout", and "gamepad" only while probe_pad_driver says the
// driver answers; then "preset_mirror_v1" with a mirror and "motion" with motion.
// `hooks` is null when the session has no input hooks.
[[nodiscard]] std::vector<std::string> feature_list(const PlatformHooks* hooks, bool mirror, bool motion);

// Kind 5, keys in ascending order: "bt" (the adapter hook's address, when it gives one),
// "bt_name" and "model" (when set and not empty), "caps", "host", "name" (the PC name
// now), "os", "version". Calls the adapter hook.
[[nodiscard]] std::string host_status_payload(const Server& server, const std::vector<std::string>& caps);

// Whether a session qualifies for the preset mirror: asked for in the hello, an os of
// exactly "ios" or "android", and mirroring enabled on the server.
[[nodiscard]] bool qualifies_for_preset_mirror(const Server& server, const HelloDetails& hello);

// The motion stream a session offers: a fresh key and sid bound to the phone's address,
// and its kind 20 {"key","port","sid"}. None unless the phone asked for motion and the
// UDP socket is bound.
struct MotionOffer {
    std::shared_ptr<const MotionChannel> channel;
    std::string payload;
};
[[nodiscard]] std::optional<MotionOffer> offer_motion(const Server& server, const HelloDetails& hello,
                                                      const IpAddress& peer);

// What the session sends when a close is asked of it, and the end reason it gives:
// TakenOver and HostDisconnected a kind 48 with that reason, Revoked kind 6 "revoked",
// every other code (and a slot whose senders are gone) kind 48 "quit".
struct ClosingFrame {
    SessionKind kind;
    std::string payload;
    std::string_view reason;
};
[[nodiscard]] ClosingFrame closing_frame(CloseCode code);

// Compact JSON; a text that is not UTF-8 (a platform's, say) is sent with U+FFFD in place.
[[nodiscard]] std::string compact_json(const nlohmann::json& value);

}  // namespace mirevo
