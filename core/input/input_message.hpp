#pragma once
// What travels on the input channel from the phone sessions, the server's UDP loop, the
// session close path and the quit sequence to the input pump.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/input/reply_channel.hpp"
#include "core/input/session_input.hpp"

namespace mirevo {

// One sample of the phone's trackpad motion.
struct MotionSample {
    std::uint64_t sequence = 0;  // the phone's sample number; later samples are larger
    // A mouse report without its kind byte: buttons, dx, dy, wheel, horizontal wheel.
    std::array<std::uint8_t, 5> report{};
    bool operator==(const MotionSample&) const = default;
};

// How a batch of motion samples came; the pump keeps separate counts of each.
enum class MotionTransport : std::uint8_t {
    Udp = 0,  // an encrypted motion datagram
    Tls = 1,  // a motion frame on the session's TLS connection
};

// The platform's keyboard-layout switch: takes a locale name ("en-US") and tells whether
// a change was requested. Called on the pump's thread; must not block for long.
using SwitchLayoutHook = std::function<bool(const std::string& locale)>;

// The index of each alternative in InputMessage::value.
enum class InputMessageTag : std::uint8_t {
    Report = 0,
    Motion = 1,
    Text = 2,
    Layout = 3,
    SessionEnded = 4,
    Sync = 5,
};

// Move-only (a Sync carries the one-reply sender).
//
// Report, Motion, Text and Layout carry their session's gate and are counted against it
// while they wait in the channel (see InputSender); the gate must be set when they are
// sent. SessionEnded and Sync are never counted.
struct InputMessage {
    // A raw report as the phone sent it, kind byte first (at most 10 bytes reach here).
    struct Report {
        std::vector<std::uint8_t> bytes;
        std::shared_ptr<SessionInput> input;
    };
    // Motion samples, oldest first.
    struct Motion {
        std::vector<MotionSample> samples;
        MotionTransport transport = MotionTransport::Tls;
        std::shared_ptr<SessionInput> input;
    };
    // Text to type, UTF-8, already cleaned of control characters by the session.
    struct Text {
        std::string text;
        std::shared_ptr<SessionInput> input;
    };
    // A keyboard-layout switch, carried through the channel so that it lands between the
    // keys queued before it and those queued after it.
    struct Layout {
        SwitchLayoutHook switch_keyboard_layout;
        std::string locale;
        std::shared_ptr<SessionInput> input;
    };
    // The session with this number has ended: the pump releases what it still holds down.
    struct SessionEnded {
        std::uint64_t session_number = 0;
    };
    // Answered by the pump once everything queued before it has been handled. The quit's
    // Sync also has the injector release its sink before the answer: pads unplugged, keys
    // lent to typed text given back; input after it is dropped.
    struct Sync {
        ReplySender reply;
        bool release_sink = false;
    };

    // Alternatives in InputMessageTag order.
    std::variant<Report, Motion, Text, Layout, SessionEnded, Sync> value;

    [[nodiscard]] InputMessageTag tag() const noexcept { return static_cast<InputMessageTag>(value.index()); }

    // Whether this message is counted against a session's gate (Report, Motion, Text, Layout).
    [[nodiscard]] bool is_counted() const noexcept { return value.index() <= 3; }

    // The gate of a counted message (null when it was not set), or null for SessionEnded
    // and Sync. Valid as long as the message lives.
    [[nodiscard]] SessionInput* session_input() const noexcept;

    // Puts the gate into a counted message; no effect on SessionEnded and Sync.
    void set_session_input(std::shared_ptr<SessionInput> input);
};

}  // namespace mirevo
