// The keys of the current layout, which type text as key presses on a Wayland desktop, read
// from a private Xvfb set up with setxkbmap as a user would, and followed when the layout
// or its group changes.
#include <gtest/gtest.h>

#if defined(MIREVO_HAVE_XTEST)

#include <linux/input-event-codes.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/layout_keys.hpp"
#include "tests/integration/xvfb_server.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace mirevo::platform {
namespace {

using Stroke = std::optional<KeyStroke>;
using mirevo::testing::run_setxkbmap;

// The keys follow the server's notifications, which come a moment after a change: the key
// is asked again until it is `expected` (at most 3 s).
Stroke eventually(LayoutKeys& keys, char32_t c, const Stroke& expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    Stroke stroke = keys.key_for(c);
    while (stroke != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stroke = keys.key_for(c);
    }
    return stroke;
}

struct Expected {
    char32_t c;
    Stroke stroke;
};

void expect_keys(LayoutKeys& keys, const std::vector<Expected>& cases, const char* layout) {
    for (const auto& [c, stroke] : cases) {
        const Stroke got = eventually(keys, c, stroke);
        EXPECT_EQ(got.has_value(), stroke.has_value()) << layout << " U+" << std::hex << static_cast<unsigned>(c);
        if (got && stroke) {
            EXPECT_EQ(got->key, stroke->key) << layout << " U+" << std::hex << static_cast<unsigned>(c);
            EXPECT_EQ(got->shift, stroke->shift) << layout << " U+" << std::hex << static_cast<unsigned>(c);
            EXPECT_EQ(got->caps, stroke->caps) << layout << " U+" << std::hex << static_cast<unsigned>(c);
        }
    }
}

const std::vector<Expected> kUs = {
    {U'a', KeyStroke{KEY_A, false, true}}, {U'A', KeyStroke{KEY_A, true, true}}, {U'z', KeyStroke{KEY_Z, false, true}},
    {U'?', KeyStroke{KEY_SLASH, true}},  {U'1', KeyStroke{KEY_1, false}},  {U' ', KeyStroke{KEY_SPACE, false}},
    {U'\u00e9', std::nullopt},           {U'\u4e2d', std::nullopt},
};
const std::vector<Expected> kDe = {
    {U'z', KeyStroke{KEY_Y, false, true}},           {U'y', KeyStroke{KEY_Z, false, true}},
    {U'\u00f6', KeyStroke{KEY_SEMICOLON, false, true}}, {U'\u00d6', KeyStroke{KEY_SEMICOLON, true, true}},
    {U'\u00df', KeyStroke{KEY_MINUS, false}},  {U'?', KeyStroke{KEY_MINUS, true}},
    {U'@', std::nullopt},  // AltGr's level only
    {U'\u4e2d', std::nullopt},
};

class LayoutKeysOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = mirevo::testing::XvfbServer::start();
        if (!started) GTEST_SKIP() << "no X server for this test: " << started.error();
        server = std::move(*started);
        if (!run_setxkbmap(server->display(), "us")) GTEST_SKIP() << "setxkbmap is not installed (the package x11-xkb-utils)";
        auto made = create_x11_layout_keys(server->display());
        ASSERT_TRUE(made) << made.error();
        keys = std::move(*made);
    }

    std::unique_ptr<mirevo::testing::XvfbServer> server;
    std::unique_ptr<LayoutKeys> keys;
};

TEST_F(LayoutKeysOnXvfb, GiveTheKeyAndShiftOfTheCurrentLayoutAndNothingForOtherCharacters) {
    expect_keys(*keys, kUs, "us");
    ASSERT_TRUE(run_setxkbmap(server->display(), "de"));
    expect_keys(*keys, kDe, "de");
}

// The desktop switching to the second group (another client here) changes the keys.
TEST_F(LayoutKeysOnXvfb, FollowTheGroupInUse) {
    ASSERT_TRUE(run_setxkbmap(server->display(), "us,de"));
    expect_keys(*keys, kUs, "us,de in group 1");
    Display* other = XOpenDisplay(server->display().c_str());
    ASSERT_NE(other, nullptr);
    XkbLockGroup(other, XkbUseCoreKbd, 1);
    XSync(other, False);
    XCloseDisplay(other);
    expect_keys(*keys, kDe, "us,de in group 2");
}

TEST(LayoutKeysWithoutDisplay, CannotBeMade) { EXPECT_FALSE(create_x11_layout_keys(":999999")); }

}  // namespace
}  // namespace mirevo::platform

#else
TEST(LayoutKeysOnXvfb, NeedX11) { GTEST_SKIP() << "this build has no X11 support"; }
#endif
