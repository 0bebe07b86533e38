/*
 * Checks how a URI becomes a program to start, and how that program is run and cleaned up. The
 * table tests call uri_handler_commands, which gives an ordered list of command lines or a
 * refusal. The process tests put small shell scripts into a temporary folder, let SpawnUriLauncher
 * search there, and read the files the scripts leave behind. Since open() returns while the
 * handler may still run, a test waits for the children or polls before it reads such a file. The
 * last tests use process ids to check that ended children are reaped, even after the launcher is
 * gone.
 */
#include "platform/uri_launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/linux/spawn_uri_launcher.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/thread_names.hpp"

namespace mirevo::platform {
namespace {

namespace fs = std::filesystem;
using mirevo::test::read_bytes;
using mirevo::test::TempFolder;
using mirevo::test::write_bytes;
using CommandLines = std::vector<std::vector<std::string>>;

// The order is the preference, as the launcher starts the first program it finds. Each inner list
// is a program followed by its arguments.
const CommandLines wifi_settings = {{"gnome-control-center", "wifi"},
                                    {"systemsettings", "kcm_networkmanagement"},
                                    {"systemsettings5", "kcm_networkmanagement"},
                                    {"nm-connection-editor"}};
// Differs from the Wi-Fi list in the page of the first program; the other programs open the same
// page for both.
const CommandLines network_settings = {{"gnome-control-center", "network"},
                                       {"systemsettings", "kcm_networkmanagement"},
                                       {"systemsettings5", "kcm_networkmanagement"},
                                       {"nm-connection-editor"}};

struct HandlerCase {
    std::string uri;
    std::optional<CommandLines> commands;  // none: refused
};

class UriHandlerCommands : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(UriHandlerCommands, SettingsPagesAndDefaultHandlers) {
    const auto commands = uri_handler_commands(GetParam().uri);
    if (GetParam().commands) {
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(commands.has_value()) << GetParam().uri << ": " << commands.error();
        EXPECT_EQ(*commands, *GetParam().commands);
    } else {
        EXPECT_FALSE(commands.has_value()) << GetParam().uri;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uris, UriHandlerCommands,
    ::testing::Values(
        HandlerCase{"ms-settings:network-wifi", wifi_settings},
        HandlerCase{"ms-settings:network-ethernet", network_settings},
        HandlerCase{"ms-settings:network-status", network_settings},
        HandlerCase{"ms-settings:bluetooth", CommandLines{{"gnome-control-center", "bluetooth"},
                                                          {"systemsettings", "kcm_bluetooth"},
                                                          {"systemsettings5", "kcm_bluetooth"},
                                                          {"blueman-manager"}}},
        HandlerCase{"ms-settings:bluetooth-devices", std::nullopt},
        HandlerCase{"ms-settings:", std::nullopt},
        HandlerCase{"https://mirevo.example/help?a=1&b=2",
                    CommandLines{{"gio", "open", "https://mirevo.example/help?a=1&b=2"},
                                 {"xdg-open", "https://mirevo.example/help?a=1&b=2"}}},
        HandlerCase{"mailto:help@mirevo.example",
                    CommandLines{{"gio", "open", "mailto:help@mirevo.example"}, {"xdg-open", "mailto:help@mirevo.example"}}},
        // Without a scheme a text could pass as an option of the handler.
        HandlerCase{"--help", std::nullopt}, HandlerCase{"-x:y", std::nullopt}, HandlerCase{"", std::nullopt},
        HandlerCase{"mirevo.example/help", std::nullopt}, HandlerCase{":nothing", std::nullopt},
        HandlerCase{"1http://x", std::nullopt}, HandlerCase{"ht tp://x", std::nullopt},
        HandlerCase{"https://mirevo.example/\nrm", std::nullopt}, HandlerCase{std::string("https://a\0b", 11), std::nullopt}));

struct DesktopCase {
    std::string desktop;  // as XDG_CURRENT_DESKTOP gives it
    std::vector<std::string> first;
};

class BluetoothSettingsByDesktop : public ::testing::TestWithParam<DesktopCase> {};

// The desktop changes the order of the candidates but does not remove the general ones, so there
// is still something to fall back on.
TEST_P(BluetoothSettingsByDesktop, TheDesktopsOwnSettingsComeFirstAndTheOthersStay) {
    const auto commands = uri_handler_commands("ms-settings:bluetooth", GetParam().desktop);
    ASSERT_TRUE(commands.has_value());
    ASSERT_FALSE(commands->empty());
    EXPECT_EQ(commands->front(), GetParam().first) << GetParam().desktop;
    // Each program once, GNOME's and Blueman always among them.
    for (const CommandLines::value_type& kept :
         {CommandLines::value_type{"gnome-control-center", "bluetooth"}, CommandLines::value_type{"blueman-manager"}}) {
        // A count of exactly 1 catches both a program that was dropped and one that was moved to
        // the front while its old entry stayed.
        EXPECT_EQ(std::count(commands->begin(), commands->end(), kept), 1) << GetParam().desktop;
    }
}

// The value is a list separated by colons. In "ubuntu:GNOME" the second name decides, as the first
// has no settings program of its own here; in "Budgie:GNOME" the first known name wins. An empty
// value puts GNOME's program first.
INSTANTIATE_TEST_SUITE_P(
    Desktops, BluetoothSettingsByDesktop,
    ::testing::Values(DesktopCase{"KDE", {"systemsettings", "kcm_bluetooth"}},
                      DesktopCase{"ubuntu:GNOME", {"gnome-control-center", "bluetooth"}},
                      DesktopCase{"X-Cinnamon", {"cinnamon-settings", "bluetooth"}},
                      DesktopCase{"Budgie:GNOME", {"budgie-control-center", "bluetooth"}},
                      DesktopCase{"xfce", {"blueman-manager"}}, DesktopCase{"MATE", {"blueman-manager"}},
                      DesktopCase{"", {"gnome-control-center", "bluetooth"}},
                      // A name that merely contains another is not that desktop.
                      DesktopCase{"KDEish", {"gnome-control-center", "bluetooth"}}));

// A folder of stand-in handler programs that write down how they were started.
class FakeHandlers : public ::testing::Test {
protected:
    // A shell script named `program` that writes its arguments, one a line, to <program>.args.
    void install(const std::string& program, const std::string& extra = "", mode_t mode = 0755) {
        const fs::path script = folder / program;
        // `extra` runs before the arguments are written. The redirection creates the file even
        // when there are no arguments, so an empty file means "started without arguments" and a
        // missing one means "not started".
        write_bytes(script, "#!/bin/sh\n" + extra + "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                (folder / (program + ".args")).string() + "\"\n");
        // A failed assertion here leaves install() but not the test that called it.
        ASSERT_EQ(::chmod(script.c_str(), mode), 0);
    }
    // Gives nullopt for a program that was not started, which the tests keep apart from the empty
    // text of one started without arguments.
    std::optional<std::string> arguments_of(const std::string& program) const {
        const fs::path file = folder / (program + ".args");
        if (!fs::exists(file)) return std::nullopt;
        return read_bytes(file);
    }

