/*
 * Checks how the key=value text that marks an installed tree is parsed, read from disk, and
 * located from a program's path. The parser is tried on bare strings, the reader on a temporary
 * tree with the text at its fixed relative path. Reading has three outcomes that a caller must
 * keep apart: a marker, no marker at all, and an error for a file that is there but not
 * acceptable.
 */
#include "platform/install_marker.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace mirevo::platform {
namespace {
namespace fs = std::filesystem;

TEST(InstallMarker, ReadsWhatTheBuildWrites) {
    struct Case {
        std::string_view text;
        InstallMarker marker;
    };
    // The rows also show that keys may come in either order, that CRLF line ends and a last line
    // without a newline are accepted, and that a value is split off at the first "=", so
    // "publisher=A=B" gives "A=B".
    for (const Case& c : {
             Case{"kind=package\nversion=1.1.0\npublisher=Mirevo <p@mirevo.example>\n",
                  {InstalledAs::package, "1.1.0", "Mirevo <p@mirevo.example>"}},
             Case{"# written by the build\r\nkind=per-user\r\nversion=1.2.0-beta.1\r\n",
                  {InstalledAs::per_user, "1.2.0-beta.1", std::nullopt}},
             // A later build's keys are ignored; an empty publisher is none; "=" may stand in a value.
             Case{"kind=per-user\nversion=2.0.0\npublisher=\narch=x86_64\n", {InstalledAs::per_user, "2.0.0", {}}},
             Case{"version=1.1.0\nkind=package\npublisher=A=B", {InstalledAs::package, "1.1.0", "A=B"}},
         }) {
        const auto marker = parse_install_marker(c.text);
        ASSERT_TRUE(marker) << c.text << ": " << marker.error();
        EXPECT_EQ(*marker, c.marker) << c.text;
    }
}

TEST(InstallMarker, RefusesWhatIsNotAMarker) {
    // Kind and version are both required and the version may not be empty. The kind is matched
    // with its case, so "Package" is refused, and one line without "=" spoils an otherwise good
    // text.
    for (std::string_view text : {"", "version=1.1.0\n", "kind=package\n", "kind=Package\nversion=1.1.0\n",
                                  "kind=store\nversion=1.1.0\n", "kind=package\nversion=1.1.0\njunk\n",
                                  "kind=package\nversion=\n"}) {
        EXPECT_FALSE(parse_install_marker(text)) << text;
    }
}

TEST(InstallMarker, TreeWithoutMarkerIsNoneAndABrokenOneAnError) {
    test::TempFolder tree("mirevo-marker");
    const auto none = read_install_marker(tree.path());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    fs::create_directories(tree / "share/mirevo-desktop");
    test::write_bytes(tree.path() / std::string(install_marker_path), "kind=package\nversion=1.1.0\n");
    const auto marker = read_install_marker(tree.path());
    // Two layers are tested before the value is used: the read worked, and it found a marker.
    ASSERT_TRUE(marker && *marker);
    EXPECT_EQ((*marker)->kind, InstalledAs::package);

    test::write_bytes(tree.path() / std::string(install_marker_path), "not a marker");
    EXPECT_FALSE(read_install_marker(tree.path()));
    // The padding starts with "#", like the comment line accepted above, so this case is about the
    // size of the file rather than its content.
    test::write_bytes(tree.path() / std::string(install_marker_path), "kind=package\nversion=1.1.0\n" + std::string(5000, '#'));
    EXPECT_FALSE(read_install_marker(tree.path()));
}

TEST(InstallMarker, TreeOfAProgramIsTheFolderAboveItsBin) {
    test::TempFolder folder("mirevo-marker");
    fs::create_directories(folder / "usr/bin");
    fs::create_directories(folder / "build/app");
    test::write_bytes(folder / "usr/bin/mirevo-desktop", "");
    test::write_bytes(folder / "build/app/mirevo-desktop", "");
    fs::create_directories(folder / "home/.local/bin");
    fs::create_symlink(folder / "usr/bin/mirevo-desktop", folder / "home/.local/bin/mirevo-desktop");

    EXPECT_EQ(install_tree_of(folder / "usr/bin/mirevo-desktop"), fs::canonical(folder / "usr"));
    // A link is followed to the program it names.
    EXPECT_EQ(install_tree_of(folder / "home/.local/bin/mirevo-desktop"), fs::canonical(folder / "usr"));
    // The program's folder here is "app", not "bin", so no tree is reported for a build folder.
    EXPECT_EQ(install_tree_of(folder / "build/app/mirevo-desktop"), std::nullopt);
}

}  // namespace
}  // namespace mirevo::platform
