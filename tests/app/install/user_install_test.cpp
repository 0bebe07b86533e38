// --install and --uninstall over release trees made in a temporary home.
#include "app/install/user_install.hpp"

#include <gtest/gtest.h>

#include "platform/install_marker.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::install {
namespace {
namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// Paths below the hicolor theme folder, one bitmap and one scalable. make_release writes them and
// the tests look for the same paths under the data home.
const std::vector<std::string> icon_files{"48x48/apps/app.mirevo.desktop.png", "scalable/apps/app.mirevo.desktop.svg"};

// A release tree as the archive unpacks: its program says its version.
fs::path make_release(const fs::path& tree, std::string_view version, std::string_view kind = "per-user") {
    fs::create_directories(tree / "bin");
    // The program is a real shell script, so it can be run to answer with its version, and its
    // text also shows which release a link leads to.
    write_bytes(program_in(tree), "#!/bin/sh\necho mirevo-desktop " + std::string(version) + "\n");
    fs::permissions(program_in(tree), fs::perms(0755));
    fs::create_directories(tree / "share/applications");
    // Exec holds the bare program name here, so a test can tell whether the install replaced it
    // with the launcher's full path.
    write_bytes(desktop_entry_in(tree / "share"),
                "[Desktop Entry]\nType=Application\nName=Mirevo\nIcon=app.mirevo.desktop\nExec=mirevo-desktop\n");
    fs::create_directories(tree / "share/metainfo");
    write_bytes(metainfo_in(tree / "share"), "<component/>\n");
    for (const std::string& icon : icon_files) {
        fs::create_directories((tree / "share/icons/hicolor" / icon).parent_path());
        // The version in the content tells which release an installed icon came from.
        write_bytes(tree / "share/icons/hicolor" / icon, "icon " + std::string(version));
    }
    fs::create_directories(windows_program_in(tree).parent_path());
    write_bytes(windows_program_in(tree), "#!/bin/sh\necho mirevo-windows " + std::string(version) + "\n");
    fs::permissions(windows_program_in(tree), fs::perms(0755));
    fs::create_directories(tree / "lib/udev/rules.d");
    write_bytes(tree / "lib/udev/rules.d/70-mirevo-uinput.rules", "KERNEL==\"uinput\"\n");
    fs::create_directories(tree / "share/mirevo-desktop");
    // Kind and version must both match what the install expects; the damaged-tree cases overwrite
    // this file to break one or the other.
    write_bytes(tree / std::string(platform::install_marker_path),
                "kind=" + std::string(kind) + "\nversion=" + std::string(version) + "\n");
    return tree;
}

class UserInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Records the tool's name instead of running it, so the desktop's real caches are not
        // touched and the order of calls can be checked. The captured this stays valid because
        // options_ belongs to the same fixture.
        options_.run_tool = [this](const std::vector<std::string>& arguments) { tools_.push_back(arguments.front()); };
        options_.uinput = home_ / "uinput";  // missing: not writable
        options_.autostart_entry = home_ / ".config/autostart/Mirevo.desktop";
    }

    std::expected<std::string, std::string> install(const fs::path& tree, std::string_view version) {
        return install_for_user(tree, version, layout_, options_);
    }

    // The launcher runs the given version's program (what a start from the menu runs).
    std::string launched() const { return read_bytes(layout_.launcher()); }

    // Order matters: members are initialised as declared, and layout_ is built from home_. The
    // data home is a plain folder named data, so files found there show that the given path was
    // used.
    test::TempFolder home_{"mirevo-user-install"};
    UserLayout layout_ = *user_layout(home_.path().native(), (home_ / "data").native());
    UserInstallOptions options_;
    std::vector<std::string> tools_;
};

