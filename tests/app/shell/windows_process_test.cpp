// The windows' program: found beside the program as its install tree lays it out, run only
// when it is this build's, and a clear error naming the file otherwise; the program's
// --version (the updater's check of a release) fails without it.
#include "app/shell/windows_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/install/user_layout.hpp"
#include "app/shell/web_module.hpp"

namespace mirevo {
namespace {

namespace fs = std::filesystem;

// The build name has the form version, slash, interface number; the cases below change one half at
// a time.
const std::string this_build = web_module_build(MIREVO_VERSION);

// A folder of its own for one test, removed with its contents at the end of the scope. The path is
// empty when the folder could not be made, so tests assert on it before writing anything.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "mirevo-windows-program-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in the string itself, so the path is taken
        // from pattern only after the call succeeded.
        path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~TempFolder() {
        // With an error code given, a failed removal is ignored instead of throwing out of a
        // destructor.
        std::error_code error;
        if (!path_.empty()) fs::remove_all(path_, error);
    }
    // A copy would remove the same folder a second time, possibly while the first owner still uses
    // it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(WindowsProgram, TheBuildTreesProgramFindsItWhereAnInstallTreeHasIt) {
    const fs::path program(MIREVO_TEST_PROGRAM);
    // Two steps up from the program give the tree's root: /usr/bin/x would give /usr, the kind of
    // root windows_program_in takes.
    const fs::path found = install::windows_program_in(program.parent_path().parent_path());
    // Compares the files themselves, so two spellings of one path, or a link to it, count as
    // equal.
    EXPECT_TRUE(fs::equivalent(found, MIREVO_TEST_WINDOWS_PROGRAM)) << found;
    EXPECT_EQ(install::windows_program_in("/usr"), fs::path("/usr/lib/mirevo-desktop/mirevo-windows"));
    const auto checked = check_windows_program(hold_windows_program(found), this_build);
    EXPECT_TRUE(checked.has_value()) << checked.error();
}

TEST(WindowsProgram, OneThatIsNotThisBuildsIsAnErrorNamingItsFile) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path text_file = folder.path() / "mirevo-windows";
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before anything tries to run it.
    std::ofstream(text_file) << "not a program\n";
    // Made executable so that the refusal comes from its content and not from a missing
    // permission.
    fs::permissions(text_file, fs::perms(0755));
    struct Case {
        const char* name;
        fs::path path;
        std::string build;
        std::string says;
    };
    // The two build cases each keep one half right: the first has this interface with another
    // version, the second this version with interface 0. Either difference alone must be enough to
    // refuse.
    const Case cases[] = {
        {"missing", folder.path() / "lib" / "mirevo-windows", this_build, "is missing"},
        {"not a program", text_file, this_build, "cannot run or is of another build"},
        {"another version", MIREVO_TEST_WINDOWS_PROGRAM, "0.0.1/" + std::to_string(web_module_interface),
         "cannot run or is of another build (it ended with status 3)"},
        {"another interface", MIREVO_TEST_WINDOWS_PROGRAM, std::string(MIREVO_VERSION) + "/0",
         "cannot run or is of another build"},
        {"not an absolute path", "mirevo-windows", this_build, "is not an absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs by path alone, with an empty descriptor, and again through
        // hold_windows_program: the error has to name the file and the reason in both.
        for (const bool held : {false, true}) {
            const HeldWindowsProgram program =
                held ? hold_windows_program(c.path) : HeldWindowsProgram{c.path, platform::UniqueFd()};
            auto checked = check_windows_program(program, c.build);
            ASSERT_FALSE(checked.has_value());
            EXPECT_NE(checked.error().find(c.path.string()), std::string::npos) << checked.error();
            EXPECT_NE(checked.error().find(c.says), std::string::npos) << checked.error();
        }
    }
}

// A package upgrade while the program runs renames the next version's windows' program over
// this one's: the one held from the start is still the one started, and the path alone is not.
TEST(WindowsProgram, TheOneHeldAtTheStartRunsAfterAnotherIsPutInItsPlace) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path program = folder.path() / "mirevo-windows";
    fs::copy_file(MIREVO_TEST_WINDOWS_PROGRAM, program);
    // Opened before the replacement below; the descriptor, not the name, is what ties it to this
    // file.
    const HeldWindowsProgram held = hold_windows_program(program);
    ASSERT_GE(held.file.get(), 0);

