// What the programs this one starts inherit: the user's environment, without the variables
// that this process set for itself alone, and the user's descriptor limit, not the one this
// process raised for itself. Read back from a real child that prints its own.
#include "platform/child_environment.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "platform/linux/spawn_uri_launcher.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> own_value(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// The value of `name` in a child's `env` output; none when the child had no such variable.
std::optional<std::string> value_in(const std::string& listing, const std::string& name) {
    const std::string key = name + "=";
    std::size_t at = 0;
    while (at < listing.size()) {
        const std::size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.starts_with(key)) return line.substr(key.size());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

struct OwnCase {
    const char* name;  // a name of this test alone: the registry is the process's
    const char* users;  // the user's value; nullptr: not set
    bool ended;         // end_for_this_process before the child starts
    bool set_by_us;     // what set_for_this_process answers
    std::optional<std::string> in_this_process;
    std::optional<std::string> in_the_child;
};

void PrintTo(const OwnCase& c, std::ostream* out) { *out << c.name; }

class ChildEnvironmentCases : public ::testing::TestWithParam<OwnCase> {};

// Through the URI launcher, which starts a settings program or a link's handler: one of the
// children that used to inherit the probes' variables.
TEST_P(ChildEnvironmentCases, TheChildGetsTheUsersEnvironment) {
    const OwnCase& c = GetParam();
    if (c.users != nullptr) ::setenv(c.name, c.users, 1);
    else ::unsetenv(c.name);
    ::setenv("MIREVO_TEST_USERS_OWN", "kept", 1);

    EXPECT_EQ(set_for_this_process(c.name, "ours"), c.set_by_us);
    if (c.ended) end_for_this_process(c.name);
    EXPECT_EQ(own_value(c.name), c.in_this_process);

    test::TempFolder folder;
    const fs::path listing = folder.path() / "env";
    test::write_bytes(folder.path() / "gio", "#!/bin/sh\nenv > \"" + listing.string() + "\"\n");
    ASSERT_EQ(::chmod((folder.path() / "gio").c_str(), 0755), 0);
    SpawnUriLauncher launcher{{folder.path()}, std::string()};
    ASSERT_TRUE(launcher.open("https://mirevo.example/").has_value());
    launcher.wait_for_children_for_tests();
    const std::string child = test::read_bytes(listing);
    EXPECT_EQ(value_in(child, c.name), c.in_the_child);
    EXPECT_EQ(value_in(child, "MIREVO_TEST_USERS_OWN"), "kept");

    end_for_this_process(c.name);
    ::unsetenv(c.name);
    ::unsetenv("MIREVO_TEST_USERS_OWN");
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ChildEnvironmentCases,
    ::testing::Values(
        // Set for this process: it sees it, the child does not.
        OwnCase{"MIREVO_TEST_OWN_A", nullptr, false, true, "ours", std::nullopt},
        // An empty value is a value: the child must not get the empty list either.
        OwnCase{"MIREVO_TEST_OWN_B", "", false, false, "", ""},
        // The user's own value stays, for both.
        OwnCase{"MIREVO_TEST_OWN_C", "mine", false, false, "mine", "mine"},
        // Ended: gone for both.
        OwnCase{"MIREVO_TEST_OWN_D", nullptr, true, true, std::nullopt, std::nullopt},
        // Ending what the user set leaves it.
        OwnCase{"MIREVO_TEST_OWN_E", "mine", true, false, "mine", "mine"}));

// A name that merely begins like one of this process's own is another variable.
TEST(ChildEnvironment, KeepsAVariableWhoseNameOnlyBeginsLikeAnOwnOne) {
    ::unsetenv("MIREVO_TEST_OWN_F");
    ::setenv("MIREVO_TEST_OWN_FG", "users", 1);
    ASSERT_TRUE(set_for_this_process("MIREVO_TEST_OWN_F", "ours"));
    const ChildEnvironment environment;
    bool own = false;
    bool longer = false;
    for (char* const* entry = environment.get(); *entry != nullptr; ++entry) {
        const std::string text(*entry);
        own = own || text.starts_with("MIREVO_TEST_OWN_F=");
        longer = longer || text == "MIREVO_TEST_OWN_FG=users";
    }
    EXPECT_FALSE(own);
    EXPECT_TRUE(longer);
    end_for_this_process("MIREVO_TEST_OWN_F");
    ::unsetenv("MIREVO_TEST_OWN_FG");
}

// In a process of its own (the limit is the process's): the user's soft limit lowered to
// 256, then raised to the hard limit; a child started through the URI launcher (spawned)
// and one forked and exec'd both print 256. The exit status says what went wrong first.
enum LimitOutcome : int {
    limit_passed = 0,
    limit_not_raised = 10,
    limit_launch_failed = 11,
    limit_spawned_child_wrong = 12,
    limit_forked_child_wrong = 13,
    limit_setup_failed = 14,
};

int check_descriptor_limits(const fs::path& folder) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 512) return limit_setup_failed;
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return limit_setup_failed;
    const auto raised = raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (!raised || *raised != limit.rlim_max || now.rlim_cur != limit.rlim_max) return limit_not_raised;

    // The handler waits for the go file, so that it reads its limit only once the launcher
    // has returned.
    const fs::path printed = folder / "spawned";
    const fs::path go = folder / "go";
    test::write_bytes(folder / "gio", "#!/bin/sh\nwhile [ ! -e \"" + go.string() + "\" ]; do sleep 0.01; done\n"
                                      "ulimit -Sn > \"" + printed.string() + "\"\n");
    if (::chmod((folder / "gio").c_str(), 0755) != 0) return limit_setup_failed;
    SpawnUriLauncher launcher{{folder}, std::string()};
    if (!launcher.open("https://mirevo.example/")) return limit_launch_failed;
    test::write_bytes(go, "");
    launcher.wait_for_children_for_tests();
    if (test::read_bytes(printed) != "256\n") return limit_spawned_child_wrong;

    const fs::path forked_printed = folder / "forked";
    const std::string script = "ulimit -Sn > \"" + forked_printed.string() + "\"";
    const ChildEnvironment environment;
    const pid_t child = ::fork();
    if (child == 0) {
        environment.restore_limits();
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        ::execve("/bin/sh", const_cast<char* const*>(argv), environment.get());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) return limit_setup_failed;
    if (test::read_bytes(forked_printed) != "256\n") return limit_forked_child_wrong;
    return limit_passed;
}

TEST(ChildEnvironment, TheSoftDescriptorLimitIsRaisedAndChildrenGetTheUsersBack) {
    test::TempFolder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(check_descriptor_limits(folder.path()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), limit_passed);
}

}  // namespace
}  // namespace mirevo::platform