TEST_F(UserInstall, InstallsTheTreeWithLinksAndDesktopFiles) {
    const auto said = install(make_release(home_ / "Downloads/mirevo-desktop-1.1.0", "1.1.0"), "1.1.0");
    ASSERT_TRUE(said) << said.error();

    EXPECT_EQ(current_version(layout_).value(), "1.1.0");
    EXPECT_EQ(launched(), "#!/bin/sh\necho mirevo-desktop 1.1.0\n");
    const std::string entry = read_bytes(desktop_entry_in(layout_.data_home()));
    // The newlines on both sides make this match a whole line, so extra text after the closing
    // quote would fail.
    EXPECT_NE(entry.find("\nExec=\"" + layout_.launcher().string() + "\"\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("Exec=mirevo-desktop"), std::string::npos);
    EXPECT_EQ(read_bytes(metainfo_in(layout_.data_home())), "<component/>\n");
    for (const std::string& icon : icon_files) {
        EXPECT_EQ(read_bytes(layout_.data_home() / "icons/hicolor" / icon), "icon 1.1.0") << icon;
    }
    // The list is compared in order: the icon cache first, then the desktop database.
    EXPECT_EQ(tools_, (std::vector<std::string>{"gtk-update-icon-cache", "update-desktop-database"}));

    // One line of what was done, then the two commands for /dev/uinput, naming the installed rule.
    const std::string first_line = said->substr(0, said->find('\n'));
    EXPECT_NE(first_line.find("Installed Mirevo 1.1.0 in " + layout_.version_folder("1.1.0").string()),
              std::string::npos);
    // The rule is named in the installed version folder, not in the Downloads tree, so the command
    // still works once the unpacked archive is deleted. The single quotes keep a path with spaces
    // as one shell word.
    EXPECT_NE(said->find("sudo install -m 644 '" + layout_.version_folder("1.1.0").string() +
                         "/lib/udev/rules.d/70-mirevo-uinput.rules' /etc/udev/rules.d/\n"),
              std::string::npos)
        << *said;
    EXPECT_NE(said->find("  sudo sh -c 'modprobe uinput"), std::string::npos);
}

TEST_F(UserInstall, WritableUinputNeedsNoCommands) {
    // An ordinary file the test may write to is enough to count as a writable uinput. The message
    // then shrinks to its first line, hence exactly one newline.
    write_bytes(options_.uinput, "");
    const auto said = install(make_release(home_ / "r", "1.1.0"), "1.1.0");
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(said->find("sudo"), std::string::npos);
    EXPECT_EQ(std::count(said->begin(), said->end(), '\n'), 1);
}

TEST_F(UserInstall, AnotherVersionSwapsCurrentAndKeepsTheFirst) {
    ASSERT_TRUE(install(make_release(home_ / "r1", "1.1.0"), "1.1.0"));
    const auto said = install(make_release(home_ / "r2", "1.2.0"), "1.2.0");
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(current_version(layout_).value(), "1.2.0");
    // The earlier version's folder stays beside the new one; what changes is the version that
    // current names, and with it what the launcher runs.
    EXPECT_EQ(installed_versions(layout_).value(), (std::vector<std::string>{"1.1.0", "1.2.0"}));
    EXPECT_EQ(launched(), "#!/bin/sh\necho mirevo-desktop 1.2.0\n");
    EXPECT_EQ(read_bytes(layout_.data_home() / "icons/hicolor" / icon_files[0]), "icon 1.2.0");
}

TEST_F(UserInstall, SameVersionAgainAndFromItsOwnFolderIsSafe) {
    ASSERT_TRUE(install(make_release(home_ / "r", "1.1.0"), "1.1.0"));
    ASSERT_TRUE(install(make_release(home_ / "r", "1.1.0"), "1.1.0"));
    // The installed copy installing itself again (run as ~/.local/bin/mirevo-desktop --install).
    fs::remove(desktop_entry_in(layout_.data_home()));
    // Source and destination are the same folder here, so an install that cleared the destination
    // first would delete what it is about to copy. The desktop entry was removed above to show
    // that the remaining steps still run and write it again.
    const auto said = install(layout_.version_folder("1.1.0"), "1.1.0");
    ASSERT_TRUE(said) << said.error();
    EXPECT_TRUE(fs::exists(desktop_entry_in(layout_.data_home())));
    EXPECT_EQ(installed_versions(layout_).value(), std::vector<std::string>{"1.1.0"});
    EXPECT_EQ(launched(), "#!/bin/sh\necho mirevo-desktop 1.1.0\n");
}

// A failure at any step before `current` switches leaves the earlier version running as it was.
class UserInstallFailure : public UserInstall, public ::testing::WithParamInterface<const char*> {};

TEST_P(UserInstallFailure, LeavesTheEarlierInstallWorking) {
    ASSERT_TRUE(install(make_release(home_ / "r1", "1.1.0"), "1.1.0"));
    const std::string step = GetParam();
    // Set after the first install, which therefore runs undisturbed. The hook is told the name of
    // a finished step, and an error returned from it stops the install there and comes back
    // unchanged as the install's own error.
    options_.fail_after_step_for_tests = [step](std::string_view done) -> std::expected<void, std::string> {
        if (done == step) return std::unexpected("injected failure after " + step);
        return {};
    };
    const auto said = install(make_release(home_ / "r2", "1.2.0"), "1.2.0");
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error(), "injected failure after " + step);

    EXPECT_EQ(current_version(layout_).value(), "1.1.0");
    EXPECT_EQ(launched(), "#!/bin/sh\necho mirevo-desktop 1.1.0\n");
    EXPECT_TRUE(launcher_is_ours(layout_));
    // After the desktop step the entry may already have been rewritten for 1.2.0. It still works,
    // because it names the launcher, whose path is the same for both versions.
    EXPECT_NE(read_bytes(desktop_entry_in(layout_.data_home())).find("Exec=\"" + layout_.launcher().string()),
              std::string::npos);
    // No half-copied folder is left to be taken for a version.
    for (const auto& entry : fs::directory_iterator(layout_.root())) {
        EXPECT_FALSE(entry.path().filename().native().starts_with(".staging")) << entry.path();
    }
}

// The values are step names as the install reports them. A renamed step would match nothing, the
// install would succeed and ASSERT_FALSE would fail, so keep this list in step with the install's
// names.
INSTANTIATE_TEST_SUITE_P(BeforeTheSwitch, UserInstallFailure, ::testing::Values("copy", "place", "desktop"));

TEST_F(UserInstall, DamagedTreesAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*damage)(const fs::path&);
        // A part of the expected error. A program that lacks its execute bits is reported as
        // missing, the same as one that is not there.
        std::string_view said;
    };
    for (const Case& c : {
             Case{"no program", [](const fs::path& t) { fs::remove(program_in(t)); }, "bin/mirevo-desktop is missing"},
             Case{"program not executable",
                  [](const fs::path& t) { fs::permissions(program_in(t), fs::perms(0644)); },
                  "bin/mirevo-desktop is missing"},
             Case{"no windows' program", [](const fs::path& t) { fs::remove(windows_program_in(t)); },
                  "lib/mirevo-desktop/mirevo-windows is missing"},
             Case{"windows' program not executable",
                  [](const fs::path& t) { fs::permissions(windows_program_in(t), fs::perms(0644)); },
                  "lib/mirevo-desktop/mirevo-windows is missing"},
             Case{"no desktop entry", [](const fs::path& t) { fs::remove(desktop_entry_in(t / "share")); },
                  "app.mirevo.desktop.desktop is missing"},
             Case{"no icons", [](const fs::path& t) { fs::remove_all(t / "share/icons"); }, "icons are missing"},
             Case{"no marker", [](const fs::path& t) { fs::remove(t / std::string(platform::install_marker_path)); },
                  "not the release archive"},
             Case{"the package's tree",
                  [](const fs::path& t) {
                      write_bytes(t / std::string(platform::install_marker_path), "kind=package\nversion=1.1.0\n");
                  },
                  "not the release archive"},
             Case{"another version",
                  [](const fs::path& t) {
                      write_bytes(t / std::string(platform::install_marker_path), "kind=per-user\nversion=1.0.0\n");
                  },
                  "holds version 1.0.0"},
         }) {
        // A fresh tree for each case, so one kind of damage cannot hide another.
        const fs::path tree = make_release(home_ / ("r-" + std::string(c.name)), "1.1.0");
        c.damage(tree);
        const auto said = install(tree, "1.1.0");
        ASSERT_FALSE(said) << c.name;
        EXPECT_NE(said.error().find(c.said), std::string::npos) << c.name << ": " << said.error();
        // The cases share one home, so these checks also prove that no earlier refusal left a
        // folder behind. Even the data home must not have been created.
        EXPECT_FALSE(fs::exists(layout_.root())) << c.name;
        EXPECT_FALSE(fs::exists(layout_.data_home())) << c.name;
    }
}

