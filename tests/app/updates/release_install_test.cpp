// Installing a verified release into a per-user install in a temporary home: the new version
// beside the running one, `current` switched, and every failure before the switch leaving the
// install as it was.
#include "app/updates/release_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/updates/start_trial.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/tar_writer.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::updates {
namespace {

namespace fs = std::filesystem;
using test::make_tar;
using test::TarEntry;

// The archives the tests build unpack into this one folder. Its 1.2.0 is the version install()
// asks for, and tests that add entries of their own must prefix them with it too.
constexpr std::string_view top = "mirevo-desktop-1.2.0-linux-x86_64";

// Makes a shell script that stands in for the program: it prints the words and exits with 0. The
// words go between single quotes unescaped, so they must not hold a single quote themselves.
std::string script_saying(std::string_view words) { return "#!/bin/sh\necho '" + std::string(words) + "'\n"; }

// Builds a small release: a program to run and a README whose text shows that other files arrive
// too. `perm` applies to the program alone, so 0644 gives a release whose program is there but
// cannot be executed.
std::vector<TarEntry> release_tree(std::string program, unsigned perm = 0755) {
    return {{.name = std::string(top) + "/", .type = AE_IFDIR, .perm = 0755},
            {.name = std::string(top) + "/bin/", .type = AE_IFDIR, .perm = 0755},
            {.name = std::string(top) + "/bin/mirevo-desktop", .perm = perm, .data = std::move(program)},
            {.name = std::string(top) + "/share/doc/README", .data = "Mirevo 1.2.0"}};
}

// GoogleTest makes a new fixture for each test, so each one starts from two temporary folders of
// its own with 1.1.0 current. Cases looped inside one test do share the install, and each then
// depends on what the one before left.
class ReleaseInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Version 1.1.0 runs; 1.0.0 is an older one left from before.
        for (const char* version : {"1.0.0", "1.1.0"}) {
            const fs::path bin = layout_.version_folder(version) / "bin";
            fs::create_directories(bin);
            test::write_bytes(bin / "mirevo-desktop", script_saying(std::string("mirevo-desktop ") + version));
            fs::permissions(bin / "mirevo-desktop", fs::perms(0755));
        }
        // The target is relative, so the link reads back as the bare folder name "1.1.0", which is
        // the form current() is compared with.
        fs::create_symlink("1.1.0", layout_.current_link());
    }

    // Installs `archive` as 1.2.0 while 1.1.0 counts as the running version. The archive is
    // written to a file first because install_release reads from a descriptor; `fd` owns it until
    // the call has returned.
    std::expected<void, std::string> install(const std::string& archive, ReleaseInstallOptions options = {}) {
        // The counter gives each call a fresh name ("release-1.tar.xz", then "release-2.tar.xz"),
        // and the files lie outside the home folder, so they cannot show up in the listings of the
        // install.
        const fs::path file = files_ / ("release-" + std::to_string(++count_) + ".tar.xz");
        test::write_bytes(file, archive);
        platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return install_release(fd.get(), "1.2.0", "1.1.0", layout_, options);
    }

    // Reads the link's own text without following it, so it works for a dangling link as well. It
    // throws when `current` is not a link, so a test that puts a folder there has to check it
    // another way.
    [[nodiscard]] std::string current() const { return fs::read_symlink(layout_.current_link()).string(); }
    // Lists all names in the install root, so a half-unpacked folder or a forgotten temporary file
    // shows up as an extra name.
    [[nodiscard]] std::vector<std::string> root_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(layout_.root())) names.push_back(entry.path().filename());
        // A directory is listed in no particular order; sorting lets the tests compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempFolder home_{"mirevo-release-install"};
    test::TempFolder files_{"mirevo-release-files"};
    // Built from home_, so it must stay declared after it: members are initialised in the order of
    // declaration.
    install::UserLayout layout_{home_.path(), home_.path() / ".local/share"};
    int count_ = 0;
};

