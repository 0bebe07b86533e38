/*
 * Runs the per-user install functions against a throwaway home folder and checks the folders,
 * links and error texts that result. Most tests build a UserLayout from a TempFolder; those that
 * need an installed version send a small shell script through staging, placing and switching, in
 * that order, because a version that was not placed cannot be made current. The launcher leads
 * through the current link into a version folder, so reading the launcher's bytes shows which
 * version a user would start. The remaining tests cover refusals, where a call must report an
 * error and leave what is on disk alone.
 */
#include "app/install/user_layout.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace mirevo::install {
namespace {
namespace fs = std::filesystem;
using test::read_bytes;
using test::TempFolder;
using test::write_bytes;

// An install tree whose program is a script that says which version it is.
void make_tree(const fs::path& tree, std::string_view version) {
    fs::create_directories(tree / "bin");
    // The version is part of the program's text, so a test that reads through links can tell which
    // tree it reached.
    write_bytes(program_in(tree), "#!/bin/sh\necho " + std::string(version) + "\n");
    // The mode is set last because fs::permissions throws when the file does not exist yet.
    fs::permissions(program_in(tree), fs::perms(0755));
}

// The result is dereferenced unchecked, which relies on the temp folder's path being absolute.
// With no data home given, that folder also falls below the temp home, so the machine's own
// settings play no part.
UserLayout layout_in(const TempFolder& home) { return *user_layout(home.path().native(), std::nullopt); }

// Installs `version` the way the installer and the updater do: staged, placed, made current.
void install(const UserLayout& layout, std::string_view version) {
    auto staging = make_staging_folder(layout);
    // An ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(staging) << staging.error();
    make_tree(*staging, version);
    ASSERT_TRUE(place_version(layout, *staging, version));
    ASSERT_TRUE(switch_current(layout, version));
}

TEST(UserLayout, FoldersFollowHomeAndDataHome) {
    // The first two members are inputs, the rest expected paths. The root and the launcher follow
    // the home alone; an absolute data home moves only data_home.
    struct Case {
        std::optional<std::string_view> home, data;
        std::string root, data_home, launcher;
    };
    for (const Case& c : {
             Case{"/home/ana", std::nullopt, "/home/ana/.local/lib/mirevo-desktop", "/home/ana/.local/share",
                  "/home/ana/.local/bin/mirevo-desktop"},
             Case{"/home/ana/", "/data/ana", "/home/ana/.local/lib/mirevo-desktop", "/data/ana",
                  "/home/ana/.local/bin/mirevo-desktop"},
             // A relative or empty XDG_DATA_HOME is ignored.
             Case{"/home/ana", "share", "/home/ana/.local/lib/mirevo-desktop", "/home/ana/.local/share",
                  "/home/ana/.local/bin/mirevo-desktop"},
             Case{"/home/ana", "", "/home/ana/.local/lib/mirevo-desktop", "/home/ana/.local/share",
                  "/home/ana/.local/bin/mirevo-desktop"},
         }) {
        const auto layout = user_layout(c.home, c.data);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->root(), c.root);
        EXPECT_EQ(layout->data_home(), c.data_home);
        EXPECT_EQ(layout->launcher(), c.launcher);
        EXPECT_EQ(layout->current_link(), c.root + "/current");
        EXPECT_EQ(layout->version_folder("1.2.0"), c.root + "/1.2.0");
    }
    // A missing, empty or relative home has no fallback, unlike the data home: the call fails, and
    // its message must mention HOME.
    for (std::optional<std::string_view> home : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                                 std::optional<std::string_view>{"home/ana"}}) {
        const auto layout = user_layout(home, std::nullopt);
        ASSERT_FALSE(layout);
        EXPECT_NE(layout.error().find("HOME"), std::string::npos);
    }
}

