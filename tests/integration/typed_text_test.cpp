// Typed text through the XTest backend as a user's desktop sees it: an X server that outlives
// the program, Caps Lock, keymap reloads, and characters that no key of the layout has. A
// window of this test, another client of a private Xvfb, reads the text back.
#include <gtest/gtest.h>

#if defined(MIREVO_HAVE_XTEST)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/input/injector.hpp"
#include "core/input/input_channel.hpp"
#include "core/input/pump.hpp"
#include "platform/clock.hpp"
#include "platform/linux/input_backends.hpp"
#include "tests/integration/xvfb_server.hpp"

// Last: Xlib's macros (None, Bool, Status, ...) would clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "tests/integration/x_test_window.hpp"

namespace mirevo::platform {
namespace {

using namespace std::chrono_literals;
using mirevo::testing::Seen;
using mirevo::testing::TestWindow;
using mirevo::testing::run_setxkbmap;

// The keysym a client reads for a character typed on a borrowed key.
KeySym keysym_of(char32_t c) { return c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 | c); }

std::string utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// What the window read, as keysyms of the presses (each press must be followed by the
// release of the same key).
std::vector<KeySym> typed_keysyms(TestWindow& window, std::size_t characters) {
    std::vector<KeySym> keysyms;
    const auto seen = window.take(2 * characters);
    for (std::size_t i = 0; i + 1 < seen.size(); i += 2) {
        EXPECT_EQ(seen[i].type, KeyPress);
        EXPECT_EQ(seen[i + 1].type, KeyRelease);
        EXPECT_EQ(seen[i].detail, seen[i + 1].detail) << "released on the key it was pressed on";
        keysyms.push_back(seen[i].keysym);
    }
    return keysyms;
}

std::vector<KeySym> expected_keysyms(std::u32string_view text) {
    std::vector<KeySym> keysyms;
    for (const char32_t c : text) keysyms.push_back(keysym_of(c));
    return keysyms;
}

// Another client's view of the keymap: keycodes without any keysym that no modifier uses.
int count_spare_keycodes(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return -1;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    XModifierKeymap* modifiers = XGetModifierMapping(display);
    int spare = 0;
    for (int keycode = min; keycode <= max; ++keycode) {
        const KeySym* syms = map + (keycode - min) * per;
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && syms[i] == NoSymbol;
        for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) empty = empty && modifiers->modifiermap[i] != keycode;
        spare += empty ? 1 : 0;
    }
    XFree(map);
    XFreeModifiermap(modifiers);
    XCloseDisplay(display);
    return spare;
}

KeySym first_keysym(const std::string& display_name, unsigned keycode) {
    Display* display = XOpenDisplay(display_name.c_str());
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &per);
    const KeySym first = syms != nullptr ? syms[0] : NoSymbol;
    if (syms != nullptr) XFree(syms);
    XCloseDisplay(display);
    return first;
}

// The keycode that holds nothing but `keysym`, as a borrowed one does (the layout's own key
// of a letter has its capital too); 0 when there is none.
unsigned borrowed_keycode(const std::string& display_name, KeySym keysym) {
    Display* display = XOpenDisplay(display_name.c_str());
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    unsigned found = 0;
    for (int keycode = min; keycode <= max && found == 0; ++keycode) {
        const KeySym* syms = map + (keycode - min) * per;
        bool only = syms[0] == keysym;
        for (int i = 0; i < per; ++i) only = only && (syms[i] == NoSymbol || syms[i] == keysym);
        if (only) found = static_cast<unsigned>(keycode);
    }
    XFree(map);
    XCloseDisplay(display);
    return found;
}

void set_caps_lock(const std::string& display_name, bool locked) {
    Display* display = XOpenDisplay(display_name.c_str());
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, locked ? LockMask : 0);
    XSync(display, False);
    XCloseDisplay(display);
}

bool caps_lock_locked(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    XCloseDisplay(display);
    return (state.locked_mods & LockMask) != 0;
}

