#pragma once
// Where the injector's records leave the program: the keyboard, mouse and media input of the
// PC, and one virtual Xbox 360 controller per phone session.
//
// The records keep the shape of the input records of the system the program was made for:
// keys by set-1 scan code (with the extended mark) or by virtual key, typed text as UTF-16
// units, relative mouse moves, wheel data in 1/120 notches, and the program's marker. One
// `send_inputs` call is one injection call: the portable code decides where a batch ends
// (one per message, one per typed character), and every backend keeps those boundaries.
//
// A sink is used by one thread at a time (the input thread); nothing in it is thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirevo::platform {

// "MVLK" read as a 32-bit number, first letter in the most significant byte. Every record
// that the injector builds carries it, so that the program can tell its own input apart.
inline constexpr std::uint64_t kInputMarker = 0x4D564C4B;

// Flags of a keyboard record.
namespace key_flag {
inline constexpr std::uint32_t extended_key = 0x0001;  // the scan code has the E0 prefix
inline constexpr std::uint32_t key_up = 0x0002;        // a release; without it, a press
inline constexpr std::uint32_t unicode = 0x0004;       // `scan` is a UTF-16 unit to type
inline constexpr std::uint32_t scan_code = 0x0008;     // go by `scan`, not by `virtual_key`
}  // namespace key_flag

// Flags of a mouse record; one record may carry several, handled in the order listed.
namespace mouse_flag {
inline constexpr std::uint32_t move = 0x0001;  // relative move by dx, dy (dy grows downwards)
inline constexpr std::uint32_t left_down = 0x0002;
inline constexpr std::uint32_t left_up = 0x0004;
inline constexpr std::uint32_t right_down = 0x0008;
inline constexpr std::uint32_t right_up = 0x0010;
inline constexpr std::uint32_t middle_down = 0x0020;
inline constexpr std::uint32_t middle_up = 0x0040;
inline constexpr std::uint32_t wheel = 0x0800;   // mouse_data: + away from the user
inline constexpr std::uint32_t hwheel = 0x1000;  // mouse_data: + to the right
inline constexpr std::uint32_t absolute = 0x8000;  // no backend here takes absolute moves
}  // namespace mouse_flag

// One wheel notch in `MouseInput::mouse_data`.
inline constexpr std::int32_t kWheelDelta = 120;

// The virtual keys that the injector sends by key rather than by scan code.
namespace virtual_key {
inline constexpr std::uint16_t pause = 0x13;
inline constexpr std::uint16_t browser_back = 0xA6;
inline constexpr std::uint16_t browser_home = 0xAC;
inline constexpr std::uint16_t volume_mute = 0xAD;
inline constexpr std::uint16_t volume_down = 0xAE;
inline constexpr std::uint16_t volume_up = 0xAF;
inline constexpr std::uint16_t media_next_track = 0xB0;
inline constexpr std::uint16_t media_prev_track = 0xB1;
inline constexpr std::uint16_t media_stop = 0xB2;
inline constexpr std::uint16_t media_play_pause = 0xB3;
}  // namespace virtual_key

struct MouseInput {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouse_data = 0;  // wheel data, kWheelDelta per notch
    std::uint32_t flags = 0;      // mouse_flag bits
    std::uint32_t time = 0;       // always 0: the system stamps the event
    std::uint64_t extra_info = kInputMarker;
    bool operator==(const MouseInput&) const = default;
};

struct KeyboardInput {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan = 0;    // set-1 scan code, or a UTF-16 unit with key_flag::unicode
    std::uint32_t flags = 0;   // key_flag bits
    std::uint32_t time = 0;    // always 0
    std::uint64_t extra_info = kInputMarker;
    bool operator==(const KeyboardInput&) const = default;
};

// One input record; the variant index is the record type (0 mouse, 1 keyboard).
using InputRecord = std::variant<MouseInput, KeyboardInput>;

enum class Transition { down, up };

// Makers of the records the injector sends.
[[nodiscard]] constexpr InputRecord key_by_scan_code(std::uint16_t scan, bool extended, Transition t) {
    return KeyboardInput{.scan = scan,
                         .flags = key_flag::scan_code | (extended ? key_flag::extended_key : 0u) |
                                  (t == Transition::up ? key_flag::key_up : 0u)};
}
// `extra_flags` carries the extended mark that media keys travel with.
[[nodiscard]] constexpr InputRecord key_by_virtual_key(std::uint16_t vk, std::uint16_t scan,
                                                        std::uint32_t extra_flags, Transition t) {
    return KeyboardInput{.virtual_key = vk,
                         .scan = scan,
                         .flags = extra_flags | (t == Transition::up ? key_flag::key_up : 0u)};
}
[[nodiscard]] constexpr InputRecord unicode_unit(std::uint16_t unit, Transition t) {
    return KeyboardInput{.scan = unit,
                         .flags = key_flag::unicode | (t == Transition::up ? key_flag::key_up : 0u)};
}
[[nodiscard]] constexpr InputRecord mouse_move(std::int32_t dx, std::int32_t dy) {
    return MouseInput{.dx = dx, .dy = dy, .flags = mouse_flag::move};
}
[[nodiscard]] constexpr InputRecord mouse_buttons(std::uint32_t flags) {
    return MouseInput{.flags = flags};
}
// `data` in 1/120 notches: kWheelDelta * notches.
[[nodiscard]] constexpr InputRecord mouse_wheel(std::int32_t data) {
    return MouseInput{.mouse_data = data, .flags = mouse_flag::wheel};
}
[[nodiscard]] constexpr InputRecord mouse_hwheel(std::int32_t data) {
    return MouseInput{.mouse_data = data, .flags = mouse_flag::hwheel};
}