TEST_F(UserInstall, SomeoneElsesLauncherStopsTheInstallUntouched) {
    ASSERT_TRUE(install(make_release(home_ / "r1", "1.1.0"), "1.1.0"));
    // The link has to go first: writing through it would overwrite the installed 1.1.0 program
    // instead of putting a foreign file in the launcher's place.
    fs::remove(layout_.launcher());
    write_bytes(layout_.launcher(), "another program");
    const auto said = install(make_release(home_ / "r2", "1.2.0"), "1.2.0");
    ASSERT_FALSE(said);
    EXPECT_NE(said.error().find("Nothing was changed"), std::string::npos);
    EXPECT_EQ(read_bytes(layout_.launcher()), "another program");
    // 1.2.0 is absent, so the launcher was checked before the new version was put in place.
    EXPECT_EQ(installed_versions(layout_).value(), std::vector<std::string>{"1.1.0"});
}

TEST_F(UserInstall, UninstallRemovesTheProgramAndKeepsTheUsersData) {
    ASSERT_TRUE(install(make_release(home_ / "r1", "1.1.0"), "1.1.0"));
    ASSERT_TRUE(install(make_release(home_ / "r2", "1.2.0"), "1.2.0"));
    // The user's data lies in the data home beside the applications and icons that the uninstall
    // clears, which is why it has to be told apart from them.
    const fs::path data = layout_.data_home() / "app.mirevo.desktop";
    fs::create_directories(data);
    write_bytes(data / "phones.bin", "sealed pairings");
    write_bytes(data / "language", "es");
    fs::create_directories(options_.autostart_entry->parent_path());
    // Exec names this install's launcher, which marks the entry as one to remove. Compare the test
    // below, where the entry names the package's program and stays.
    write_bytes(*options_.autostart_entry,
                "[Desktop Entry]\nType=Application\nExec=\"" + layout_.launcher().string() + "\" --hidden\n");
    write_bytes(layout_.data_home() / "applications/other.desktop", "[Desktop Entry]\n");
    // The two installs above recorded their own tool calls; clearing them leaves just those of the
    // uninstall for the check below.
    tools_.clear();

    const auto said = uninstall_for_user(layout_, options_);
    ASSERT_TRUE(said) << said.error();
    EXPECT_NE(said->find("your pairings and settings stay in " + data.string()), std::string::npos);
    EXPECT_FALSE(fs::exists(layout_.root()));
    // symlink_status looks at the link itself. A plain fs::exists follows it, and with the root
    // folder gone it would report false even for a dangling launcher left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.launcher())));
    EXPECT_FALSE(fs::exists(desktop_entry_in(layout_.data_home())));
    EXPECT_FALSE(fs::exists(metainfo_in(layout_.data_home())));
    for (const std::string& icon : icon_files) EXPECT_FALSE(fs::exists(layout_.data_home() / "icons/hicolor" / icon));
    EXPECT_FALSE(fs::exists(*options_.autostart_entry));
    EXPECT_EQ(tools_, (std::vector<std::string>{"gtk-update-icon-cache", "update-desktop-database"}));

    EXPECT_EQ(read_bytes(data / "phones.bin"), "sealed pairings");
    EXPECT_EQ(read_bytes(data / "language"), "es");
    // A neighbour in the applications folder must survive, so files are removed by name and not by
    // folder.
    EXPECT_TRUE(fs::exists(layout_.data_home() / "applications/other.desktop"));
}