    // Written under another name and renamed over the first, which swaps only the directory entry.
    // The old file lives on through the open descriptor; writing into it in place would have
    // changed the held program too.
    const fs::path next = folder.path() / "mirevo-windows.dpkg-new";
    std::ofstream(next) << "#!/bin/sh\nexit 9\n";
    fs::permissions(next, fs::perms(0755));
    fs::rename(next, program);
    // The empty descriptor leaves only the path, which now leads to the script, so its exit status
    // 9 shows up in the error.
    auto by_path = check_windows_program(HeldWindowsProgram{program, platform::UniqueFd()}, this_build);
    ASSERT_FALSE(by_path.has_value());
    EXPECT_NE(by_path.error().find("status 9"), std::string::npos) << by_path.error();
    auto checked = check_windows_program(held, this_build);
    EXPECT_TRUE(checked.has_value()) << checked.error();

    // One missing at the start is not held; its start says so by its path.
    const HeldWindowsProgram missing = hold_windows_program(folder.path() / "lib" / "mirevo-windows");
    EXPECT_LT(missing.file.get(), 0);
    auto none = start_windows_process(missing, this_build, false);
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find((folder.path() / "lib" / "mirevo-windows").string() + " is missing"),
              std::string::npos)
        << none.error();
}

// The code stays -1 when the command could not be started or did not end by a normal exit.
struct Ran {
    int code = -1;
    std::string output;
};

Ran run_version(const fs::path& program) {
    Ran ran;
    // The quotes keep a path with spaces as one word, and standard error is joined to the output
    // so that error messages can be matched as well.
    const std::string command = "'" + program.string() + "' --version 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) ran.output += buffer;
    // pclose waits for the command and gives a wait status, not the exit code: the code has to be
    // taken out of it with WEXITSTATUS, and only after a normal exit.
    const int status = ::pclose(pipe);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The updater's check of a release runs its --version: a release whose windows' program does
// not run fails it, before it is switched to.
TEST(WindowsProgram, VersionRunsTheWindowsProgramAndFailsWithoutIt) {
    const Ran built = run_version(MIREVO_TEST_PROGRAM);
    EXPECT_EQ(built.code, 0) << built.output;
    EXPECT_EQ(built.output, "mirevo-desktop " + std::string(MIREVO_VERSION) + "\n");

    TempFolder tree;
    ASSERT_FALSE(tree.path().empty());
    // Only the program is copied into the empty tree, so the windows' program it looks for beside
    // itself is the tree's own, which is not there yet.
    const fs::path program = install::program_in(tree.path());
    fs::create_directories(program.parent_path());
    fs::copy_file(MIREVO_TEST_PROGRAM, program);
    const Ran alone = run_version(program);
    EXPECT_EQ(alone.code, 1) << alone.output;
    EXPECT_NE(alone.output.find(install::windows_program_in(tree.path()).string() + " is missing"),
              std::string::npos)
        << alone.output;

    // The one thing changed since the failed run is this file, so the move from code 1 to 0 is due
    // to it.
    const fs::path windows = install::windows_program_in(tree.path());
    fs::create_directories(windows.parent_path());
    fs::copy_file(MIREVO_TEST_WINDOWS_PROGRAM, windows);
    const Ran whole = run_version(program);
    EXPECT_EQ(whole.code, 0) << whole.output;
    EXPECT_EQ(whole.output, built.output);
}

}  // namespace
}  // namespace mirevo
