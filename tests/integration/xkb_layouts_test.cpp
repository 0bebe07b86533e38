// Keyboard layouts as the XKB groups of a private Xvfb, set up with setxkbmap as a user
// would, and read back through the keyboard extension.
#include <gtest/gtest.h>

#if defined(MIREVO_HAVE_XTEST)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/xkb_layouts.hpp"
#include "tests/integration/xvfb_server.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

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

// The layouts are kept up to date from the server's notifications, which come a moment
// after the change: a query is asked again until it gives `expected` (at most 3 s).
template <class Query, class Value>
Value eventually(Query query, const Value& expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    Value value = query();
    while (value != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        value = query();
    }
    return value;
}

class XkbLayouts : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = mirevo::testing::XvfbServer::start(audit_log.string());
        if (!started) GTEST_SKIP() << "no X server for this test: " << started.error();
        server = std::move(*started);
        if (!set_layouts(server->display(), "us")) GTEST_SKIP() << "setxkbmap is not installed (the package x11-xkb-utils)";
        auto made = create_xkb_keyboard_layouts(server->display(), &connections);
        ASSERT_TRUE(made) << made.error();
        layouts = std::move(*made);
    }

    void TearDown() override {
        layouts.reset();  // its connection goes before the server
        server.reset();
        std::filesystem::remove(audit_log);
    }

    const std::filesystem::path audit_log =
        std::filesystem::temp_directory_path() / ("mirevo-xkb-audit-" + std::to_string(::getpid()) + ".log");
    std::unique_ptr<mirevo::testing::XvfbServer> server;
    std::atomic<int> connections{0};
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
        EXPECT_EQ(eventually([&] { return layouts->list_keyboard_layouts(); }, names), names) << setting;
    }
}

TEST_F(XkbLayouts, SwitchPicksTheFirstGroupOfTheLanguageAndCurrentFollows) {
    ASSERT_TRUE(set_layouts(server->display(), "de,us"));
    const Names both{"de-DE", "en-US"};
    ASSERT_EQ(eventually([&] { return layouts->list_keyboard_layouts(); }, both), both);
    EXPECT_EQ(layouts->current_keyboard_layout(), "de-DE");
    // The switch returns once the server has the new group, so the answer follows at once.
    EXPECT_TRUE(layouts->switch_keyboard_layout("en-US"));
    EXPECT_EQ(layouts->current_keyboard_layout(), "en-US");
    EXPECT_TRUE(layouts->switch_keyboard_layout("DE-de"));
    EXPECT_EQ(layouts->current_keyboard_layout(), "de-DE");
}

TEST_F(XkbLayouts, NamesThatNoGroupMatchesSwitchNothing) {
    ASSERT_TRUE(set_layouts(server->display(), "de,us"));
    const Names both{"de-DE", "en-US"};
    ASSERT_EQ(eventually([&] { return layouts->list_keyboard_layouts(); }, both), both);
    for (const char* name : {"fr-FR", "en-GB", "en", ""}) EXPECT_FALSE(layouts->switch_keyboard_layout(name)) << name;
    EXPECT_EQ(layouts->current_keyboard_layout(), "de-DE");
}

// The desktop switching the group itself (another client here) reaches the answers.
TEST_F(XkbLayouts, FollowsAGroupSwitchOfAnotherClient) {
    ASSERT_TRUE(set_layouts(server->display(), "us,de"));
    const Names both{"en-US", "de-DE"};
    ASSERT_EQ(eventually([&] { return layouts->list_keyboard_layouts(); }, both), both);
    Display* other = XOpenDisplay(server->display().c_str());
    ASSERT_NE(other, nullptr);
    XkbLockGroup(other, XkbUseCoreKbd, 1);
    XSync(other, False);
    XCloseDisplay(other);
    using Current = std::optional<std::string>;
    EXPECT_EQ(eventually([&] { return layouts->current_keyboard_layout(); }, Current("de-DE")), Current("de-DE"));
}

// Whether anything has the focus follows the root window's focus events, with no periodic
// read: each change that another client makes reaches the answer, the focused window's end
// among them (the focus then reverts as its window asked).
TEST_F(XkbLayouts, FollowsTheFocusByTheRootWindowsEvents) {
    ASSERT_TRUE(set_layouts(server->display(), "us"));
    using Current = std::optional<std::string>;
    const Current typed("en-US");
    ASSERT_EQ(eventually([&] { return layouts->list_keyboard_layouts(); }, Names{"en-US"}), Names{"en-US"});
    Display* other = XOpenDisplay(server->display().c_str());
    ASSERT_NE(other, nullptr);
    const Window root = DefaultRootWindow(other);
    auto window = [&] {
        const Window made = XCreateSimpleWindow(other, root, 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(other, made);
        XSync(other, False);
        return made;
    };
    const Window first = window();
    const Window second = window();
    struct Step {
        const char* what;
        std::function<void()> act;
        Current expected;
    };
    const Step steps[] = {
        {"focus to none", [&] { XSetInputFocus(other, None, RevertToNone, CurrentTime); }, std::nullopt},
        {"focus to a window", [&] { XSetInputFocus(other, first, RevertToNone, CurrentTime); }, typed},
        {"to another window", [&] { XSetInputFocus(other, second, RevertToNone, CurrentTime); }, typed},
        {"its window ends", [&] { XDestroyWindow(other, second); }, std::nullopt},
        {"focus to the pointer's window", [&] { XSetInputFocus(other, PointerRoot, RevertToNone, CurrentTime); },
         typed},
        {"none again", [&] { XSetInputFocus(other, None, RevertToNone, CurrentTime); }, std::nullopt},
        {"the root window", [&] { XSetInputFocus(other, root, RevertToNone, CurrentTime); }, typed},
    };
    for (const Step& step : steps) {
        step.act();
        XSync(other, False);
        EXPECT_EQ(eventually([&] { return layouts->current_keyboard_layout(); }, step.expected), step.expected)
            << step.what;
    }
    XCloseDisplay(other);
}

// Every phone asks each second, from the runtime's threads: the answers come from one
// connection opened at the start, whatever the number of calls and threads. The X server's
// own audit counts the connections of this process, whoever opened them.
TEST_F(XkbLayouts, AnswersFromOneConnectionWhateverTheCalls) {
    ASSERT_TRUE(set_layouts(server->display(), "de,us"));
    const Names both{"de-DE", "en-US"};
    ASSERT_EQ(eventually([&] { return layouts->list_keyboard_layouts(); }, both), both);
    std::vector<std::thread> askers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        askers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (layouts->list_keyboard_layouts() != both) ++wrong;
                if (layouts->current_keyboard_layout() != "de-DE") ++wrong;
            }
        });
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(layouts->switch_keyboard_layout("en-US"));
    EXPECT_EQ(layouts->current_keyboard_layout(), "en-US");
    EXPECT_EQ(connections.load(), 1);
    EXPECT_EQ(server->connections_from(::getpid()), 1);
}

TEST(XkbLayoutsWithoutDisplay, CannotBeMade) {
    EXPECT_FALSE(create_xkb_keyboard_layouts(":999999"));
}

}  // namespace
}  // namespace mirevo::platform

#else
TEST(XkbLayouts, NeedX11) { GTEST_SKIP() << "this build has no X11 support"; }
#endif
