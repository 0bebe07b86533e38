#pragma once
// The Linux input backends behind `InputSink`, for the chooser and for tests. No X11 or
// kernel header reaches this file; the XTest backend is built only where X11 and XTest are
// found (MIREVO_HAVE_XTEST).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/input_sink.hpp"
#include "platform/linux/layout_keys.hpp"
#include "platform/linux/uinput_device.hpp"

namespace mirevo::platform {

// Wheel data in 1/120 notches to whole notches, carrying what is left of a notch in `rest`
// to the next record of the same wheel (towards zero, so the rest keeps the data's sign).
[[nodiscard]] inline std::int32_t take_wheel_notches(std::int64_t& rest, std::int32_t data) {
    rest += data;  // |rest| < 120 before, so this never overflows
    const auto notches = rest / kWheelDelta;
    rest -= notches * kWheelDelta;
    return static_cast<std::int32_t>(notches);
}

// The one virtual keyboard and mouse: every mapped key, the three buttons, relative moves
// and both wheels with their high-resolution axes.
[[nodiscard]] uinput::DeviceDescription keyboard_mouse_description();

// A wired Xbox 360 controller as Linux presents one: vendor 0x045E, product 0x028E.
[[nodiscard]] uinput::DeviceDescription xbox360_pad_description();

// The evdev events that take a pad from `before` to `after`: buttons, then sticks and
// triggers, then the d-pad hat; only what changed, no SYN_REPORT. evdev's stick y grows
// downwards, so y is turned over as the controller's own driver does (~y keeps the range).
[[nodiscard]] std::vector<uinput::Event> pad_events(const PadReport& before, const PadReport& after);

// The virtual gamepads, one per owner (session number), each its own uinput device.
class UinputPads {
public:
    explicit UinputPads(std::shared_ptr<uinput::DeviceFactory> factory);
    ~UinputPads();
    UinputPads(const UinputPads&) = delete;
    UinputPads& operator=(const UinputPads&) = delete;

    [[nodiscard]] std::expected<void, std::string> plug_in(std::uint64_t owner);
    [[nodiscard]] std::expected<void, std::string> submit(std::uint64_t owner, const PadReport& report);
    void unplug(std::uint64_t owner);

private:
    struct Pad;
    std::shared_ptr<uinput::DeviceFactory> factory_;
    std::map<std::uint64_t, std::unique_ptr<Pad>> pads_;
};

// Keys, buttons, moves and wheels through `keyboard_mouse` (made from keyboard_mouse_description());
// pads through `pad_factory`. Typed text (UTF-16 units) goes to `text_sink` in runs that keep
// the call's order; without one, text is unsupported: a uinput device has keys, not
// characters, and which character a key gives is up to the keyboard layout of the session.
// The two paths reach the display separately; the injector's pause after each typed
// character keeps a text in order with the keys around it.
[[nodiscard]] std::unique_ptr<InputSink> make_uinput_sink(std::unique_ptr<uinput::Device> keyboard_mouse,
                                                          std::shared_ptr<uinput::DeviceFactory> pad_factory,
                                                          std::unique_ptr<InputSink> text_sink);

// How the XTest backend lends keycodes to typed characters.
struct XTestOptions {
    // At most this many keycodes without a keysym are borrowed; the rest stay free for
    // other programs.
    std::size_t spare_keycodes = 16;
    // A keycode keeps its character at least this long after its last press, for clients
    // that look the keysym up late.
    std::chrono::milliseconds hold{1000};
};

// Keys, buttons, moves, wheels and pads as make_uinput_sink; typed text as key presses of
// the layout (`layout_keys`; none: the US layout) on the same device, for a session where
// nothing else reaches every window. A character that no key gives is unsupported.
[[nodiscard]] std::unique_ptr<InputSink> make_uinput_layout_sink(std::unique_ptr<uinput::Device> keyboard_mouse,
                                                                 std::shared_ptr<uinput::DeviceFactory> pad_factory,
                                                                 std::unique_ptr<LayoutKeys> layout_keys);

// XTest on the X display `display_name` (empty: $DISPLAY). Pads go through `pad_factory`
// when given, else there are none. The keycodes it borrows are given back when it is
// destroyed; those that a run of the program left bound are taken back when it is made.
[[nodiscard]] std::expected<std::unique_ptr<InputSink>, std::string> create_xtest_sink(
    const std::string& display_name, std::shared_ptr<uinput::DeviceFactory> pad_factory,
    XTestOptions options = {});

// What kind of desktop session this is: Wayland when WAYLAND_DISPLAY is set or
// XDG_SESSION_TYPE says "wayland" (an X display there is the compatibility server), else
// X11 when DISPLAY is set, else none.
enum class DesktopSession { x11, wayland, none };
[[nodiscard]] DesktopSession detect_desktop_session(const std::string& wayland_display,
                                                    const std::string& session_type, const std::string& x_display);

// What the chooser finds: the session, the uinput node, and how to open XTest (given the
// pad factory it should use, or none) and the layout's keys. Fakes in tests.
struct InputEnvironment {
    DesktopSession session = DesktopSession::none;
    std::shared_ptr<uinput::DeviceFactory> uinput;
    std::function<std::expected<std::unique_ptr<InputSink>, std::string>(std::shared_ptr<uinput::DeviceFactory>)>
        open_xtest;
    std::function<std::unique_ptr<LayoutKeys>()> layout_keys;
};

// The backend for `environment`, and the one line that says what works and what does not
// (empty when everything does):
// - X11: uinput, typing text through XTest; else XTest with no pads; else the stand-in.
// - Wayland: uinput, typing text as key presses of the layout; else XTest, which reaches
//   only X11 programs' windows; else the stand-in.
// - No display: uinput without text; else the stand-in.
[[nodiscard]] InputSinkChoice choose_input_sink(InputEnvironment environment);

// The line for an X11 session (or none) from the outcome of making the uinput device and of
// opening the X display; empty when both are there.
[[nodiscard]] std::string input_sink_note(const std::expected<void, std::string>& uinput,
                                          const std::expected<void, std::string>& display);

}  // namespace mirevo::platform
