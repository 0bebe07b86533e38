// The chooser of the input backend as a table over the session it finds, with a fake uinput
// node and a fake XTest opener, and the typed text of a Wayland session as key presses.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/input_backends.hpp"
#include "tests/platform/fake_uinput.hpp"

namespace mirevo::platform {
namespace {

using uinput::Event;

class NamedSink final : public InputSink {
public:
    explicit NamedSink(std::string name) : name_(std::move(name)) {}
    SendResult send_inputs(std::span<const InputRecord> records) override { return SendResult(records.size()); }
    std::expected<void, std::string> plug_in_pad(std::uint64_t) override { return std::unexpected("none"); }
    std::expected<void, std::string> submit_pad(std::uint64_t, const PadReport&) override {
        return std::unexpected("none");
    }
    void unplug_pad(std::uint64_t) override {}
    std::string_view backend() const override { return name_; }

private:
    std::string name_;
};

struct ChooserCase {
    const char* name;
    DesktopSession session;
    bool uinput;  // the node takes a device
    bool xtest;   // an X display with XTest opens
    std::string backend;
    std::string note;       // the one line said on stderr and in the recent-events log; empty: none
    bool asks_xtest;        // whether the chooser opens XTest at all
    bool xtest_gets_pads;   // XTest is given the uinput node for pads
};
void PrintTo(const ChooserCase& c, std::ostream* os) { *os << c.name; }

const std::string kNoUinput = "/dev/uinput is not usable (cannot open /dev/uinput: Permission denied (os error 13))";
const std::string kNoDisplay = "there is no X display (cannot open X display :0)";

const ChooserCase kCases[] = {
    {"X11WithUinput", DesktopSession::x11, true, true, "uinput+xtest", "", true, false},
    {"X11WithUinputWithoutXTest", DesktopSession::x11, true, false, "uinput",
     "mirevo: input: typed text needs an X display (cannot open X display :0); keys, mouse and gamepads go through "
     "/dev/uinput",
     true, false},
    {"X11WithoutUinput", DesktopSession::x11, false, true, "xtest",
     "mirevo: input: " + kNoUinput + "; input goes through XTest and there are no virtual gamepads", true, true},
    {"X11WithoutEither", DesktopSession::x11, false, false, "none",
     "mirevo: input: " + kNoUinput + " and " + kNoDisplay + "; phone input is dropped and there are no virtual gamepads",
     true, true},
    {"WaylandWithUinput", DesktopSession::wayland, true, true, "uinput+layout",
     "mirevo: input: Wayland session: keys, mouse and gamepads go through /dev/uinput; typed text is typed as key "
     "presses of the current layout, and characters it has no key for are dropped",
     false, false},
    {"WaylandWithoutUinput", DesktopSession::wayland, false, true, "xtest",
     "mirevo: input: Wayland session and " + kNoUinput +
         ": input goes through XTest and reaches only the windows of X11 programs; there are no virtual gamepads",
     true, true},
    {"WaylandWithoutEither", DesktopSession::wayland, false, false, "none",
     "mirevo: input: Wayland session, " + kNoUinput + " and " + kNoDisplay +
         "; phone input is dropped and there are no virtual gamepads",
     true, true},
    {"NoDisplayWithUinput", DesktopSession::none, true, false, "uinput",
     "mirevo: input: typed text needs an X display (DISPLAY is not set); keys, mouse and gamepads go through "
     "/dev/uinput",
     false, false},
    {"NoDisplayAtAll", DesktopSession::none, false, false, "none",
     "mirevo: input: " + kNoUinput +
         " and there is no X display (DISPLAY is not set); phone input is dropped and there are no virtual gamepads",
     false, false},
};

class InputChooser : public ::testing::TestWithParam<ChooserCase> {};

// Each session as the program can find it, the backend it gets and the one line that says
// what works there and what does not.
TEST_P(InputChooser, TakesTheBackendThatReachesTheDesktopAndSaysWhatIsMissingInOneLine) {
    const auto& c = GetParam();
    auto factory = std::make_shared<testing::FakeDeviceFactory>();
    if (!c.uinput) factory->fail_create = "cannot open /dev/uinput: Permission denied (os error 13)";
    InputEnvironment environment;
    environment.session = c.session;
    environment.uinput = factory;
    int opened = 0;
    bool got_pads = false;
    environment.open_xtest = [&](std::shared_ptr<uinput::DeviceFactory> pads)
        -> std::expected<std::unique_ptr<InputSink>, std::string> {
        ++opened;
        got_pads = pads != nullptr;
        if (!c.xtest) return std::unexpected(std::string("cannot open X display :0"));
        return std::make_unique<NamedSink>("xtest");
    };
    environment.layout_keys = [] { return us_layout_keys(); };

    const auto choice = choose_input_sink(std::move(environment));
    ASSERT_NE(choice.sink, nullptr);
    EXPECT_EQ(choice.sink->backend(), c.backend);
    EXPECT_EQ(opened, c.asks_xtest ? 1 : 0);
    if (c.asks_xtest) {
        EXPECT_EQ(got_pads, c.xtest_gets_pads);
    }
    EXPECT_EQ(choice.note, c.note);
    EXPECT_EQ(choice.note.find('\n'), std::string::npos) << "one line";
}

INSTANTIATE_TEST_SUITE_P(Table, InputChooser, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopSessionDetection, WaylandWinsOverTheCompatibilityDisplay) {
    EXPECT_EQ(detect_desktop_session("wayland-0", "", ":0"), DesktopSession::wayland);
    EXPECT_EQ(detect_desktop_session("", "wayland", ":0"), DesktopSession::wayland);
    EXPECT_EQ(detect_desktop_session("", "x11", ":0"), DesktopSession::x11);
    EXPECT_EQ(detect_desktop_session("", "", ":1"), DesktopSession::x11);
    EXPECT_EQ(detect_desktop_session("", "tty", ""), DesktopSession::none);
}

std::vector<InputRecord> typed(std::uint16_t unit) {
    return {unicode_unit(unit, Transition::down), unicode_unit(unit, Transition::up)};
}
Event key(std::uint16_t code, std::int32_t value) { return {EV_KEY, code, value}; }
const Event kSyn{EV_SYN, SYN_REPORT, 0};

// On a Wayland desktop a character is typed on the layout's key for it, with Shift where
// the layout has it shifted; characters without a key are unsupported, never a failure.
TEST(UinputLayoutText, TypesCharactersAsTheLayoutsKeysAndLeavesOutTheRest) {
    auto factory = std::make_shared<testing::FakeDeviceFactory>();
    auto device = factory->create(keyboard_mouse_description());
    ASSERT_TRUE(device);
    auto sink = make_uinput_layout_sink(std::move(*device), factory, us_layout_keys());
    auto& log = *factory->devices[0];
    EXPECT_EQ(sink->send_inputs(typed('a')), SendResult(2));
    EXPECT_EQ(log.events(), (std::vector<Event>{key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn}));
    log.writes.clear();
    EXPECT_EQ(sink->send_inputs(typed('?')), SendResult(2));
    EXPECT_EQ(log.events(), (std::vector<Event>{key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_SLASH, 1), kSyn,
                                                key(KEY_SLASH, 0), kSyn, key(KEY_LEFTSHIFT, 0), kSyn}));
    log.writes.clear();
    EXPECT_EQ(sink->send_inputs(typed(0x20AC)), SendResult(0, 2));
    const std::vector<InputRecord> emoji{unicode_unit(0xD83D, Transition::down), unicode_unit(0xD83D, Transition::up),
                                         unicode_unit(0xDE00, Transition::down), unicode_unit(0xDE00, Transition::up)};
    EXPECT_EQ(sink->send_inputs(emoji), SendResult(0, 4));
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(sink->backend(), "uinput+layout");
}

// A layout whose key for a character is one the virtual keyboard does not have (here the
// key beside the right Shift of Brazilian and Japanese keyboards): the kernel would drop
// it, so the character is unsupported and nothing is written.
TEST(UinputLayoutText, ACharacterOnAKeyTheDeviceLacksIsUnsupported) {
    class ExtraKeyLayout final : public LayoutKeys {
    public:
        std::optional<KeyStroke> key_for(char32_t c) override {
            if (c == U'/') return KeyStroke{KEY_RO, false};
            if (c == U'q') return KeyStroke{KEY_Q, false};
            return std::nullopt;
        }
    };
    auto factory = std::make_shared<testing::FakeDeviceFactory>();
    auto device = factory->create(keyboard_mouse_description());
    ASSERT_TRUE(device);
    auto sink = make_uinput_layout_sink(std::move(*device), factory, std::make_unique<ExtraKeyLayout>());
    auto& log = *factory->devices[0];
    EXPECT_EQ(sink->send_inputs(typed('/')), SendResult(0, 2));
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(sink->send_inputs(typed('q')), SendResult(2));
    EXPECT_EQ(log.events(), (std::vector<Event>{key(KEY_Q, 1), kSyn, key(KEY_Q, 0), kSyn}));
}

TEST(UinputLayoutText, AFailedWriteIsTheSinksError) {
    auto factory = std::make_shared<testing::FakeDeviceFactory>();
    auto device = factory->create(keyboard_mouse_description());
    ASSERT_TRUE(device);
    factory->devices[0]->fail_write = 0;
    auto sink = make_uinput_layout_sink(std::move(*device), factory, us_layout_keys());
    const auto result = sink->send_inputs(typed('a'));
    EXPECT_EQ(result.accepted, 0u);
    EXPECT_EQ(result.error, "uinput write: No such device (os error 19)");
}

}  // namespace
}  // namespace mirevo::platform
