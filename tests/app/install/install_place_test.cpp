/*
 * Checks how a program's location, its install marker and the user's folder layout together decide
 * what kind of install it is, and which autostart entries it may replace. Programs, marker files
 * and links are laid out in a temporary folder, and tables of cases then go through the lookup.
 * The first test hands the marker in directly; the second writes marker files and lets install_of
 * work from the path and layout, then feeds the two results to the takeover rule. The last test
 * asks about the running test binary itself.
 */
#include "app/install/install_place.hpp"

#include <gtest/gtest.h>

#include "platform/install_marker.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::install {
namespace {
namespace fs = std::filesystem;
using platform::InstalledAs;
using platform::InstallMarker;

const InstallMarker package{.kind = InstalledAs::package, .version = "1.1.0", .publisher = "Mirevo"};
const InstallMarker per_user{.kind = InstalledAs::per_user, .version = "1.1.0", .publisher = {}};

void write_marker(const fs::path& tree, std::string_view text) {
    fs::create_directories((tree / std::string(platform::install_marker_path)).parent_path());
    test::write_bytes(tree / std::string(platform::install_marker_path), text);
}

// The empty file becomes a program through its 0755 mode alone. It must exist before
// fs::canonical, which fails on a missing path; the resolved path keeps comparisons true even when
// the temporary folder is itself reached through a link.
fs::path make_program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    test::write_bytes(path, "");
    fs::permissions(path, fs::perms(0755));
    return fs::canonical(path);
}

TEST(InstallPlace, FollowsTheMarkerAndWhereTheTreeLies) {
    test::TempFolder folder("mirevo-place");
    const UserLayout layout = *user_layout((folder / "home").native(), std::nullopt);
    const fs::path usr = make_program(folder / "usr/bin/mirevo-desktop");
    const fs::path installed = make_program(program_in(layout.version_folder("1.1.0")));
    const fs::path unpacked = make_program(folder / "home/Downloads/mirevo-desktop-1.1.0-linux-x86_64/bin/mirevo-desktop");
    const fs::path build = make_program(folder / "src/build/test/app/mirevo-desktop");
    fs::create_directories(layout.bin_folder());
    fs::create_symlink(launcher_target, layout.launcher());
    // A relative target is resolved from the folder that holds the link, so this names the 1.1.0
    // folder beside it. Without the links the case started through the launcher would have nothing
    // to resolve.
    fs::create_symlink("1.1.0", layout.current_link());

    struct Case {
        const char* name;
        fs::path program;
        std::optional<InstallMarker> marker;
        std::optional<UserLayout> layout;
        InstallPlace place;
        // Expected launcher: the stable link for a per-user install, the program itself in the
        // other places.
        fs::path launcher;
    };
    for (const Case& c : {
             Case{"package", usr, package, layout, InstallPlace::package, usr},
             Case{"per_user", installed, per_user, layout, InstallPlace::per_user, layout.launcher()},
             // Started through the launcher: the link is resolved to the versioned program.
             Case{"per_user_through_launcher", layout.launcher(), per_user, layout, InstallPlace::per_user,
                  layout.launcher()},
             Case{"per_user_tree_without_home", installed, per_user, std::nullopt, InstallPlace::unpacked_archive,
                  installed},
             Case{"unpacked_archive", unpacked, per_user, layout, InstallPlace::unpacked_archive, unpacked},
             // Without the build's marker the place is never guessed from the path alone.
             Case{"installed_tree_without_marker", installed, std::nullopt, layout, InstallPlace::build_tree, installed},
             Case{"build_tree", build, std::nullopt, layout, InstallPlace::build_tree, build},
             Case{"build_tree_with_marker_but_no_bin", build, package, layout, InstallPlace::build_tree, build},
         }) {
        const ProgramInstall where = locate_install(c.program, c.marker, c.layout);
        // Comparing the text forms makes a failure print the place's name.
        EXPECT_EQ(text(where.place), text(c.place)) << c.name;
        EXPECT_EQ(where.launcher, c.launcher) << c.name;
        // A version is expected for per_user alone; the package case has a marker with 1.1.0 and
        // still yields none.
        EXPECT_EQ(where.version.has_value(), c.place == InstallPlace::per_user) << c.name;
    }
}

// The package and a per-user install side by side, as a user who tried both has them: the
// start at sign-in of one is never taken by the other.
TEST(AutostartTakeOver, OnlyAProgramThatIsGoneABuildTreeOrAVersionOfTheSameInstall) {
    test::TempFolder folder("mirevo-takeover");
    const UserLayout layout = *user_layout((folder / "home").native(), std::nullopt);
    const fs::path usr = make_program(folder / "usr/bin/mirevo-desktop");
    write_marker(folder / "usr", "kind=package\nversion=1.1.0\n");
    for (const char* version : {"1.0.0", "1.1.0"}) {
        const fs::path tree = layout.version_folder(version);
        make_program(program_in(tree));
        write_marker(tree, "kind=per-user\nversion=" + std::string(version) + "\n");
    }
    fs::create_directories(layout.bin_folder());
    fs::create_symlink(launcher_target, layout.launcher());
    fs::create_symlink("1.1.0", layout.current_link());
    const fs::path build = make_program(folder / "src/build/test/app/mirevo-desktop");
    const fs::path not_runnable = folder / "plain-file";
    // Written without the execute bits that make_program sets, so it exists but cannot be started.
    test::write_bytes(not_runnable, "");

    // These locals hide the markers of the same names above. From here on, package and per_user
    // are located installs.
    const ProgramInstall package = install_of(usr, layout);
    const ProgramInstall per_user = install_of(program_in(layout.version_folder("1.1.0")), layout);
    // The table means nothing if either install was misjudged, so the test stops here rather than
    // report misleading takeover failures.
    ASSERT_EQ(text(package.place), "package");
    ASSERT_EQ(text(per_user.place), "per_user");
    struct Case {
        const char* name;
        fs::path named;
        bool by_package;
        bool by_per_user;
    };
    // Read a row as the program an existing entry names, then whether each install may replace it.
    // The 1.0.0 folder goes to the per-user 1.1.0 because both belong to one install, while the
    // package is refused. A bare name has no folder to judge by, so both are refused.
    for (const Case& c : {
             Case{"the package's program", usr, false, false},
             Case{"the per-user launcher", layout.launcher(), false, true},
             Case{"a per-user versioned folder", program_in(layout.version_folder("1.0.0")), false, true},
             Case{"a build tree", build, true, true},
             Case{"a program that is gone", folder / "opt/removed/mirevo-desktop", true, true},
             Case{"a file that cannot run", not_runnable, true, true},
             Case{"a name found on PATH", "mirevo-desktop", false, false},
         }) {
        EXPECT_EQ(may_take_over_autostart(package, c.named, layout), c.by_package) << c.name << ", by the package";
        EXPECT_EQ(may_take_over_autostart(per_user, c.named, layout), c.by_per_user) << c.name << ", by the per-user";
    }
}

TEST(InstallPlace, ATestProgramIsABuildTree) {
    const auto where = this_program_install();
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(text(where->place), "build_tree");
    EXPECT_EQ(where->launcher, where->program);
}

}  // namespace
}  // namespace mirevo::install
