// The windows' module: found beside the program as its install tree lays it out, loaded only
// when it is this build's, and a clear error naming the file otherwise; the program's
// --version (the updater's check of a release) fails without it.
#include "app/shell/web_module.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/install/user_layout.hpp"

namespace mirevo {
namespace {

namespace fs = std::filesystem;

const std::string this_build = web_module_build(MIREVO_VERSION);

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "mirevo-web-module-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~TempFolder() {
        std::error_code error;
        if (!path_.empty()) fs::remove_all(path_, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(WebModule, TheBuildTreesProgramFindsItsModuleWhereAnInstallTreeHasIt) {
    const fs::path program(MIREVO_TEST_PROGRAM);
    const fs::path found = install::web_module_in(program.parent_path().parent_path());
    EXPECT_TRUE(fs::equivalent(found, MIREVO_TEST_WEB_MODULE)) << found;
    EXPECT_EQ(install::web_module_in("/usr"), fs::path("/usr/lib/mirevo-desktop/mirevo-web.so"));
    auto loaded = load_web_module(found, this_build);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_NE(*loaded, nullptr);
    // Loaded once: a second load is the same module.
    EXPECT_EQ(load_web_module(found, this_build), loaded);
}

TEST(WebModule, AModuleThatIsNotThisBuildsIsAnErrorNamingItsFile) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path text_file = folder.path() / "mirevo-web.so";
    std::ofstream(text_file) << "not a library\n";
    struct Case {
        const char* name;
        fs::path path;
        std::string build;
        std::string says;
    };
    const Case cases[] = {
        {"missing", folder.path() / "lib" / "mirevo-web.so", this_build, "is missing"},
        {"not a library", text_file, this_build, "cannot be loaded"},
        {"no entry", MIREVO_TEST_MODULE_WITHOUT_ENTRY, this_build, "has no entry"},
        {"another version", MIREVO_TEST_WEB_MODULE, "0.0.1/" + std::to_string(web_module_interface),
         "is of another build (" + this_build + ", not 0.0.1/"},
        {"another interface", MIREVO_TEST_WEB_MODULE, std::string(MIREVO_VERSION) + "/0", "is of another build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_web_module(c.path, c.build);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_NE(loaded.error().find(c.path.string()), std::string::npos) << loaded.error();
        EXPECT_NE(loaded.error().find(c.says), std::string::npos) << loaded.error();
    }
    // Only a path is loaded: a bare name would be searched for on the library path.
    auto bare = load_web_module("mirevo-web.so", this_build);
    ASSERT_FALSE(bare.has_value());
    EXPECT_NE(bare.error().find("not an absolute path"), std::string::npos) << bare.error();
}

// A package upgrade while the program runs renames the next version's module over this
// one's: the module held from the start is still the one loaded, and the path alone is not.
TEST(WebModule, TheModuleHeldAtTheStartIsLoadedAfterAnotherIsPutInItsPlace) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path module = folder.path() / "mirevo-web.so";
    fs::copy_file(MIREVO_TEST_WEB_MODULE, module);
    const HeldWebModule held = hold_web_module(module);
    ASSERT_GE(held.file.get(), 0);

    const fs::path next = folder.path() / "mirevo-web.so.dpkg-new";
    std::ofstream(next) << "the next version's module\n";
    fs::rename(next, module);
    auto by_path = load_web_module(module, this_build);
    ASSERT_FALSE(by_path.has_value());
    auto loaded = load_web_module(held, this_build);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_NE(*loaded, nullptr);

    // A module missing at the start is not held; its load says so by its path.
    const HeldWebModule missing = hold_web_module(folder.path() / "lib" / "mirevo-web.so");
    EXPECT_LT(missing.file.get(), 0);
    auto none = load_web_module(missing, this_build);
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find((folder.path() / "lib" / "mirevo-web.so").string() + " is missing"), std::string::npos)
        << none.error();
}

struct Ran {
    int code = -1;
    std::string output;
};

Ran run_version(const fs::path& program) {
    Ran ran;
    const std::string command = "'" + program.string() + "' --version 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) ran.output += buffer;
    const int status = ::pclose(pipe);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The updater's check of a release runs its --version: a release without a loadable module
// fails it, before it is switched to.
TEST(WebModule, VersionLoadsTheModuleAndFailsWithoutIt) {
    const Ran built = run_version(MIREVO_TEST_PROGRAM);
    EXPECT_EQ(built.code, 0) << built.output;
    EXPECT_EQ(built.output, "mirevo-desktop " + std::string(MIREVO_VERSION) + "\n");

    TempFolder tree;
    ASSERT_FALSE(tree.path().empty());
    const fs::path program = install::program_in(tree.path());
    fs::create_directories(program.parent_path());
    fs::copy_file(MIREVO_TEST_PROGRAM, program);
    const Ran alone = run_version(program);
    EXPECT_EQ(alone.code, 1) << alone.output;
    EXPECT_NE(alone.output.find(install::web_module_in(tree.path()).string() + " is missing"), std::string::npos)
        << alone.output;

    const fs::path module = install::web_module_in(tree.path());
    fs::create_directories(module.parent_path());
    fs::copy_file(MIREVO_TEST_WEB_MODULE, module);
    const Ran whole = run_version(program);
    EXPECT_EQ(whole.code, 0) << whole.output;
    EXPECT_EQ(whole.output, built.output);
}

}  // namespace
}  // namespace mirevo
