/*
 * Checks when a start counts as hidden, without opening a window. The table runs each argument
 * list through both the plain argument check and the full decision, which also looks at how a
 * package was activated. The later tests give the full decision made-up activations and pin what
 * this build reports for itself.
 */
#include "app/shell/hidden_start.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirevo {
namespace {

struct HiddenCase {
    const char* name;
    std::vector<std::string> arguments;
    bool hidden;
};

class HiddenStartTest : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenStartTest, OnlyTheExactArgumentCounts) {
    EXPECT_EQ(is_hidden_start(GetParam().arguments), GetParam().hidden);
    // This build is not packaged, so the arguments alone decide and both functions must agree.
    EXPECT_EQ(start_is_hidden(GetParam().arguments, package_activation()), GetParam().hidden);
}

// An argument has to match as a whole, byte for byte. The first one is not skipped as a program
// path, and invalid text is passed over without ending the search.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HiddenStartTest,
    ::testing::Values(HiddenCase{"NoArguments", {"/usr/bin/mirevo-desktop"}, false},
                      HiddenCase{"Hidden", {"/usr/bin/mirevo-desktop", "--hidden"}, true},
                      HiddenCase{"HiddenAmongOthers", {"/p", "--verbose", "--hidden", "x"}, true},
                      HiddenCase{"HiddenFirst", {"--hidden"}, true},
                      HiddenCase{"OtherCase", {"/p", "--Hidden"}, false},
                      HiddenCase{"SingleHyphen", {"/p", "-hidden"}, false},
                      HiddenCase{"WithValue", {"/p", "--hidden=1"}, false},
                      HiddenCase{"Prefix", {"/p", "--hiddenx"}, false},
                      HiddenCase{"TrailingBlank", {"/p", "--hidden "}, false},
                      HiddenCase{"InvalidTextSkipped", {"/p", std::string("--hidden\xff"), "--hidden"}, true},
                      HiddenCase{"OnlyInvalidText", {"/p", std::string("\xc3--hidden")}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HiddenStart, PackagedStartByTheStartupTaskIsHidden) {
    const std::vector<std::string> plain{"/p"};
    // The list holds no --hidden, so the activation decides: it takes both a packaged start and
    // the startup task's kind.
    EXPECT_TRUE(start_is_hidden(plain, {true, startup_task_activation_kind}));
    EXPECT_FALSE(start_is_hidden(plain, {true, 0}));
    EXPECT_FALSE(start_is_hidden(plain, {false, startup_task_activation_kind}));
}

TEST(HiddenStart, ThisBuildIsNeverPackaged) { EXPECT_FALSE(package_activation().packaged); }

}  // namespace
}  // namespace mirevo
