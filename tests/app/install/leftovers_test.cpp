// What an install or a download cut short leaves, removed at the next start and at
// --uninstall; everything else in those folders stays.
#include "app/install/leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/install/user_install.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::install {
namespace {
namespace fs = std::filesystem;
using test::write_bytes;

class Leftovers : public ::testing::Test {
protected:
    void SetUp() override {
        // A working install of 1.1.0, an unpack cut short, and a download cut short.
        fs::create_directories(layout_.version_folder("1.1.0") / "bin");
        write_bytes(program_in(layout_.version_folder("1.1.0")), "program");
        fs::create_symlink("1.1.0", layout_.current_link());
        write_bytes(layout_.root() / "start-trial", "version=1.1.0\n");
        fs::create_directories(layout_.root() / ".staging-Ab12Cd/bin");
        write_bytes(layout_.root() / ".staging-Ab12Cd/bin/mirevo-desktop", "half a program");
        fs::create_directories(downloads_);
        write_bytes(downloads_ / "mirevo-desktop-1.2.0-0123abcd.part", std::string(4096, 'x'));
        write_bytes(downloads_ / "notes.txt", "not ours to judge");
        // A link by a leftover's name is removed as the link; what it names stays.
        fs::create_directories(home_ / "elsewhere");
        write_bytes(home_ / "elsewhere/keep", "the user's");
        fs::create_directory_symlink(home_ / "elsewhere", layout_.root() / ".staging-link");
    }

    [[nodiscard]] std::vector<std::string> names_in(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempFolder home_{"mirevo-leftovers"};
    UserLayout layout_ = *user_layout(home_.path().native(), (home_ / "data").native());
    fs::path downloads_ = update_download_folder((home_ / "cache").native(), home_.path().native());
};

TEST_F(Leftovers, AStartRemovesOnlyWhatWasCutShort) {
    auto removed = remove_leftovers(layout_, downloads_);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{layout_.root() / ".staging-Ab12Cd", layout_.root() / ".staging-link",
                                              downloads_ / "mirevo-desktop-1.2.0-0123abcd.part"}));
    EXPECT_EQ(names_in(layout_.root()), (std::vector<std::string>{"1.1.0", "current", "start-trial"}));
    EXPECT_EQ(names_in(downloads_), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(test::read_bytes(home_ / "elsewhere/keep"), "the user's");
    // Nothing left: nothing to do, and no folder is made.
    EXPECT_TRUE(remove_leftovers(layout_, downloads_).empty());
    EXPECT_TRUE(remove_leftovers(layout_, home_ / "no-such-folder").empty());
    EXPECT_FALSE(fs::exists(home_ / "no-such-folder"));
}

TEST_F(Leftovers, UninstallRemovesThePartialDownloadsAndTheirEmptyFolder) {
    UserInstallOptions options;
    options.run_tool = [](const std::vector<std::string>&) {};
    options.update_downloads = downloads_;
    ASSERT_TRUE(uninstall_for_user(layout_, options));
    EXPECT_FALSE(fs::exists(layout_.root()));
    // Another file keeps the folder.
    EXPECT_EQ(names_in(downloads_), std::vector<std::string>{"notes.txt"});
    fs::remove(downloads_ / "notes.txt");
    write_bytes(downloads_ / "mirevo-desktop-1.3.0-ffff.part", "partial");
    ASSERT_TRUE(uninstall_for_user(layout_, options));
    EXPECT_FALSE(fs::exists(downloads_));
    EXPECT_TRUE(fs::exists(downloads_.parent_path()));
}

}  // namespace
}  // namespace mirevo::install
