// Which input backend this run of the program uses, chosen once at start, and the stand-in.
#include <ostream>

#include "platform/linux/input_backends.hpp"

namespace mirevo::platform {
namespace {

constexpr const char* kUinputPath = "/dev/uinput";

class DroppingInputSink final : public InputSink {
public:
    SendResult send_inputs(std::span<const InputRecord> records) override {
        return SendResult(0, records.size());
    }
    std::expected<void, std::string> plug_in_pad(std::uint64_t) override {
        return std::unexpected("no pad driver");
    }
    std::expected<void, std::string> submit_pad(std::uint64_t, const PadReport&) override {
        return std::unexpected("no pad");
    }
    void unplug_pad(std::uint64_t) override {}
    std::string_view backend() const override { return "none"; }
};

std::expected<std::unique_ptr<InputSink>, std::string> open_xtest(
    [[maybe_unused]] std::shared_ptr<uinput::DeviceFactory> pad_factory) {
#if defined(MIREVO_HAVE_XTEST)
    return create_xtest_sink("", std::move(pad_factory));
#else
    return std::unexpected("this build has no X11 support");
#endif
}

}  // namespace

bool probe_pad_driver() { return uinput::check_writable(kUinputPath).has_value(); }

std::unique_ptr<InputSink> create_dropping_input_sink() { return std::make_unique<DroppingInputSink>(); }

std::string input_sink_note(const std::expected<void, std::string>& uinput,
                            const std::expected<void, std::string>& display) {
    const std::string prefix = "mirevo: input: ";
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

std::unique_ptr<InputSink> create_input_sink(std::ostream& diagnostics) {
    const auto factory = uinput::system_device_factory(kUinputPath);
    auto keyboard_mouse = factory->create(keyboard_mouse_description());
    // With uinput the X display only types text, and the uinput sink owns the pads; without
    // it, XTest keeps trying uinput for each new pad, in case the device node becomes writable.
    auto xtest = open_xtest(keyboard_mouse ? nullptr : factory);

    const auto note = input_sink_note(keyboard_mouse ? std::expected<void, std::string>{}
                                                     : std::unexpected(keyboard_mouse.error()),
                                      xtest ? std::expected<void, std::string>{} : std::unexpected(xtest.error()));
    if (!note.empty()) diagnostics << note << '\n';

    if (keyboard_mouse)
        return make_uinput_sink(std::move(*keyboard_mouse), factory, xtest ? std::move(*xtest) : nullptr);
    if (xtest) return std::move(*xtest);
    return create_dropping_input_sink();
}

}  // namespace mirevo::platform