TEST(UserLayout, OnlySemanticVersionsNameVersionFolders) {
    for (std::string_view name : {"1.1.0", "0.0.1", "10.20.30", "1.2.0-beta.1", "1.2.0-rc-1", "1.2.0+build.5",
                                  "1.2.0-beta.1+linux"}) {
        EXPECT_TRUE(is_version_name(name)) << name;
    }
    // A version name becomes a folder name directly under the root, so "../1.2.0" or "1.2.0/.."
    // would lead elsewhere and "current" would collide with the link. The others break the version
    // grammar, such as the leading zero in "01.2.0" or the empty part in "1.2.0-beta..1".
    for (std::string_view name : {"", "current", ".staging-abc", "1.2", "1.2.0.0", "01.2.0", "1.2.0-", "1.2.0+",
                                  "1.2.0-beta..1", "../1.2.0", "1.2.0/..", "1.2.0/x", "v1.2.0", "1.2.0 ", "1.2.0-é"}) {
        EXPECT_FALSE(is_version_name(name)) << name;
    }
}

TEST(UserLayout, NothingInstalledIsNoVersionAndNoCurrent) {
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    const auto versions = installed_versions(layout);
    ASSERT_TRUE(versions);
    EXPECT_TRUE(versions->empty());
    const auto current = current_version(layout);
    // Two layers are checked: the outer result says the lookup worked, the inner optional says
    // there is no current version. A damaged link fails in the outer layer instead.
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, std::nullopt);
}

TEST(UserLayout, SecondVersionSwapsCurrentAndKeepsTheFirst) {
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    ASSERT_NO_FATAL_FAILURE(install(layout, "1.1.0"));
    // The launcher is written once, between the two installs, so the second install has to take
    // effect through the current link alone.
    ASSERT_TRUE(write_launcher(layout));
    ASSERT_NO_FATAL_FAILURE(install(layout, "1.2.0"));

    EXPECT_EQ(current_version(layout).value(), "1.2.0");
    EXPECT_EQ(installed_versions(layout).value(), (std::vector<std::string>{"1.1.0", "1.2.0"}));
    // The launcher reaches the new version through current, and the link is relative.
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.2.0");
    EXPECT_EQ(read_bytes(layout.launcher()), "#!/bin/sh\necho 1.2.0\n");
    EXPECT_TRUE(launcher_is_ours(layout));
    EXPECT_EQ(installed_version_of(layout, layout.launcher()), "1.2.0");
    // A program is matched to the folder it lies in, so 1.1.0 is still recognised while 1.2.0 is
    // current.
    EXPECT_EQ(installed_version_of(layout, program_in(layout.version_folder("1.1.0"))), "1.1.0");
    // No temporary link or staging folder is left behind.
    for (const auto& entry : fs::directory_iterator(layout.root())) {
        EXPECT_NE(entry.path().filename().native().front(), '.') << entry.path();
    }
}

TEST(UserLayout, SameVersionAgainReplacesItsFolderWhole) {
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    ASSERT_NO_FATAL_FAILURE(install(layout, "1.1.0"));
    // This extra file would survive if the new tree were merged into the old one, so its absence
    // later shows that the folder was replaced.
    write_bytes(layout.version_folder("1.1.0") / "stale-file", "old");

    ASSERT_NO_FATAL_FAILURE(install(layout, "1.1.0"));
    EXPECT_FALSE(fs::exists(layout.version_folder("1.1.0") / "stale-file"));
    EXPECT_TRUE(fs::exists(program_in(layout.version_folder("1.1.0"))));
    // make_tree sets a mode on the program only, so the folder's own mode has to come from the
    // install functions.
    EXPECT_EQ(test::file_mode(layout.version_folder("1.1.0")), 0755u);
    EXPECT_EQ(installed_versions(layout).value(), std::vector<std::string>{"1.1.0"});
}

TEST(UserLayout, ProgramOutsideTheRootIsNoInstalledVersion) {
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    // All three trees hold the same program, so only their place differs. The last one is under
    // the root, but its folder name is not a version.
    make_tree(home / "build", "1.1.0");
    make_tree(home / "Downloads/mirevo-desktop-1.1.0-linux-x86_64", "1.1.0");
    make_tree(layout.root() / "not-a-version", "1.1.0");
    EXPECT_EQ(installed_version_of(layout, program_in(home / "build")), std::nullopt);
    EXPECT_EQ(installed_version_of(layout, program_in(home / "Downloads/mirevo-desktop-1.1.0-linux-x86_64")),
              std::nullopt);
    EXPECT_EQ(installed_version_of(layout, program_in(layout.root() / "not-a-version")), std::nullopt);
    EXPECT_TRUE(installed_versions(layout).value().empty());
}

