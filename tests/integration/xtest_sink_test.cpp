// The XTest backend against a real X server: records go in through the sink, and a window of
// this test, another client of a private Xvfb, reads back the key and button events it gets.
#include <gtest/gtest.h>

#if defined(MIREVO_HAVE_XTEST)

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/input_backends.hpp"
#include "tests/integration/x_test_window.hpp"
#include "tests/integration/xvfb_server.hpp"

namespace mirevo::platform {
namespace {

using namespace std::chrono_literals;

using testing::Seen;
using testing::TestWindow;

// Keeps one Xvfb for a whole suite, while each test gets a new window and a new sink. The
// parameterized suites below derive from this class and share its static members. Suites run one
// after another, so each one fills these members in its set-up and has to leave them empty for the
// next.
class XTestSinkOnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = testing::XvfbServer::start();
        if (started) {
            server_ = std::move(*started);
        } else {
            // A non-null reason means that the server did not start. SetUp tests this pointer
            // before it touches server_, which is empty in that case.
            skip_reason_ = new std::string(started.error());
        }
    }
    static void TearDownTestSuite() {
        // Resetting the pointer runs the server's destructor, which sends SIGTERM and waits for
        // the process to end. The fixture objects with their window and sink are gone by then.
        server_.reset();
        delete skip_reason_;
        // The next suite shares this pointer, so a stale value would make it skip its tests even
        // with a running server.
        skip_reason_ = nullptr;
    }

    void SetUp() override {
        if (skip_reason_ != nullptr) GTEST_SKIP() << "no X server for the XTest backend: " << *skip_reason_;
        // The window comes before the sink: it takes the focus and the pointer, and subscribes to
        // keymap changes, before the sink can send anything.
        window_ = std::make_unique<TestWindow>(server_->display());
        ASSERT_TRUE(window_->ok());
        // A short hold: the tests read each key as it comes, and the sink waits out the hold
        // of its last key when it goes.
        auto sink = create_xtest_sink(server_->display(), nullptr, {.hold = 100ms});
        // A fatal failure in SetUp keeps the test body from running, so the tests use sink_
        // without checking it.
        ASSERT_TRUE(sink) << sink.error();
        sink_ = std::move(*sink);
    }

    static inline std::unique_ptr<testing::XvfbServer> server_;
    static inline std::string* skip_reason_ = nullptr;
    std::unique_ptr<TestWindow> window_;
    // Declared after window_, so it is destroyed first: the window's connection is still open
    // while the sink finishes.
    std::unique_ptr<InputSink> sink_;
};

// Keycodes of the server's evdev keymap: the kernel's key code + 8.
constexpr unsigned kKeycodeA = 38, kKeycodeLeftShift = 50, kKeycodeUp = 111, kKeycodeKeypadEnter = 104,
                   kKeycodePause = 127, kKeycodeVolumeUp = 123;

struct KeyCase {
    const char* name;
    // Each inner vector goes to the sink as one send_inputs call; `seen` lists the events of all
    // calls together, in order.
    std::vector<std::vector<InputRecord>> calls;
    std::vector<Seen> seen;
};