// What one `send_inputs` call did with its records.
struct SendResult {
    SendResult() = default;
    SendResult(std::size_t accepted_records, std::size_t unsupported_records = 0)
        : accepted(accepted_records), unsupported(unsupported_records) {}

    // Records the system took into its input stream.
    std::size_t accepted = 0;
    // Records this backend has no way to express (typed text without a text path, keys it has
    // no code for, absolute moves). They are skipped and are no refusal by the system.
    std::size_t unsupported = 0;
    // A backend stops at the first record that it fails to deliver, so the records from
    // accepted + unsupported onwards were lost; when nothing failed, the two add up to the
    // call's size.
    //
    // Why the backend failed to deliver that record (a device write that failed); empty when
    // it did not fail. A failure is the backend's own, not a refusal by the system.
    std::string error;
    // Only for a call of typed text: the backend has no key free to type a character on yet
    // (each one it lends a character stays with it for a while, so that clients reading the
    // last press read the right character). Nothing of the call was sent; send the same
    // records again after this long. Zero otherwise.
    std::chrono::milliseconds retry_after{0};
    bool operator==(const SendResult&) const = default;
};

// XUSB button bits of an Xbox 360 controller report.
namespace xusb {
inline constexpr std::uint16_t dpad_up = 0x0001;
inline constexpr std::uint16_t dpad_down = 0x0002;
inline constexpr std::uint16_t dpad_left = 0x0004;
inline constexpr std::uint16_t dpad_right = 0x0008;
inline constexpr std::uint16_t start = 0x0010;
inline constexpr std::uint16_t back = 0x0020;
inline constexpr std::uint16_t left_thumb = 0x0040;
inline constexpr std::uint16_t right_thumb = 0x0080;
inline constexpr std::uint16_t left_shoulder = 0x0100;
inline constexpr std::uint16_t right_shoulder = 0x0200;
inline constexpr std::uint16_t guide = 0x0400;
inline constexpr std::uint16_t a = 0x1000;
inline constexpr std::uint16_t b = 0x2000;
inline constexpr std::uint16_t x = 0x4000;
inline constexpr std::uint16_t y = 0x8000;
}  // namespace xusb

// An Xbox 360 controller report, members in the order of the controller's gamepad state.
// Sticks: -32768 to 32767, y grows upwards. Triggers: 0 released to 255 fully pulled.
// All members 0 is the neutral report.
struct PadReport {
    std::uint16_t buttons = 0;  // xusb bits
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t thumb_lx = 0;
    std::int16_t thumb_ly = 0;
    std::int16_t thumb_rx = 0;
    std::int16_t thumb_ry = 0;
    bool operator==(const PadReport&) const = default;
};

class InputSink {
public:
    virtual ~InputSink() = default;  // unplugs every pad still plugged in

    // One injection call; records are delivered in order. An empty span does nothing.
    [[nodiscard]] virtual SendResult send_inputs(std::span<const InputRecord> records) = 0;

    // Makes and plugs in a wired Xbox 360 controller (vendor 0x045E, product 0x028E) owned
    // by session `owner`; ready for reports when this returns. On failure nothing is left
    // behind and a later call may try again. Plugging in an owner that has a pad keeps it.
    [[nodiscard]] virtual std::expected<void, std::string> plug_in_pad(std::uint64_t owner) = 0;
    // Sets the owner's pad to `report`. Fails when the owner has no pad or it is gone.
    [[nodiscard]] virtual std::expected<void, std::string> submit_pad(std::uint64_t owner,
                                                                      const PadReport& report) = 0;
    // Removes the owner's pad; nothing when it has none. Does not send a neutral report first.
    virtual void unplug_pad(std::uint64_t owner) = 0;

    // "uinput", "uinput+xtest", "xtest" or "none": for diagnostics.
    [[nodiscard]] virtual std::string_view backend() const = 0;
};

// Whether a virtual gamepad can be made now: /dev/uinput opens for writing (closed again at
// once; nothing is made). Keeps no state; any thread.
[[nodiscard]] bool probe_pad_driver();

// The state of the device node that virtual gamepads are made through: `ready` (it opens
// for writing), `missing` (there is no node: the uinput module is not loaded) or `denied`
// (it exists but this user may not write it: no seat rule gives it to the user).
enum class PadDevice : std::uint8_t { ready, missing, denied };
// What the pages are told: "ready", "missing" or "denied".
[[nodiscard]] std::string_view pad_device_text(PadDevice state) noexcept;
// The state from the error number of a failed open for writing (0: it opened).
[[nodiscard]] PadDevice pad_device_from_errno(int error) noexcept;
// /dev/uinput now; probe_pad_driver() is true exactly when this is `ready`. Any thread.
[[nodiscard]] PadDevice probe_pad_device();

// The stand-in: drops every record (all unsupported) and has no pad driver.
[[nodiscard]] std::unique_ptr<InputSink> create_dropping_input_sink();

// The backend for this session of the program, chosen once, at start: uinput when /dev/uinput
// opens for writing, else XTest when an X display is open (pads still through uinput
// whenever it becomes writable), else the stand-in. Typed text goes through XTest on an X11
// desktop, and as key presses of the current layout through uinput on a Wayland desktop,
// where XTest reaches only the windows of X11 programs.
struct InputSinkChoice {
    std::unique_ptr<InputSink> sink;
    // One line on what works and what does not; empty when everything does.
    std::string note;
};
[[nodiscard]] InputSinkChoice choose_system_input_sink();
// The same, writing the note (when there is one) on `diagnostics`.
[[nodiscard]] std::unique_ptr<InputSink> create_input_sink(std::ostream& diagnostics);

}  // namespace mirevo::platform