TEST_F(UserInstall, UninstallLeavesWhatIsNotOurs) {
    fs::create_directories(layout_.bin_folder());
    write_bytes(layout_.launcher(), "another program");
    fs::create_directories(options_.autostart_entry->parent_path());
    write_bytes(*options_.autostart_entry, "[Desktop Entry]\nExec=\"/usr/bin/mirevo-desktop\" --hidden\n");
    // With nothing installed the uninstall still succeeds and says so in its message, rather than
    // returning an error.
    const auto said = uninstall_for_user(layout_, options_);
    ASSERT_TRUE(said) << said.error();
    EXPECT_NE(said->find("was not installed"), std::string::npos);
    EXPECT_EQ(read_bytes(layout_.launcher()), "another program");
    // The package's entry stays: it starts a program that this uninstall does not remove.
    EXPECT_TRUE(fs::exists(*options_.autostart_entry));
}

// Where ~/.local/bin is a link into another folder (as dotfile managers make it), the
// launcher still starts the installed version, and a second version after it.
TEST_F(UserInstall, ALinkedBinFolderGetsALauncherThatRuns) {
    struct Case {
        const char* name;
        fs::path real_bin;  // under home
        bool relative_link;
    };
    for (const Case& c : {Case{"relative link to a sibling", "dotfiles/bin", true},
                          Case{"absolute link elsewhere", "elsewhere/deep/bin", false}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own home, because the bin folder must not exist before it is made as
        // a link.
        test::TempFolder home{"mirevo-linked-bin"};
        const UserLayout layout = *user_layout(home.path().native(), (home / "data").native());
        fs::create_directories(home / c.real_bin);
        fs::create_directories(layout.bin_folder().parent_path());
        // The relative link is read from the folder holding it: from ~/.local, ../dotfiles/bin
        // leads to dotfiles/bin under home. A relative launcher inside is likewise resolved from
        // the real folder, so climbing from elsewhere/deep/bin would end up somewhere other than
        // climbing from ~/.local/bin. Reading the launcher below shows that its target holds in
        // both.
        fs::create_symlink(c.relative_link ? fs::path("..") / c.real_bin : home / c.real_bin, layout.bin_folder());

        ASSERT_TRUE(install_for_user(make_release(home / "r1", "1.1.0"), "1.1.0", layout, options_));
        EXPECT_EQ(read_bytes(layout.launcher()), "#!/bin/sh\necho mirevo-desktop 1.1.0\n");
        EXPECT_TRUE(launcher_is_ours(layout));
        // The second install must recognise the launcher made by the first, although it is reached
        // through a linked folder; otherwise it would be refused as another program's.
        const auto said = install_for_user(make_release(home / "r2", "1.2.0"), "1.2.0", layout, options_);
        ASSERT_TRUE(said) << said.error();
        EXPECT_EQ(read_bytes(layout.launcher()), "#!/bin/sh\necho mirevo-desktop 1.2.0\n");
    }
}

TEST_F(UserInstall, AnInstallIsOnlySaidOnceItsLauncherAnswers) {
    // A program that cannot say its version (a tree that is broken past what check_tree sees).
    const fs::path tree = make_release(home_ / "r", "1.1.0");
    // The script prints nothing and exits with 3. The files are all in place, so the trouble shows
    // when the launcher is started, and the error names the launcher rather than the tree.
    write_bytes(program_in(tree), "#!/bin/sh\nexit 3\n");
    const auto said = install(tree, "1.1.0");
    ASSERT_FALSE(said);
    EXPECT_NE(said.error().find("the launcher " + layout_.launcher().string() + " failed to start"),
              std::string::npos)
        << said.error();
}

TEST(UserInstallHome, APathThatIsNotUtf8IsRefusedBeforeAnythingChanges) {
    test::TempFolder parent{"mirevo-latin1-home"};
    for (const char* name : {"home", "data"}) {
        SCOPED_TRACE(name);
        // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it, so the
        // name is invalid.
        const fs::path odd = parent / "jos\xe9";  // Latin-1, as an old system may have made it
        const bool odd_home = std::string_view(name) == "home";
        const fs::path home = odd_home ? odd : parent / "plain";
        // The first round puts the odd name in the home, and so in the data folder below it; the
        // second keeps the home plain and makes just the data path odd. Either one must be enough
        // to refuse.
        const UserLayout layout = *user_layout(home.native(), (odd_home ? home / "data" : odd / "data").native());
        UserInstallOptions options;
        options.run_tool = [](const std::vector<std::string>&) {};
        const auto said = install_for_user(make_release(parent / "r", "1.1.0"), "1.1.0", layout, options);
        ASSERT_FALSE(said);
        // The message carries U+FFFD in place of the bad byte, so the error text can be shown
        // although the path cannot.
        EXPECT_NE(said.error().find("jos\uFFFD"), std::string::npos) << said.error();
        EXPECT_NE(said.error().find("is not UTF-8"), std::string::npos) << said.error();
        EXPECT_FALSE(fs::exists(layout.root()));
        EXPECT_FALSE(fs::exists(layout.launcher()));
    }
}

TEST(DesktopEntryForLauncher, ExecStartsTheLauncherQuoted) {
    // The Exec line alone changes, with its neighbours and their order kept. The quotes hold the
    // space in the path together as one argument.
    EXPECT_EQ(desktop_entry_for_launcher("[Desktop Entry]\nName=Mirevo\nExec=mirevo-desktop\nIcon=x\n",
                                         "/home/ana lopez/.local/bin/mirevo-desktop"),
              "[Desktop Entry]\nName=Mirevo\nExec=\"/home/ana lopez/.local/bin/mirevo-desktop\"\nIcon=x\n");
    // A percent sign starts a field code in Exec, so it is doubled: 100% becomes 100%%. Inside
    // quotes a dollar sign needs a backslash, and the desktop file's string rules need that
    // backslash doubled, so the file holds two backslashes before $x, written as four in this
    // literal.
    EXPECT_EQ(desktop_entry_for_launcher("[Desktop Entry]\nExec=mirevo-desktop\n", "/home/100%/$x/mirevo-desktop"),
              "[Desktop Entry]\nExec=\"/home/100%%/\\\\$x/mirevo-desktop\"\n");
}

}  // namespace
}  // namespace mirevo::install
