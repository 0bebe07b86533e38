// Keyboard layouts as the XKB groups of a private Xvfb, set up with setxkbmap as a user
// would, and read back through the keyboard extension.
#include <gtest/gtest.h>

#if defined(MIREVO_HAVE_XTEST)

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/linux/xkb_layouts.hpp"
#include "tests/integration/xvfb_server.hpp"

namespace mirevo::platform {
namespace {

using Names = std::vector<std::string>;

// Runs setxkbmap on the display; false when it is missing or fails.
bool set_layouts(const std::string& display, const std::string& layouts) {
    const char* argv[] = {"setxkbmap", "-display", display.c_str(), "-layout", layouts.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class XkbLayouts : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = mirevo::testing::XvfbServer::start();
        if (!started) GTEST_SKIP() << "no X server for this test: " << started.error();
        server = std::move(*started);
        if (!set_layouts(server->display(), "us")) GTEST_SKIP() << "setxkbmap is not installed (the package x11-xkb-utils)";
        auto made = create_xkb_keyboard_layouts(server->display());
        ASSERT_TRUE(made) << made.error();
        layouts = std::move(*made);
    }

    std::unique_ptr<mirevo::testing::XvfbServer> server;
    std::shared_ptr<KeyboardLayouts> layouts;
};

TEST_F(XkbLayouts, ListsTheGroupsAsLocalesMergingNeighbours) {
    const std::pair<const char*, Names> cases[] = {
        {"de,us", {"de-DE", "en-US"}},
        {"us,us,de", {"en-US", "de-DE"}},
        {"us,de,us", {"en-US", "de-DE", "en-US"}},
        {"us,epo,fr", {"en-US", "fr-FR"}},
    };
    for (const auto& [setting, names] : cases) {
        ASSERT_TRUE(set_layouts(server->display(), setting)) << setting;
        EXPECT_EQ(layouts->list_keyboard_layouts(), names) << setting;
    }
}

TEST_F(XkbLayouts, SwitchPicksTheFirstGroupOfTheLanguageAndCurrentFollows) {
    ASSERT_TRUE(set_layouts(server->display(), "de,us"));
    EXPECT_EQ(layouts->current_keyboard_layout(), "de-DE");
    EXPECT_TRUE(layouts->switch_keyboard_layout("en-US"));
    EXPECT_EQ(layouts->current_keyboard_layout(), "en-US");
    EXPECT_TRUE(layouts->switch_keyboard_layout("DE-de"));
    EXPECT_EQ(layouts->current_keyboard_layout(), "de-DE");
}

TEST_F(XkbLayouts, NamesThatNoGroupMatchesSwitchNothing) {
    ASSERT_TRUE(set_layouts(server->display(), "de,us"));
    for (const char* name : {"fr-FR", "en-GB", "en", ""}) EXPECT_FALSE(layouts->switch_keyboard_layout(name)) << name;
    EXPECT_EQ(layouts->current_keyboard_layout(), "de-DE");
}

TEST(XkbLayoutsWithoutDisplay, CannotBeMade) {
    EXPECT_FALSE(create_xkb_keyboard_layouts(":999999"));
}

}  // namespace
}  // namespace mirevo::platform

#else
TEST(XkbLayouts, NeedX11) { GTEST_SKIP() << "this build has no X11 support"; }
#endif