std::vector<InputRecord> typed(char32_t c) {
    std::vector<InputRecord> records;
    auto unit = [&records](std::uint16_t u) {
        records.push_back(unicode_unit(u, Transition::down));
        records.push_back(unicode_unit(u, Transition::up));
    };
    if (c >= 0x10000) {
        unit(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
        unit(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
        unit(static_cast<std::uint16_t>(c));
    }
    return records;
}

class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

// One run of the program's input side in a process of its own: the XTest backend under the
// injector and the pump on a thread that is never joined, the text through the input
// channel as a phone session sends it, then the quit's Sync (or, for a run that crashes,
// a plain Sync), and the end of the process without unwinding anything, as the program ends.
// The exit status: 0 when the run got that far.
//
// `window` reads the text while the run types it, as a client does; what it read is in `seen`.
int run_program_once(const std::string& display, std::u32string_view text, bool quits, TestWindow& window,
                     std::vector<KeySym>& seen) {
    const std::string bytes = utf8(text);
    const pid_t pid = ::fork();
    if (pid != 0) {
        seen = typed_keysyms(window, text.size());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    auto sink = create_xtest_sink(display, nullptr);
    if (!sink) std::_Exit(2);
    static NullBuffer null_buffer;
    static std::ostream no_lines(&null_buffer);
    const auto clock = system_clock();
    InputChannel channel = make_input_channel();
    auto pump = std::make_shared<InputPump>(channel_source(std::move(channel.receiver), clock),
                                            Injector(std::move(*sink), nullptr, clock), nullptr, clock, no_lines);
    std::thread([pump] { run_input_pump(std::move(*pump)); }).detach();
    auto gate = std::make_shared<SessionInput>(1);
    if (!channel.sender.try_send({InputMessage::Text{bytes, gate}}, session_input_limit)) std::_Exit(3);
    auto [reply, answer] = make_reply_channel();
    if (!channel.sender.send({InputMessage::Sync{std::move(reply), quits}})) std::_Exit(4);
    if (answer.wait_for(10s) != ReplyWait::Replied) std::_Exit(5);
    std::_Exit(0);
}

class TypedTextOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = mirevo::testing::XvfbServer::start();
        if (!started) GTEST_SKIP() << "no X server for typed text: " << started.error();
        server_ = std::move(*started);
        window_ = std::make_unique<TestWindow>(server_->display());
        ASSERT_TRUE(window_->ok());
    }
    const std::string& display() const { return server_->display(); }

    std::unique_ptr<mirevo::testing::XvfbServer> server_;
    std::unique_ptr<TestWindow> window_;
};

// Latin, Latin-1, CJK and an emoji (a surrogate pair), none of them on a key of their own.
constexpr std::u32string_view kText = U"h\u00e9llo w\u00f6rld \u4e2d\u6587 \U0001F600!";

TEST_F(TypedTextOnXvfb, ThreeStartsAndQuitsKeepTheSpareKeycodesAndTextStillTypes) {
    const int spare = count_spare_keycodes(display());
    ASSERT_GT(spare, 0);
    for (int run = 1; run <= 3; ++run) {
        std::vector<KeySym> seen;
        ASSERT_EQ(run_program_once(display(), kText, true, *window_, seen), 0) << "run " << run;
        EXPECT_EQ(seen, expected_keysyms(kText)) << "run " << run;
        EXPECT_EQ(count_spare_keycodes(display()), spare) << "after run " << run;
    }
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
}

TEST_F(TypedTextOnXvfb, AStartTakesBackWhatACrashedRunLeftBoundButNotWhatTheUserRebound) {
    const int spare = count_spare_keycodes(display());
    std::vector<KeySym> seen;
    ASSERT_EQ(run_program_once(display(), U"ab", false, *window_, seen), 0);
    EXPECT_EQ(seen, (std::vector<KeySym>{XK_a, XK_b}));
    EXPECT_EQ(count_spare_keycodes(display()), spare - 2) << "the crashed run left its two keycodes bound";

    // The user binds the keycode that typed "b" to a character of their own meanwhile.
    const unsigned users = borrowed_keycode(display(), XK_b);
    ASSERT_NE(users, 0u);
    {
        Display* user = XOpenDisplay(display().c_str());
        KeySym own[2] = {XK_Greek_alpha, XK_Greek_ALPHA};
        XChangeKeyboardMapping(user, static_cast<int>(users), 2, own, 1);
        XSync(user, False);
        XCloseDisplay(user);
    }

    ASSERT_EQ(run_program_once(display(), U"cd", true, *window_, seen), 0);
    EXPECT_EQ(seen, (std::vector<KeySym>{XK_c, XK_d}));
    EXPECT_EQ(count_spare_keycodes(display()), spare - 1) << "all back but the one the user took";
    EXPECT_EQ(first_keysym(display(), users), static_cast<KeySym>(XK_Greek_alpha));
}

// The program's input side in this process, as a phone session reaches it: text through the
// input channel, the pump and the injector to the XTest backend, with Caps Lock locked and a
// keymap reload between two texts; the quit's Sync gives back every keycode it bound.
TEST_F(TypedTextOnXvfb, ThroughTheInputChannelWithCapsLockAndAKeymapReload) {
    if (!run_setxkbmap(display(), "us")) GTEST_SKIP() << "setxkbmap is not installed (the package x11-xkb-utils)";
    auto sink = create_xtest_sink(display(), nullptr);
    ASSERT_TRUE(sink) << sink.error();
    NullBuffer null_buffer;
    std::ostream no_lines(&null_buffer);
    const auto clock = system_clock();
    InputChannel channel = make_input_channel();
    auto pump = std::make_unique<InputPump>(channel_source(std::move(channel.receiver), clock),
                                            Injector(std::move(*sink), nullptr, clock), nullptr, clock, no_lines);
    std::thread input_thread([&pump] { pump->run(); });
    const auto gate = std::make_shared<SessionInput>(1);
    auto type = [&](std::u32string_view text) {
        EXPECT_TRUE(channel.sender.try_send({InputMessage::Text{utf8(text), gate}}, session_input_limit));
        return typed_keysyms(*window_, text.size());
    };

    set_caps_lock(display(), true);
    constexpr std::u32string_view first = U"abc \u00e9\u4e2d";
    EXPECT_EQ(type(first), expected_keysyms(first)) << "with Caps Lock locked";
    ASSERT_TRUE(run_setxkbmap(display(), "de"));
    const int spare = count_spare_keycodes(display());
    // The same characters again (their keycodes lost them in the reload), and new ones.
    constexpr std::u32string_view second = U"abc \u00e9\u4e2d\u6587\U0001F600";
    EXPECT_EQ(type(second), expected_keysyms(second)) << "after setxkbmap de";
    EXPECT_TRUE(caps_lock_locked(display()));

    auto [reply, answer] = make_reply_channel();
    ASSERT_TRUE(channel.sender.send({InputMessage::Sync{std::move(reply), true}}));
    EXPECT_EQ(answer.wait_for(10s), ReplyWait::Replied);
    EXPECT_EQ(count_spare_keycodes(display()), spare) << "every keycode bound after the reload given back";
    channel.sender = InputSender();
    input_thread.join();  // the channel closed with its last sender
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
    set_caps_lock(display(), false);
}

class XTestSinkTyping : public TypedTextOnXvfb {
protected:
    // A short hold: this test reads every key as it comes, and the sink waits out the hold
    // of its last key when it goes.
    void make_sink(XTestOptions options = {.hold = 100ms}) {
        auto sink = create_xtest_sink(display(), nullptr, options);
        ASSERT_TRUE(sink) << sink.error();
        sink_ = std::move(*sink);
    }
    void type(std::u32string_view text) {
        for (const char32_t c : text) {
            const auto records = typed(c);
            const auto result = sink_->send_inputs(records);
            EXPECT_EQ(result.accepted, records.size()) << "U+" << std::hex << static_cast<unsigned>(c);
            EXPECT_EQ(result.retry_after, 0ms);
        }
    }
    std::unique_ptr<InputSink> sink_;
};

TEST_F(XTestSinkTyping, CapsLockDoesNotChangeTheCaseOfTypedTextAndStaysLocked) {
    make_sink();
    set_caps_lock(display(), true);
    ASSERT_TRUE(caps_lock_locked(display()));
    constexpr std::u32string_view text = U"abC\u00e9z";
    type(text);
    EXPECT_EQ(typed_keysyms(*window_, text.size()), expected_keysyms(text));
    EXPECT_TRUE(caps_lock_locked(display()));
    set_caps_lock(display(), false);
    type(U"x");
    EXPECT_EQ(typed_keysyms(*window_, 1), std::vector<KeySym>{XK_x});
    EXPECT_FALSE(caps_lock_locked(display()));
}

TEST_F(XTestSinkTyping, FollowsAKeymapReload) {
    if (!run_setxkbmap(display(), "us")) GTEST_SKIP() << "setxkbmap is not installed (the package x11-xkb-utils)";
    make_sink();
    type(U"a\u00e9");
    EXPECT_EQ(typed_keysyms(*window_, 2), expected_keysyms(U"a\u00e9"));
    // The reload takes every borrowed keycode's character away; the same characters again,
    // then new ones, still arrive.
    for (const char* layout : {"us", "de"}) {
        ASSERT_TRUE(run_setxkbmap(display(), layout));
        type(U"a\u00e9\u4e2d");
        EXPECT_EQ(typed_keysyms(*window_, 3), expected_keysyms(U"a\u00e9\u4e2d")) << "after setxkbmap " << layout;
    }
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
}

TEST_F(XTestSinkTyping, AKeycodeIsNotLentToAnotherCharacterWithinItsHold) {
    // Long enough that typing and reading back "xy" stay inside it on a busy machine.
    constexpr auto hold = 2500ms;
    make_sink({.spare_keycodes = 2, .hold = hold});
    const auto start = std::chrono::steady_clock::now();
    type(U"xy");
    EXPECT_EQ(typed_keysyms(*window_, 2), expected_keysyms(U"xy"));
    // Both keycodes were pressed just now: "z" has to wait, and nothing of it is sent.
    const auto z = typed(U'z');
    const auto refused = sink_->send_inputs(z);
    EXPECT_EQ(refused.accepted, 0u);
    EXPECT_GT(refused.retry_after, 0ms);
    EXPECT_LE(refused.retry_after, hold);
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
    // A character that has its key still types at once.
    type(U"x");
    EXPECT_EQ(typed_keysyms(*window_, 1), expected_keysyms(U"x"));
    std::this_thread::sleep_until(start + hold + 20ms);
    const auto sent = sink_->send_inputs(z);
    EXPECT_EQ(sent.accepted, z.size());
    EXPECT_EQ(typed_keysyms(*window_, 1), expected_keysyms(U"z"));
    EXPECT_EQ(window_->rest(), std::vector<Seen>{});
}

TEST_F(XTestSinkTyping, TheSinkGivesItsKeycodesBackWhenDestroyed) {
    const int spare = count_spare_keycodes(display());
    make_sink();
    type(U"\u4e2d\u6587");
    EXPECT_EQ(typed_keysyms(*window_, 2), expected_keysyms(U"\u4e2d\u6587"));
    EXPECT_EQ(count_spare_keycodes(display()), spare - 2);
    sink_.reset();
    EXPECT_EQ(count_spare_keycodes(display()), spare);
}

}  // namespace
}  // namespace mirevo::platform

#else

TEST(TypedText, NeedsX11) { GTEST_SKIP() << "this build has no X11/XTest: the XTest backend is left out"; }

#endif
