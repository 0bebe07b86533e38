#pragma once
// What the server tells the application, through its broadcast (Server::events). Texts
// are owned copies, so an event outlives whatever it was made from.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace mirevo {

// The index of each alternative in ServerEvent::value.
enum class ServerEventKind : std::uint8_t {
    SessionStarted = 0,
    SessionEnded = 1,
    SasRequested = 2,
    SasEnded = 3,
    Changed = 4,
    PairingOpened = 5,
    PairingResult = 6,
    ListenerChanged = 7,
    Refused = 8,
    PhoneChanged = 9,
    PresetsChanged = 10,
    PresetInteraction = 11,
    WakeBluetooth = 12,
};

struct ServerEvent {
    // A session attached and its set-up messages went out.
    struct SessionStarted {
        std::string id;
        std::string name;
        std::string os;
        std::string app;
        std::string aid;
        bool preset_mirror = false;
        bool motion = false;
        bool paired_now = false;  // the phone paired in this connection
        bool auto_idle = false;
        bool operator==(const SessionStarted&) const = default;
    };
    // An announced session ended; `reason` is one of the session end tokens.
    struct SessionEnded {
        std::string id;
        std::string reason;
        bool operator==(const SessionEnded&) const = default;
    };
    // A code pairing waits for the user's answer.
    struct SasRequested {
        std::uint64_t request = 0;
        std::string name;
        std::string model;
        std::string code;  // six digits with a space after the third: "012 345"
        bool operator==(const SasRequested&) const = default;
    };
    // Nobody waits for the answer to `request` any more.
    struct SasEnded {
        std::uint64_t request = 0;
        bool operator==(const SasEnded&) const = default;
    };
    // Something the view shows changed: fetch it again.
    struct Changed {
        bool operator==(const Changed&) const = default;
    };
    struct PairingOpened {
        bool operator==(const PairingOpened&) const = default;
    };
    // A pairing window ended ("expired", "closed", "limit", no method) or a pairing
    // attempt did ("paired" or "refused", method "qr" or "code").
    struct PairingResult {
        std::string reason;
        std::optional<std::string> method;
        bool operator==(const PairingResult&) const = default;
    };
    // The TCP listener came up or went down.
    struct ListenerChanged {
        bool operator==(const ListenerChanged&) const = default;
    };
    // A handshake was refused (any reason but "protocol").
    struct Refused {
        std::string reason;
        bool operator==(const Refused&) const = default;
    };
    // The phone's Bluetooth data changed.
    struct PhoneChanged {
        std::string id;
        bool operator==(const PhoneChanged&) const = default;
    };
    struct PresetsChanged {
        bool operator==(const PresetsChanged&) const = default;
    };
    struct PresetInteraction {
        bool operator==(const PresetInteraction&) const = default;
    };
    // The phone asks the desktop to wake its Bluetooth link; `session` is the number of
    // the session that asked, so a stale request can be told apart.
    struct WakeBluetooth {
        std::string id;
        std::uint64_t session = 0;
        bool operator==(const WakeBluetooth&) const = default;
    };

    // Alternatives in ServerEventKind order.
    std::variant<SessionStarted, SessionEnded, SasRequested, SasEnded, Changed, PairingOpened, PairingResult,
                 ListenerChanged, Refused, PhoneChanged, PresetsChanged, PresetInteraction, WakeBluetooth>
        value;

    [[nodiscard]] ServerEventKind kind() const noexcept { return static_cast<ServerEventKind>(value.index()); }
    bool operator==(const ServerEvent&) const = default;
};

static_assert(std::variant_size_v<decltype(ServerEvent::value)> == 13);

// "SessionStarted", "SessionEnded", …: the kind's name, for logs and test output.
[[nodiscard]] const char* server_event_kind_name(ServerEventKind kind) noexcept;

}  // namespace mirevo