TEST_F(ReleaseInstall, TheNewVersionGoesBesideTheRunningOneAndBecomesCurrent) {
    const auto installed = install(make_tar(release_tree(script_saying("mirevo-desktop 1.2.0"))));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(current(), "1.2.0");
    EXPECT_EQ(test::read_bytes(layout_.version_folder("1.2.0") / "share/doc/README"), "Mirevo 1.2.0");
    // The running version stays as the fall-back; the older one is gone.
    EXPECT_EQ(root_entries(), (std::vector<std::string>{"1.1.0", "1.2.0", "current", "start-trial"}));
    // The trial names the version that was running, 1.1.0, as the fall-back, and no start has been
    // counted yet.
    EXPECT_EQ(read_trial(layout_.root()), (StartTrial{.version = "1.2.0", .fallback = "1.1.0", .starts = 0}));
}

TEST_F(ReleaseInstall, TheDesktopsCopiesFollowTheNewVersion) {
    // 1.1.0's copies are on the desktop; 1.2.0 brings its own entry, metainfo and icon.
    const fs::path data = layout_.data_home();
    fs::create_directories(data / "applications");
    fs::create_directories(data / "metainfo");
    test::write_bytes(data / "applications/app.mirevo.desktop.desktop", "[Desktop Entry]\nName=Mirevo 1.1.0\nExec=old\n");
    test::write_bytes(data / "metainfo/app.mirevo.desktop.metainfo.xml", "<release version=\"1.1.0\"/>");
    auto tree = release_tree(script_saying("mirevo-desktop 1.2.0"));
    tree.push_back({.name = std::string(top) + "/share/applications/app.mirevo.desktop.desktop",
                    .data = "[Desktop Entry]\nName=Mirevo 1.2.0\nExec=mirevo-desktop\n"});
    tree.push_back({.name = std::string(top) + "/share/metainfo/app.mirevo.desktop.metainfo.xml",
                    .data = "<release version=\"1.2.0\"/>"});
    tree.push_back({.name = std::string(top) + "/share/icons/hicolor/scalable/apps/app.mirevo.desktop.svg",
                    .data = "<svg>1.2.0</svg>"});
    std::vector<std::string> tools;
    ReleaseInstallOptions options;
    // Records just the name of each tool in place of running it, so the test neither needs the
    // desktop tools nor touches the real desktop's caches.
    options.desktop.run_tool = [&](const std::vector<std::string>& arguments) { tools.push_back(arguments.front()); };
    const auto installed = install(make_tar(tree), options);
    ASSERT_TRUE(installed) << installed.error();
    // The entry is the release's own with one change: `Exec=mirevo-desktop` becomes the quoted
    // full path of the launcher. The old `Exec=old` does not survive.
    EXPECT_EQ(test::read_bytes(data / "applications/app.mirevo.desktop.desktop"),
              "[Desktop Entry]\nName=Mirevo 1.2.0\nExec=\"" + layout_.launcher().string() + "\"\n");
    EXPECT_EQ(test::read_bytes(data / "metainfo/app.mirevo.desktop.metainfo.xml"), "<release version=\"1.2.0\"/>");
    EXPECT_EQ(test::read_bytes(data / "icons/hicolor/scalable/apps/app.mirevo.desktop.svg"), "<svg>1.2.0</svg>");
    // The comparison covers the order as well: the icon cache first, then the desktop database,
    // once each.
    EXPECT_EQ(tools, (std::vector<std::string>{"gtk-update-icon-cache", "update-desktop-database"}));
}

TEST_F(ReleaseInstall, CopiesThatCannotBeRefreshedDoNotUndoTheUpdate) {
    // The new tree has no desktop entry, and the old copy stays as it was.
    const fs::path entry = layout_.data_home() / "applications/app.mirevo.desktop.desktop";
    fs::create_directories(entry.parent_path());
    test::write_bytes(entry, "[Desktop Entry]\nName=Mirevo 1.1.0\n");
    ReleaseInstallOptions options;
    options.desktop.run_tool = [](const std::vector<std::string>&) {};
    const auto installed = install(make_tar(release_tree(script_saying("mirevo-desktop 1.2.0"))), options);
    // The install reports success although the desktop copies could not be refreshed; by then the
    // new version is already current.
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(current(), "1.2.0");
    EXPECT_EQ(test::read_bytes(entry), "[Desktop Entry]\nName=Mirevo 1.1.0\n");
}

