/*
 * Checks how the command line is turned into one action, and what the version action prints.
 * Parsing yields an action together with an error text; when a known action comes with other
 * arguments, the result is run plus an error, so a caller has to look at the error before it acts.
 */
#include "app/install/program_actions.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/state/config.hpp"

namespace mirevo::install {
namespace {

TEST(ProgramAction, AnActionStandsAloneAndAnythingElseStarts) {
    struct Case {
        // The first element is the program path, as in argv; the empty list is covered as well and
        // means a plain start.
        std::vector<std::string> arguments;
        ProgramAction action;
        std::string error;
    };
    for (const Case& c : {
             Case{{}, ProgramAction::run, ""},
             Case{{"mirevo-desktop"}, ProgramAction::run, ""},
             Case{{"mirevo-desktop", "--hidden"}, ProgramAction::run, ""},
             Case{{"mirevo-desktop", "--version"}, ProgramAction::version, ""},
             Case{{"mirevo-desktop", "--install"}, ProgramAction::install, ""},
             Case{{"mirevo-desktop", "--uninstall"}, ProgramAction::uninstall, ""},
             // Only the exact words: no other case, no value, no single hyphen.
             Case{{"mirevo-desktop", "--Version"}, ProgramAction::run, ""},
             Case{{"mirevo-desktop", "--install=yes"}, ProgramAction::run, ""},
             Case{{"mirevo-desktop", "-install"}, ProgramAction::run, ""},
             // The program path is not an argument, whatever its name.
             Case{{"--install"}, ProgramAction::run, ""},
             Case{{"mirevo-desktop", "--install", "--hidden"}, ProgramAction::run, "--install takes no other argument."},
             Case{{"mirevo-desktop", "--hidden", "--version"}, ProgramAction::run, "--version takes no other argument."},
         }) {
        // The argument list labels both checks, since the cases have no names.
        const ParsedAction parsed = program_action(c.arguments);
        EXPECT_EQ(parsed.action, c.action) << testing::PrintToString(c.arguments);
        EXPECT_EQ(parsed.error, c.error) << testing::PrintToString(c.arguments);
    }
}

TEST(ProgramAction, VersionPrintsTheBuildsVersion) {
    // Separate streams show that the version line goes to out and nothing reaches err.
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_program_action(ProgramAction::version, out, err), 0);
    EXPECT_EQ(out.str(), "mirevo-desktop " + std::string(config::version()) + "\n");
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace mirevo::install
