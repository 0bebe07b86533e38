// The computer's own name: COMPUTERNAME, else HOSTNAME, else the host name, else "This PC".
#include "platform/system_name.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/app/state/named_case.hpp"

namespace mirevo::platform {
namespace {

using mirevo::test::PrintTo;

struct NameCase {
    std::string name;
    // std::less<> lets find take the string_view from the lookup directly, without building a
    // std::string for each search.
    std::map<std::string, std::string, std::less<>> environment;
    std::optional<std::string> host;
    std::string expected;
};

class SystemNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SystemNameTest, TakesTheFirstNameThatIsSetAndNotEmpty) {
    const auto& c = GetParam();
    // Stands in for the process environment. It keeps unset (nullopt) apart from set but empty
    // (""), and system_name_from must skip both.
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        const auto found = c.environment.find(name);
        if (found == c.environment.end()) return std::nullopt;
        return found->second;
    };
    EXPECT_EQ(system_name_from(lookup, [&] { return c.host; }), c.expected);
}

// An empty host name is skipped like an empty variable, which leaves "This PC". The last row shows
// that a name is passed on with its outer blanks; nothing is trimmed at this stage.
INSTANTIATE_TEST_SUITE_P(
    Sources, SystemNameTest,
    ::testing::Values(NameCase{"computername_first", {{"COMPUTERNAME", "DESK"}, {"HOSTNAME", "h"}}, "host", "DESK"},
                      NameCase{"hostname_next", {{"HOSTNAME", "h"}}, "host", "h"},
                      NameCase{"host_name_next", {}, "host", "host"},
                      NameCase{"empty_values_are_skipped", {{"COMPUTERNAME", ""}, {"HOSTNAME", ""}}, "", "This PC"},
                      NameCase{"empty_computername_falls_to_hostname", {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}},
                               std::nullopt, "h"},
                      NameCase{"nothing", {}, std::nullopt, "This PC"},
                      NameCase{"taken_as_it_is", {{"COMPUTERNAME", " Desk & PC "}}, std::nullopt, " Desk & PC "}),
    [](const auto& info) { return info.param.name; });

// Reads the machine that runs the test, so no exact value can be expected, only that the chain of
// fallbacks ends in some name.
TEST(SystemName, TheRealOneIsNeverEmpty) { EXPECT_FALSE(system_name().empty()); }

}  // namespace
}  // namespace mirevo::platform
