// Which input backend this run of the program uses, chosen once at start, and the stand-in.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "platform/linux/input_backends.hpp"

namespace mirevo::platform {
namespace {

// The device node behind both the readiness probe and the system device factory, so the two cannot
// disagree about which node counts.
constexpr const char* kUinputPath = "/dev/uinput";
constexpr const char* kPrefix = "mirevo: input: ";

class DroppingInputSink final : public InputSink {
public:
    SendResult send_inputs(std::span<const InputRecord> records) override { return SendResult(0, records.size()); }
    std::expected<void, std::string> plug_in_pad(std::uint64_t) override {
        return std::unexpected("no pad driver");
    }
    std::expected<void, std::string> submit_pad(std::uint64_t, const PadReport&) override {
        return std::unexpected("no pad");
    }
    void unplug_pad(std::uint64_t) override {}
    std::string_view backend() const override { return "none"; }
};

// Turns an unset variable into an empty string, since building a std::string from a null pointer
// is undefined. Unset and set-but-empty therefore look the same to detect_desktop_session.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

// The yes-or-no form of the probe: a missing node and a refused one both give false.
bool probe_pad_driver() { return probe_pad_device() == PadDevice::ready; }

std::string_view pad_device_text(PadDevice state) noexcept {
    switch (state) {
        case PadDevice::ready: return "ready";
        case PadDevice::missing: return "missing";
        case PadDevice::denied: return "denied";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast. The switch has
    // no default, so a compiler can warn when an enumerator is added without its text.
    return "denied";
}

// Sorts the outcome of opening the node into three states. Whatever is neither success nor one of
// the "missing" errors counts as denied: EACCES does, and so does an unrelated failure such as
// EMFILE.
PadDevice pad_device_from_errno(int error) noexcept {
    if (error == 0) return PadDevice::ready;
    // No node, or a node without its driver behind it: the module is not loaded.
    if (error == ENOENT || error == ENODEV || error == ENXIO) return PadDevice::missing;
    return PadDevice::denied;
}

// Opens the node and closes it again without creating a device. The answer holds for that moment
// only: permissions or the module can change before a real device is made.
PadDevice probe_pad_device() {
    const int fd = ::open(kUinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // errno is read straight after the failed open, before another call can overwrite it.
    if (fd < 0) return pad_device_from_errno(errno);
    ::close(fd);
    return PadDevice::ready;
}

std::unique_ptr<InputSink> create_dropping_input_sink() { return std::make_unique<DroppingInputSink>(); }

// Wayland is tested first because such a session often sets DISPLAY too: ("", "wayland", ":0")
// gives wayland, while ("", "tty", ":0") gives x11. The session type is compared exactly, so
// "Wayland" with a capital does not match.
DesktopSession detect_desktop_session(const std::string& wayland_display, const std::string& session_type,
                                      const std::string& x_display) {
    if (!wayland_display.empty() || session_type == "wayland") return DesktopSession::wayland;
    if (!x_display.empty()) return DesktopSession::x11;
    return DesktopSession::none;
}

// The order of the tests matters: error() may be read only on an outcome that failed, and each
// branch has ruled out success for the one it quotes. With uinput there and the display failed as
// "DISPLAY is not set", the line reads "mirevo: input: typed text needs an X display (DISPLAY is
// not set); ...".
std::string input_sink_note(const std::expected<void, std::string>& uinput,
                            const std::expected<void, std::string>& display) {
    const std::string prefix = kPrefix;
    if (uinput && display) return {};
    if (uinput)
        return prefix + "typed text needs an X display (" + display.error() +
               "); keys, mouse and gamepads go through /dev/uinput";
    if (display)
        return prefix + "/dev/uinput is not usable (" + uinput.error() +
               "); input goes through XTest and there are no virtual gamepads";
    return prefix + "/dev/uinput is not usable (" + uinput.error() + ") and there is no X display (" +
           display.error() + "); phone input is dropped and there are no virtual gamepads";
}

// Tries uinput first and lets its outcome, together with the session, pick the sink.
// `environment.uinput` must not be null, as it is used at once; the two function members may be
// empty. Failures on the way do not end the choice: their texts go into the note and the next
// backend is tried.
InputSinkChoice choose_input_sink(InputEnvironment environment) {
    // This really creates the keyboard and mouse rather than probing for them. On success the
    // device is moved into the sink chosen below, which then owns it.
    auto keyboard_mouse = environment.uinput->create(keyboard_mouse_description());
    InputSinkChoice choice;
    if (environment.session == DesktopSession::wayland) {
        // XTest reaches only the X compatibility server's windows here: uinput goes first,
        // and typed text becomes key presses of the layout.
        if (keyboard_mouse) {
            choice.note = std::string(kPrefix) +
                          "Wayland session: keys, mouse and gamepads go through /dev/uinput; typed text is typed "
                          "as key presses of the current layout, and characters it has no key for are dropped";
            // With no layout source the sink gets a null pointer, which it takes as the US layout.
            choice.sink = make_uinput_layout_sink(std::move(*keyboard_mouse), environment.uinput,
                                                  environment.layout_keys ? environment.layout_keys() : nullptr);
            return choice;
        }
        // An empty opener is treated like a failed one, so the code below has a single error path
        // and a text to quote.
        auto xtest = environment.open_xtest ? environment.open_xtest(environment.uinput)
                                            : std::unexpected(std::string("no X display"));
        if (xtest) {
            choice.note = std::string(kPrefix) + "Wayland session and /dev/uinput is not usable (" +
                          keyboard_mouse.error() +
                          "): input goes through XTest and reaches only the windows of X11 programs; there are "
                          "no virtual gamepads";
            choice.sink = std::move(*xtest);
            return choice;
        }
        // Both error() calls are valid here, because the branches for a usable uinput and a usable
        // XTest have already returned.
        choice.note = std::string(kPrefix) + "Wayland session, /dev/uinput is not usable (" + keyboard_mouse.error() +
                      ") and there is no X display (" + xtest.error() +
                      "); phone input is dropped and there are no virtual gamepads";
        choice.sink = create_dropping_input_sink();
        return choice;
    }

    // With uinput the X display only types text, and the uinput sink owns the pads; without
    // it, XTest keeps trying uinput for each new pad, in case the device node becomes writable.
    std::expected<std::unique_ptr<InputSink>, std::string> xtest = std::unexpected(std::string("DISPLAY is not set"));
    if (environment.session == DesktopSession::x11 && environment.open_xtest)
        xtest = environment.open_xtest(keyboard_mouse ? nullptr : environment.uinput);
    // The note needs only success or an error text, so each outcome is reduced to that. The device
    // and the XTest sink stay where they are, to be moved out below.
    choice.note = input_sink_note(
        keyboard_mouse ? std::expected<void, std::string>{} : std::unexpected(keyboard_mouse.error()),
        xtest ? std::expected<void, std::string>{} : std::unexpected(xtest.error()));
    if (keyboard_mouse)
        choice.sink = make_uinput_sink(std::move(*keyboard_mouse), environment.uinput, xtest ? std::move(*xtest) : nullptr);
    else if (xtest)
        choice.sink = std::move(*xtest);
    else
        choice.sink = create_dropping_input_sink();
    return choice;
}

// Fills the environment from the real system and hands it to the chooser. The lambdas open nothing
// until the chooser calls them, so a session without a display never tries X through them. The
// empty display name stands for $DISPLAY.
InputSinkChoice choose_system_input_sink() {
    InputEnvironment environment;
    environment.session = detect_desktop_session(env("WAYLAND_DISPLAY"), env("XDG_SESSION_TYPE"), env("DISPLAY"));
    environment.uinput = uinput::system_device_factory(kUinputPath);
#if defined(MIREVO_HAVE_XTEST)
    environment.open_xtest = [](std::shared_ptr<uinput::DeviceFactory> pads) { return create_xtest_sink("", std::move(pads)); };
    environment.layout_keys = []() -> std::unique_ptr<LayoutKeys> {
        // The X compatibility server mirrors the desktop's layout; without it, US.
        if (auto keys = create_x11_layout_keys("")) return std::move(*keys);
        return us_layout_keys();
    };
#else
    environment.layout_keys = [] { return us_layout_keys(); };
#endif
    return choose_input_sink(std::move(environment));
}

std::unique_ptr<InputSink> create_input_sink(std::ostream& diagnostics) {
    auto choice = choose_system_input_sink();
    if (!choice.note.empty()) diagnostics << choice.note << '\n';
    // The move is required: a member of a local is not moved implicitly on return, and a
    // unique_ptr cannot be copied.
    return std::move(choice.sink);
}

}  // namespace mirevo::platform