    // Declared before the launcher, which takes its path on construction; swapping the two would
    // read a folder that does not exist yet.
    TempFolder folder;
    // The search is limited to the temporary folder, so programs installed on the machine cannot
    // answer in place of the scripts.
    SpawnUriLauncher launcher{{folder.path()}, std::string()};
};

TEST_F(FakeHandlers, WebLinkReachesTheDefaultHandlerAsOneArgument) {
    install("gio");
    install("xdg-open");
    // Spaces, quotes and command substitutions would be split or run if the URI went through a
    // shell. It has to arrive as one argument, unchanged.
    const std::string uri = "https://mirevo.example/a b;$(touch x)'\"`*`";
    ASSERT_TRUE(launcher.open(uri).has_value());
    launcher.wait_for_children_for_tests();
    EXPECT_EQ(arguments_of("gio"), "open\n" + uri + "\n");
    // One handler is enough: once gio has started, xdg-open must stay untouched.
    EXPECT_EQ(arguments_of("xdg-open"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "x"));
}

TEST_F(FakeHandlers, FallsBackWhenTheFirstHandlerIsMissingOrNotExecutable) {
    // Mode 0644 makes the file present but not executable, so being there is not enough to be
    // chosen.
    install("gio", "", 0644);
    install("xdg-open");
    ASSERT_TRUE(launcher.open("https://mirevo.example/").has_value());
    launcher.wait_for_children_for_tests();
    EXPECT_EQ(arguments_of("gio"), std::nullopt);
    EXPECT_EQ(arguments_of("xdg-open"), "https://mirevo.example/\n");
}

TEST_F(FakeHandlers, SettingsPageOpensTheFirstSettingsProgramFound) {
    install("nm-connection-editor");
    install("gio");
    ASSERT_TRUE(launcher.open("ms-settings:network-wifi").has_value());
    launcher.wait_for_children_for_tests();
    // The earlier candidates are absent, so the last of the Wi-Fi list runs, and it takes no
    // argument.
    EXPECT_EQ(arguments_of("nm-connection-editor"), "");
    // A settings URI does not go to the general URI handler, even when that one is installed.
    EXPECT_EQ(arguments_of("gio"), std::nullopt);

    // Installed after the launcher was made and used once: the folder is searched at each open,
    // not remembered from the first.
    install("gnome-control-center");
    ASSERT_TRUE(launcher.open("ms-settings:network-status").has_value());
    launcher.wait_for_children_for_tests();
    EXPECT_EQ(arguments_of("gnome-control-center"), "network\n");
}

TEST_F(FakeHandlers, TheChildIsReapedOnANamedThreadOfItsOwn) {
    const fs::path go = folder / "go";
    // The script loops until the file "go" appears, so the child is sure to be running while the
    // count and the thread name are checked.
    install("gio", "while [ ! -e \"" + go.string() + "\" ]; do sleep 0.05; done\n");
    ASSERT_TRUE(launcher.open("https://mirevo.example/").has_value());
    // These two checks are not fatal on purpose of order: leaving the test here would skip writing
    // "go", and the script would keep looping.
    EXPECT_EQ(launcher.running_children_for_tests(), 1u);
    EXPECT_TRUE(mirevo::test::thread_runs("mv-uri-reaper"));
    write_bytes(go, "");
    launcher.wait_for_children_for_tests();
    EXPECT_EQ(arguments_of("gio"), "open\nhttps://mirevo.example/\n");
}

TEST_F(FakeHandlers, NoHandlerIsAnError) {
    install("gio");
    // None of the network settings programs is installed, and gio is not asked instead.
    EXPECT_FALSE(launcher.open("ms-settings:network-ethernet").has_value());
    // Refused for its missing scheme, although gio is there and could be started.
    EXPECT_FALSE(launcher.open("--help").has_value());
    launcher.wait_for_children_for_tests();
    EXPECT_EQ(arguments_of("gio"), std::nullopt);
}

TEST_F(FakeHandlers, HandlerInheritsNoDescriptorsBeyondTheStandardThree) {
    const int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // The number has to lie beyond the standard three, since those are meant to be passed on.
    ASSERT_GE(inherited, 3);
    // The shell looks up the same descriptor number in its own /proc entry and writes the answer
    // to a file, so the check happens inside the handler.
    const std::string probe = "if [ -e /proc/self/fd/" + std::to_string(inherited) + " ]; then echo open; else echo closed; fi > \"" +
                              (folder / "fd").string() + "\"\n";
    install("gio", probe);
    ASSERT_TRUE(launcher.open("https://mirevo.example/").has_value());
    launcher.wait_for_children_for_tests();
    ::close(inherited);
    EXPECT_EQ(read_bytes(folder / "fd"), "closed\n");
}


// A handler that ends is reaped when it ends, not at the next open: no zombie is left.
TEST_F(FakeHandlers, EndedHandlerIsReapedWithoutAnotherOpen) {
    // The script is started directly, so $$ is the process id of the launcher's child.
    install("gio", "echo $$ > \"" + (folder / "gio.pid").string() + "\"\n");
    ASSERT_TRUE(launcher.open("https://mirevo.example/").has_value());
    // Polls for at most 500 times 10 ms, about 5 seconds, and stops as soon as no child is left.
    // No second open() is made that could do the reaping.
    for (int i = 0; i < 500 && launcher.running_children_for_tests() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(launcher.running_children_for_tests(), 0U);
    const std::string pid_text = read_bytes(folder / "gio.pid");
    // The newline shows that the id was written out completely; an empty id would make the check
    // below look at /proc itself.
    ASSERT_NE(pid_text.find('\n'), std::string::npos);
    const std::string pid = pid_text.substr(0, pid_text.find('\n'));
    // A zombie keeps its /proc entry until it is waited for.
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "child " << pid << " was not reaped";
}

// The launcher may go before its children; their waiters still reap them.
TEST(SpawnUriLauncherLifetime, ChildrenOutlivingTheLauncherAreStillReaped) {
    TempFolder folder;
    const fs::path script = folder.path() / "gio";
    // The id is written after the sleep, so the script is still busy when the launcher goes out of
    // scope.
    write_bytes(script, "#!/bin/sh\nsleep 0.2\necho $$ > \"" + (folder.path() / "gio.pid").string() + "\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    {
        // The inner scope destroys the launcher right after open(), without waiting for the child.
        SpawnUriLauncher launcher{{folder.path()}, std::string()};
        ASSERT_TRUE(launcher.open("https://mirevo.example/").has_value());
    }
    std::string pid_text;
    // The shell creates the file before echo fills it, so the loop waits for the newline and not
    // merely for the file.
    for (int i = 0; i < 500 && (pid_text = read_bytes(folder.path() / "gio.pid")).find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(pid_text.find('\n'), std::string::npos);
    const std::string pid = pid_text.substr(0, pid_text.find('\n'));
    bool gone = false;
    // The script writes its id shortly before it ends, so the process may still be there at first.
    // The loop gives it up to about 5 seconds to end and be reaped.
    for (int i = 0; i < 500 && !(gone = !fs::exists("/proc/" + pid)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "child " << pid << " was not reaped";
}

}  // namespace
}  // namespace mirevo::platform
