// The per-user install's side of updates, against a layout in a temporary HOME.
#include "app/updates/per_user_updates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/updates/start_trial.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::updates {
namespace {

namespace fs = std::filesystem;

// Lays out versions 1.1.0 and 1.2.0 with "current" pointing at 1.2.0, and describes 1.2.0 as the
// running per-user install in where_. Tests that need 1.1.0 to be running copy where_ and change
// its version and program.
class PerUserUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        saved_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        for (const char* version : {"1.1.0", "1.2.0"}) {
            const fs::path bin = layout_.version_folder(version) / "bin";
            fs::create_directories(bin);
            test::write_bytes(bin / "mirevo-desktop", "#!/bin/sh\n");
            fs::permissions(bin / "mirevo-desktop", fs::perms(0755));
        }
        // The target is the bare version name, relative to the link's folder, so read_symlink
        // gives exactly "1.2.0" or "1.1.0" in the tests.
        fs::create_symlink("1.2.0", layout_.current_link());
        where_.place = install::InstallPlace::per_user;
        where_.version = "1.2.0";
        where_.program = layout_.version_folder("1.2.0") / "bin/mirevo-desktop";
        where_.launcher = layout_.launcher();
    }
    // The environment belongs to the whole process, so HOME must not go on naming a temporary
    // folder after the test.
    void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

    test::TempFolder home_{"mirevo-per-user-updates"};
    // Must stay declared after home_: members are initialised in declaration order, and this one
    // reads home_'s path.
    install::UserLayout layout_{home_.path(), home_.path() / ".local/share"};
    install::ProgramInstall where_;
    std::string saved_home_;
};

TEST_F(PerUserUpdates, TwoFailedStartsPointCurrentBackAndRefuseTheVersion) {
    ASSERT_TRUE(write_trial(layout_.root(), {.version = "1.2.0", .fallback = "1.1.0", .starts = 0}));
    // Each call stands for one start of 1.2.0. The first two return false and let it run, with no
    // version refused yet; the third points the link back and returns true.
    EXPECT_FALSE(fall_back_after_failed_starts(where_));
    EXPECT_FALSE(fall_back_after_failed_starts(where_));
    EXPECT_EQ(refused_version(where_), std::nullopt);
    EXPECT_TRUE(fall_back_after_failed_starts(where_));
    EXPECT_EQ(fs::read_symlink(layout_.current_link()), "1.1.0");
    EXPECT_EQ(refused_version(where_), "1.2.0");
    // The trial ends with the fall-back, so later starts have nothing left to count.
    EXPECT_FALSE(read_trial(layout_.root()));
    // Both versions stay; the user's data folder was never touched.
    EXPECT_TRUE(fs::exists(layout_.version_folder("1.2.0")));
    EXPECT_FALSE(fs::exists(home_.path() / ".local/share/app.mirevo.desktop"));
}

TEST_F(PerUserUpdates, TheFallBackStartedInPlaceOfAVersionThatDiedMakesItselfCurrent) {
    // 1.2.0 died twice before it could fall back by itself; the restart started 1.1.0.
    ASSERT_TRUE(write_trial(layout_.root(), {.version = "1.2.0", .fallback = "1.1.0", .starts = 2}));
    // The same install as seen by the process of 1.1.0, the version the trial names as its
    // fallback.
    install::ProgramInstall fallback = where_;
    fallback.version = "1.1.0";
    fallback.program = layout_.version_folder("1.1.0") / "bin/mirevo-desktop";
    EXPECT_FALSE(fall_back_after_failed_starts(fallback));  // it runs, in this process
    EXPECT_EQ(fs::read_symlink(layout_.current_link()), "1.1.0");
    EXPECT_EQ(refused_version(fallback), "1.2.0");
    EXPECT_FALSE(read_trial(layout_.root()));
    EXPECT_TRUE(fs::exists(layout_.version_folder("1.2.0")));
}

TEST_F(PerUserUpdates, TheRestartWatchesTheTrialOfTheVersionJustInstalled) {
    // No trial has been written yet, so there is nothing to watch.
    EXPECT_FALSE(new_version_trial(where_));
    // 1.1.0 runs and has just installed 1.2.0.
    ASSERT_TRUE(write_trial(layout_.root(), {.version = "1.2.0", .fallback = "1.1.0", .starts = 0}));
    install::ProgramInstall running = where_;
    running.version = "1.1.0";
    running.program = layout_.version_folder("1.1.0") / "bin/mirevo-desktop";
    const auto trial = new_version_trial(running);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->trial_file, layout_.root() / "start-trial");
    EXPECT_EQ(trial->fallback_program, running.program);
    // Written as it is, the file makes the fall-back's start complete the fall-back.
    test::write_bytes(trial->trial_file, trial->failed_trial);
    // Two starts is the state in which a start of 1.1.0 makes itself current, so whoever watches
    // the restart needs only to write these bytes and start the fallback program.
    EXPECT_EQ(read_trial(layout_.root()), (StartTrial{.version = "1.2.0", .fallback = "1.1.0", .starts = 2}));
    // Not the running version's trial: nothing to watch.
    EXPECT_FALSE(new_version_trial(where_));
}

TEST_F(PerUserUpdates, OnlyAPerUserInstallInstallsOrCounts) {
    // With two starts already counted, a per-user install would fall back at the next call, so a
    // false result below can only come from the place.
    ASSERT_TRUE(write_trial(layout_.root(), {.version = "1.2.0", .fallback = "1.1.0", .starts = 2}));
    EXPECT_TRUE(install_hook(where_));
    for (const auto place : {install::InstallPlace::build_tree, install::InstallPlace::package,
                             install::InstallPlace::unpacked_archive}) {
        install::ProgramInstall other = where_;
        other.place = place;
        EXPECT_FALSE(install_hook(other)) << text(place);
        EXPECT_FALSE(fall_back_after_failed_starts(other)) << text(place);
    }
    // The calls for the other places left the link alone.
    EXPECT_EQ(fs::read_symlink(layout_.current_link()), "1.2.0");
}

}  // namespace
}  // namespace mirevo::updates