TEST(UserLayout, RefusalsLeaveTheInstallAsItWas) {
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    ASSERT_NO_FATAL_FAILURE(install(layout, "1.1.0"));

    // A staging folder without the program, a bad version name, a version not installed.
    auto empty = make_staging_folder(layout);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(place_version(layout, *empty, "1.2.0"));
    EXPECT_FALSE(fs::exists(layout.version_folder("1.2.0")));
    fs::remove_all(*empty);
    // The name is checked as well as the folder: "../1.1.0" is refused for its form, "1.3.0"
    // because nothing was placed there.
    EXPECT_FALSE(switch_current(layout, "../1.1.0"));
    EXPECT_FALSE(switch_current(layout, "1.3.0"));
    // The current version is never removed.
    EXPECT_FALSE(remove_version(layout, "1.1.0"));

    EXPECT_EQ(current_version(layout).value(), "1.1.0");
    EXPECT_EQ(installed_versions(layout).value(), std::vector<std::string>{"1.1.0"});
}

TEST(UserLayout, DamagedCurrentIsAnErrorNotAVersion) {
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    // The root must exist first, since create_symlink does not make parent folders.
    fs::create_directories(layout.root());
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
    };
    for (const Case& c : {
             Case{"folder", [](const fs::path& link) { fs::create_directories(link); }},
             Case{"absolute link", [](const fs::path& link) { fs::create_symlink("/usr", link); }},
             Case{"link up", [](const fs::path& link) { fs::create_symlink("../1.1.0", link); }},
         }) {
        // remove_all deletes a symbolic link itself and does not follow it, which matters because
        // one case points at /usr. It also clears the folder case and accepts a path that is not
        // there on the first pass.
        fs::remove_all(layout.current_link());
        c.make(layout.current_link());
        EXPECT_FALSE(current_version(layout)) << c.name;
    }
}

TEST(UserLayout, AFileInTheLaunchersPlaceIsNotReplaced) {
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    fs::create_directories(layout.bin_folder());
    write_bytes(layout.launcher(), "someone else's program");
    const auto written = write_launcher(layout);
    ASSERT_FALSE(written);
    // The message has to name the path, so the user knows which file is in the way.
    EXPECT_NE(written.error().find(layout.launcher().string()), std::string::npos);
    EXPECT_EQ(read_bytes(layout.launcher()), "someone else's program");
    EXPECT_FALSE(launcher_is_ours(layout));
}

TEST(UserLayout, MissingBinFolderIsMadeAndAStaleLinkReplaced) {
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    ASSERT_TRUE(write_launcher(layout));
    // No version is installed here, so the launcher counts as ours by where its link points, not
    // by reaching a program.
    EXPECT_TRUE(launcher_is_ours(layout));
    fs::remove(layout.launcher());
    // Unlike a regular file in this place, a link that points elsewhere may be replaced.
    fs::create_symlink("/opt/elsewhere/mirevo-desktop", layout.launcher());
    ASSERT_TRUE(write_launcher(layout));
    EXPECT_EQ(fs::read_symlink(layout.launcher()), launcher_target);
}

TEST(UserLayout, UnwritablePlacesAreClearErrors) {
    // A file where a folder must be stands for any place that cannot be written (root, who
    // runs CI, writes into read-only folders).
    TempFolder home("mirevo-layout");
    const UserLayout layout = layout_in(home);
    // Only the parent is made, so that the root's own name is free to be taken by a file.
    fs::create_directories(layout.root().parent_path());
    write_bytes(layout.root(), "");
    const auto staging = make_staging_folder(layout);
    ASSERT_FALSE(staging);
    EXPECT_NE(staging.error().find(layout.root().string()), std::string::npos);

    fs::create_directories(home / ".local");
    write_bytes(layout.bin_folder(), "");
    const auto launcher = write_launcher(layout);
    ASSERT_FALSE(launcher);
    EXPECT_NE(launcher.error().find(layout.bin_folder().string()), std::string::npos);
}

}  // namespace
}  // namespace mirevo::install