TEST_F(ReleaseInstall, AnyFailureBeforeTheSwitchLeavesTheInstallAsItWas) {
    // Each case is broken in its own way, and `reason` is a piece of the expected error, so a case
    // refused on other grounds fails the test. Two cases show that both output and exit status
    // count: one program runs well but prints 1.1.5, another prints 1.2.0 but exits with 3.
    const struct {
        const char* name;
        std::string archive;
        std::string_view reason;
    } cases[] = {
        {"a ../ entry",
         [] {
             auto tree = release_tree(script_saying("1.2.0"));
             tree.push_back({.name = std::string(top) + "/../../../.bashrc", .data = "evil"});
             return make_tar(tree);
         }(),
         "a dot component"},
        {"no program", make_tar({{.name = std::string(top) + "/", .type = AE_IFDIR}}), "the release has no program"},
        {"a program that cannot run", make_tar(release_tree(script_saying("1.2.0"), 0644)), "not executable"},
        {"another version inside", make_tar(release_tree(script_saying("mirevo-desktop 1.1.5"))), "not version 1.2.0"},
        {"a program that fails", make_tar(release_tree("#!/bin/sh\necho 1.2.0\nexit 3\n")), "failed to start"},
        {"not an archive", std::string(10'000, 'x'), "the archive is damaged"},
    };
    // The cases run against the same install, so anything one leaves behind also upsets the next.
    // An install that succeeds unexpectedly ends the test at once, as the later cases would no
    // longer start from 1.1.0.
    for (const auto& c : cases) {
        const auto installed = install(c.archive);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().find(c.reason), std::string::npos) << c.name << ": " << installed.error();
        EXPECT_EQ(current(), "1.1.0") << c.name;
        // 1.0.0 is still listed, which shows that older versions are not cleared away for an
        // update that fails. Neither 1.2.0 nor a start-trial file may remain.
        EXPECT_EQ(root_entries(), (std::vector<std::string>{"1.0.0", "1.1.0", "current"})) << c.name;
    }
    // The root listing cannot show a file written outside the root, so the target of the `../`
    // entry is looked for separately.
    EXPECT_FALSE(fs::exists(home_.path() / ".bashrc"));
}

TEST_F(ReleaseInstall, AProgramThatHangsIsStoppedAndRefused) {
    ReleaseInstallOptions options;
    // Far shorter than the script's 30 seconds of sleep, so the limit is what ends the wait.
    options.version_timeout = std::chrono::milliseconds(300);
    // `exec` turns the shell into the sleep itself, so stopping the started process leaves no
    // sleeping child behind.
    const auto installed = install(make_tar(release_tree("#!/bin/sh\nexec sleep 30\n")), options);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("in time"), std::string::npos) << installed.error();
    EXPECT_EQ(current(), "1.1.0");
}

TEST_F(ReleaseInstall, ASwitchThatFailsRemovesTheNewVersionAndItsTrial) {
    // `current` cannot be replaced: a folder of that name holds something.
    fs::remove(layout_.current_link());
    // A link cannot be renamed over a folder, so the switch has to fail. `kept` then shows that
    // the folder was not emptied to make room.
    fs::create_directories(layout_.current_link() / "kept");
    const auto installed = install(make_tar(release_tree(script_saying("1.2.0"))));
    ASSERT_FALSE(installed);
    EXPECT_TRUE(fs::is_directory(layout_.current_link() / "kept"));
    // "current" is the folder made above here. The new version and its start-trial file, both
    // written before the switch, are gone again.
    EXPECT_EQ(root_entries(), (std::vector<std::string>{"1.0.0", "1.1.0", "current"}));
}