std::vector<InputRecord> press_release_scan(std::uint16_t scan, bool extended) {
    return {key_by_scan_code(scan, extended, Transition::down), key_by_scan_code(scan, extended, Transition::up)};
}
// Gives every UTF-16 unit its own press and release. A surrogate pair thus becomes four records,
// high down, high up, low down, low up, and the sink has to join the halves across the release
// between them.
std::vector<InputRecord> typed_units(std::initializer_list<std::uint16_t> units) {
    std::vector<InputRecord> records;
    for (const auto u : units) {
        records.push_back(unicode_unit(u, Transition::down));
        records.push_back(unicode_unit(u, Transition::up));
    }
    return records;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// The expected keysym depends on the modifier state in the event. In the Shift case A is pressed
// and released while Shift is down, so both events read XK_A, whereas the plain scan code reads
// XK_a. Scan code 0x1E is 30, the kernel's code for A, and 30 + 8 gives the keycode 38.
const std::vector<KeyCase>& key_cases() {
    static const std::vector<KeyCase> cases = {
        {"ScanCode", {press_release_scan(0x1E, false)},
         {{KeyPress, kKeycodeA, XK_a}, {KeyRelease, kKeycodeA, XK_a}}},
        {"ExtendedScanCodes", {press_release_scan(0x48, true), press_release_scan(0x1C, true)},
         {{KeyPress, kKeycodeUp, XK_Up}, {KeyRelease, kKeycodeUp, XK_Up},
          {KeyPress, kKeycodeKeypadEnter, XK_KP_Enter}, {KeyRelease, kKeycodeKeypadEnter, XK_KP_Enter}}},
        {"ModifierAroundKeyInCallOrder",
         {{key_by_scan_code(0x2A, false, Transition::down), key_by_scan_code(0x1E, false, Transition::down),
           key_by_scan_code(0x1E, false, Transition::up), key_by_scan_code(0x2A, false, Transition::up)}},
         {{KeyPress, kKeycodeLeftShift, XK_Shift_L}, {KeyPress, kKeycodeA, XK_A},
          {KeyRelease, kKeycodeA, XK_A}, {KeyRelease, kKeycodeLeftShift, XK_Shift_L}}},
        {"PauseByVirtualKey",
         {{key_by_virtual_key(virtual_key::pause, 0x45, 0, Transition::down),
           key_by_virtual_key(virtual_key::pause, 0x45, 0, Transition::up)}},
         {{KeyPress, kKeycodePause, XK_Pause}, {KeyRelease, kKeycodePause, XK_Pause}}},
        {"MediaKeyByVirtualKey",
         {{key_by_virtual_key(virtual_key::volume_up, 0, key_flag::extended_key, Transition::down),
           key_by_virtual_key(virtual_key::volume_up, 0, key_flag::extended_key, Transition::up)}},
         {{KeyPress, kKeycodeVolumeUp, XF86XK_AudioRaiseVolume}, {KeyRelease, kKeycodeVolumeUp, XF86XK_AudioRaiseVolume}}},
    };
    return cases;
}

class XTestKeys : public XTestSinkOnXvfb, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(XTestKeys, ArriveAtTheFocusedWindow) {
    const auto& c = GetParam();
    for (const auto& call : c.calls) EXPECT_EQ(sink_->send_inputs(call).accepted, call.size());
    // take() stops as soon as it has the expected number of events, so it cannot notice a surplus.
    // The call to rest() after it does, by reading on until nothing has come for 200 ms.
    EXPECT_EQ(window_->take(c.seen.size()), c.seen);
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
}

INSTANTIATE_TEST_SUITE_P(Table, XTestKeys, ::testing::ValuesIn(key_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    std::vector<std::vector<InputRecord>> calls;  // one per character, as the injector types
    std::vector<KeySym> keysyms;                  // one press and release each
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// A keysym beyond Latin-1 is 0x01000000 plus the code point. The pair D83D DE00 is 0x10000 + 0x3D
// * 0x400 + 0x200 = 0x1F600, hence 0x0101F600.
const std::vector<TextCase>& text_cases() {
    static const std::vector<TextCase> cases = {
        {"Ascii", {typed_units({'h'}), typed_units({'i'})}, {XK_h, XK_i}},
        {"UpperCaseWithoutShift", {typed_units({'Q'})}, {XK_Q}},
        {"Latin1", {typed_units({0x00E9})}, {XK_eacute}},
        {"BeyondLatin1", {typed_units({0x20AC})}, {0x010020AC}},
        {"SurrogatePairIsOneCharacter", {typed_units({0xD83D, 0xDE00})}, {0x0101F600}},
        {"SameCharacterTwice", {typed_units({0x0416}), typed_units({0x0416})}, {0x01000416, 0x01000416}},
    };
    return cases;
}

class XTestText : public XTestSinkOnXvfb, public ::testing::WithParamInterface<TextCase> {};

// Each character is read back right after its call, as a client reads keys as they come.
TEST_P(XTestText, TypesEachCharacterOnABorrowedKey) {
    const auto& c = GetParam();
    ASSERT_EQ(c.calls.size(), c.keysyms.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        const auto result = sink_->send_inputs(c.calls[i]);
        EXPECT_EQ(result.accepted, c.calls[i].size());
        // The window fetches the server's keymap when it reads a map notification. Sending more
        // characters before this read could let a later binding decide the keysym of an earlier
        // press.
        const auto seen = window_->take(2);
        ASSERT_EQ(seen.size(), 2u) << "character " << i;
        EXPECT_EQ(seen[0].type, KeyPress);
        EXPECT_EQ(seen[1].type, KeyRelease);
        EXPECT_EQ(seen[0].detail, seen[1].detail) << "released on the key it was pressed on";
        EXPECT_EQ(seen[0].keysym, c.keysyms[i]) << "character " << i;
    }
    // Also shows that no modifier was pressed along the way: a Shift around the capital Q would
    // have been an extra event.
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
}

INSTANTIATE_TEST_SUITE_P(Table, XTestText, ::testing::ValuesIn(text_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XTestSinkOnXvfb, KeysBorrowedForTextStayBoundUntilNeededAgain) {
    // Two different characters get two keys; the first still types its character afterwards,
    // so a client that looks the keysym up late still reads the right one.
    (void)sink_->send_inputs(typed_units({0x00E9}));
    // Read before the second character is sent, so that each pair of events belongs to one
    // character.
    const auto first = window_->take(2);
    (void)sink_->send_inputs(typed_units({0x00F6}));
    const auto second = window_->take(2);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(first[0].detail, second[0].detail);
    // A fresh connection asks the server for the mapping itself, independent of the keymap the
    // test window has cached.
    Display* display = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display, nullptr);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(first[0].detail), 1, &per);
    ASSERT_NE(syms, nullptr);
    EXPECT_EQ(syms[0], static_cast<KeySym>(XK_eacute));
    XFree(syms);
    XCloseDisplay(display);
}

TEST_F(XTestSinkOnXvfb, UnpairedSurrogatesAndControlCharactersAreUnsupported) {
    // 0xDE00 lies in the low surrogate range and no high half precedes it, so it forms no
    // character. The final rest() confirms that neither call produced an event.
    const auto lone_low = sink_->send_inputs(typed_units({0xDE00}));
    EXPECT_EQ(lone_low, (SendResult{1, 1}));  // the release of a key never pressed changes nothing
    const auto bell = sink_->send_inputs(typed_units({0x0007}));
    EXPECT_EQ(bell, (SendResult{1, 1}));
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
}

struct ButtonCase {
    const char* name;
    // Unlike the key and text cases, all these records go to the sink in a single call.
    std::vector<InputRecord> records;
    std::vector<Seen> seen;
};

// X reports a wheel notch as a press and release of a button, so the wheel cases use this too:
// clicks(5, 2) is four events for two notches.
std::vector<Seen> clicks(unsigned button, int times) {
    std::vector<Seen> seen;
    for (int i = 0; i < times; ++i) {
        seen.push_back({ButtonPress, button, NoSymbol});
        seen.push_back({ButtonRelease, button, NoSymbol});
    }
    return seen;
}

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

// The sign picks the button: vertical 4 or 5, horizontal 7 or 6. Two wheel records of 60 must give
// one click of button 4, so the sink has to carry a partial notch from one record to the next. As
// each test has a new sink, no remainder leaks between cases.
const std::vector<ButtonCase>& button_cases() {
    static const std::vector<ButtonCase> cases = {
        {"Left", {mouse_buttons(mouse_flag::left_down), mouse_buttons(mouse_flag::left_up)}, clicks(1, 1)},
        {"Right", {mouse_buttons(mouse_flag::right_down), mouse_buttons(mouse_flag::right_up)}, clicks(3, 1)},
        {"MiddleDownAndUpInOneRecord", {mouse_buttons(mouse_flag::middle_down | mouse_flag::middle_up)}, clicks(2, 1)},
        {"WheelTowardsTheUser", {mouse_wheel(-2 * kWheelDelta)}, clicks(5, 2)},
        {"WheelAway", {mouse_wheel(kWheelDelta)}, clicks(4, 1)},
        {"WheelRight", {mouse_hwheel(kWheelDelta)}, clicks(7, 1)},
        {"WheelLeft", {mouse_hwheel(-3 * kWheelDelta)}, clicks(6, 3)},
        {"HalfNotchesMakeOneClick", {mouse_wheel(60), mouse_wheel(60)}, clicks(4, 1)},
    };
    return cases;
}

class XTestButtons : public XTestSinkOnXvfb, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(XTestButtons, ArriveAtTheWindowUnderThePointer) {
    const auto& c = GetParam();
    // `accepted` counts records, not events: the single record of three notches to the left counts
    // as 1 but yields six events.
    EXPECT_EQ(sink_->send_inputs(c.records).accepted, c.records.size());
    EXPECT_EQ(window_->take(c.seen.size()), c.seen);
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
}

INSTANTIATE_TEST_SUITE_P(Table, XTestButtons, ::testing::ValuesIn(button_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XTestSinkOnXvfb, RelativeMoveMovesThePointerByThatMuch) {
    const InputRecord move[] = {mouse_move(10, -5)};
    EXPECT_EQ(sink_->send_inputs(move).accepted, 1u);
    // The window starts with the pointer at (320, 240), so the move must end at (330, 235); y
    // grows downwards.
    EXPECT_TRUE(window_->pointer_reaches(TestWindow::kWidth / 2 + 10, TestWindow::kHeight / 2 - 5));
}

TEST_F(XTestSinkOnXvfb, HasNoPadsWithoutAPadFactory) {
    EXPECT_FALSE(sink_->plug_in_pad(1));
    EXPECT_EQ(sink_->backend(), "xtest");
}

// The chooser takes the display from DISPLAY, as the program does.
TEST_F(XTestSinkOnXvfb, ChooserUsesTheDisplayAndSaysWhyOnceWhenUinputIsMissing) {
    const char* old = std::getenv("DISPLAY");
    // Copied because the setenv call below may invalidate the pointer that getenv returned.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    std::ostringstream diagnostics;
    const auto sink = create_input_sink(diagnostics);
    // Restored before any check, so a failure cannot leave the changed variable to later tests. An
    // unset variable is unset again, not made empty.
    if (old != nullptr) ::setenv("DISPLAY", saved.c_str(), 1); else ::unsetenv("DISPLAY");

    // Either outcome is valid and depends on the machine, so the test asks the same question and
    // expects the matching backend and diagnostics.
    if (uinput::check_writable()) {
        EXPECT_EQ(sink->backend(), "uinput+xtest");
        EXPECT_EQ(diagnostics.str(), "");
    } else {
        EXPECT_EQ(sink->backend(), "xtest");
        const auto text = diagnostics.str();
        EXPECT_EQ(text.rfind("mirevo: input: /dev/uinput is not usable (", 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    // With either backend the key must reach the window on the private server.
    const auto records = press_release_scan(0x1E, false);
    EXPECT_EQ(sink->send_inputs(records).accepted, 2u);
    EXPECT_EQ(window_->take(2), (std::vector<Seen>{{KeyPress, kKeycodeA, XK_a}, {KeyRelease, kKeycodeA, XK_a}}));
}

TEST(XTestSink, OpeningADisplayThatIsNotThereIsAnError) {
    const auto sink = create_xtest_sink(":7999", nullptr);
    // Fatal, because error() may only be called on a result that holds no sink.
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "cannot open X display :7999");
}

}  // namespace
}  // namespace mirevo::platform

#else

// Leaves a skipped test in the report, so that a build without the backend shows this.
TEST(XTestSink, IsNotBuilt) { GTEST_SKIP() << "this build has no X11/XTest: the XTest backend is left out"; }

#endif