// Installing the version that `current` already points at (1.1.0 runs, as the fall-back
// of a 1.2.0 that --install made current, say): a failure after the new copy is in place
// leaves `current` on a folder that holds the program.
TEST_F(ReleaseInstall, AFailureAfterReplacingTheCurrentVersionKeepsItWorking) {
    const fs::path bin = layout_.version_folder("1.2.0") / "bin";
    fs::create_directories(bin);
    test::write_bytes(bin / "mirevo-desktop", script_saying("mirevo-desktop 1.2.0"));
    fs::permissions(bin / "mirevo-desktop", fs::perms(0755));
    // create_symlink fails when the name is taken, so the link from SetUp has to go first.
    fs::remove(layout_.current_link());
    fs::create_symlink("1.2.0", layout_.current_link());

    // Both rounds work on the same install, so the first failure must leave it fit for the second
    // attempt.
    for (const char* step : {"place", "trial"}) {
        SCOPED_TRACE(step);
        ReleaseInstallOptions options;
        // The installer calls this with the name of each step it has finished, and an error
        // returned here stops it at that point. The comparison is by text, since `done` is a
        // string_view.
        options.fail_after_step_for_tests = [step](std::string_view done) -> std::expected<void, std::string> {
            if (done == step) return std::unexpected("injected");
            return {};
        };
        const auto installed = install(make_tar(release_tree(script_saying("mirevo-desktop 1.2.0"))), options);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "injected");
        EXPECT_EQ(current(), "1.2.0");
        // Read through the link, so this fails if `current` dangles. The old and new scripts are
        // identical: the check shows that a working program is there, not which copy it is.
        EXPECT_EQ(test::read_bytes(install::program_in(layout_.current_link())), script_saying("mirevo-desktop 1.2.0"));
        // Holds for the "trial" round too, where the failure comes after that step is done: the
        // record has to be taken back.
        EXPECT_EQ(read_trial(layout_.root()), std::nullopt);
    }
    // A version that was not there before goes again.
    fs::remove(layout_.current_link());
    fs::create_symlink("1.1.0", layout_.current_link());
    // Removed only after `current` points at 1.1.0 again, so the coming install finds no 1.2.0
    // folder and has nothing to put back.
    fs::remove_all(layout_.version_folder("1.2.0"));
    ReleaseInstallOptions options;
    options.fail_after_step_for_tests = [](std::string_view done) -> std::expected<void, std::string> {
        if (done == "trial") return std::unexpected("injected");
        return {};
    };
    ASSERT_FALSE(install(make_tar(release_tree(script_saying("mirevo-desktop 1.2.0"))), options));
    // Unlike in the loop above, undoing the install here means removing the 1.2.0 folder
    // altogether.
    EXPECT_EQ(root_entries(), (std::vector<std::string>{"1.0.0", "1.1.0", "current"}));
}

// An install made where ~/.local/bin was a link left a launcher that dangles; the update
// that follows points it where it runs.
TEST_F(ReleaseInstall, AnUpdateMendsALauncherThatDangles) {
    fs::create_directories(home_.path() / "dotfiles/bin");
    fs::create_directories(layout_.bin_folder().parent_path());
    // The link's text is resolved from the folder that holds it, so `../dotfiles/bin` leads from
    // ~/.local to the folder made above.
    fs::create_symlink("../dotfiles/bin", layout_.bin_folder());
    // Created through the linked folder, the launcher really lies in dotfiles/bin, and its
    // relative target is resolved from there and misses the program.
    fs::create_symlink(install::launcher_target, layout_.launcher());
    // exists() follows links, so false means that the launcher dangles. Without that the test
    // would prove nothing.
    ASSERT_FALSE(fs::exists(layout_.launcher()));
    ReleaseInstallOptions options;
    options.desktop.run_tool = [](const std::vector<std::string>&) {};
    const auto installed = install(make_tar(release_tree(script_saying("mirevo-desktop 1.2.0"))), options);
    ASSERT_TRUE(installed) << installed.error();
    // Reading follows the launcher to the program, so this passes only if the link now resolves to
    // 1.2.0.
    EXPECT_EQ(test::read_bytes(layout_.launcher()), script_saying("mirevo-desktop 1.2.0"));
}

TEST_F(ReleaseInstall, AFullDiskWhileUnpackingLeavesNoTrace) {
    ReleaseInstallOptions options;
    // Takes the place of the write call and fails the way a full disk does: -1 with errno set to
    // ENOSPC, which is 28 on Linux and appears as "(os error 28)" in the message.
    options.unpack.write_for_tests = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    const auto installed = install(make_tar(release_tree(script_saying("1.2.0"))), options);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("(os error 28)"), std::string::npos) << installed.error();
    EXPECT_EQ(current(), "1.1.0");
    EXPECT_EQ(root_entries(), (std::vector<std::string>{"1.0.0", "1.1.0", "current"}));
}

}  // namespace
}  // namespace mirevo::updates
