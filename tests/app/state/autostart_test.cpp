// Start at sign-in: the command line, the query, the switch and setup's two steps over a
// fake entry and a fake startup task.
#include "app/state/autostart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/fake/fake_autostart.hpp"
#include "tests/app/state/named_case.hpp"

namespace mirevo {
namespace {

using platform::AutostartEntry;
using platform::FakeAutostartEntry;
using platform::FakeStartupTask;
using platform::StartupTaskState;
using test::PrintTo;

const std::string program = "/opt/Mirevo/mirevo-desktop";
const std::string command_line = "\"/opt/Mirevo/mirevo-desktop\" --hidden";
// This is the form that the start repair looks for: the same command without quotes around the
// path.
const std::string unquoted_command_line = "/opt/Mirevo/mirevo-desktop --hidden";
// Tests inject this text as a read, write or removal error and expect it back word for word.
const std::string unreadable = "Permission denied (os error 13)";

// Inside the quotes a double quote, backquote, dollar sign or backslash gets a backslash in front.
// A percent sign is doubled instead, because a single one starts a field code in an Exec line:
// "/100%/m" is written as "/100%%/m". Letters outside ASCII pass unchanged.
TEST(RunCommandLine, QuotesThePathByTheExecRules) {
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {program, command_line},
        {"/home/a b/m", "\"/home/a b/m\" --hidden"},
        {"/a\"b", "\"/a\\\"b\" --hidden"},
        {"/a`b$c\\d", "\"/a\\`b\\$c\\\\d\" --hidden"},
        {"/100%/m", "\"/100%%/m\" --hidden"},
        {"/J\u00f6rg/m", "\"/J\u00f6rg/m\" --hidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_command_line(std::filesystem::path(c.path)), c.line) << c.path;
    }
}

TEST(RunCommandLine, ReportsAPathThatCannotBeFoundOrIsNotText) {
    // An error in finding the program is passed on as it came, with no command line made from it.
    EXPECT_EQ(run_command_line(std::unexpected(std::string("No such file or directory (os error 2)"))),
              std::unexpected(std::string("No such file or directory (os error 2)")));
    // The byte 0xff cannot occur in UTF-8, so this path is not text and is refused instead of
    // being written in a changed form.
    EXPECT_EQ(run_command_line(std::filesystem::path("/opt/\xff/m")),
              std::unexpected(std::string("Windows could not read the app path.")));
}

// An Autostart over fakes, packaged or not.
class AutostartFixture : public ::testing::Test {
protected:
    // Installed: the programs whose entry it may take over are `replaceable`.
    Autostart make(bool packaged, bool installed = false, std::vector<std::string> replaceable = {}) {
        // The entry and the task are shared with the fixture, so a test can arrange or inspect
        // them after this returns. The path lambda reads path_ when it is called, which means the
        // Autostart must not outlive the fixture.
        AutostartServices services{
            .entry = entry_,
            .task = task_,
            .packaged = [packaged] { return packaged; },
            .program_path = [this]() -> std::expected<std::filesystem::path, std::string> { return path_; },
        };
        if (installed) {
            // Set only for an installed program; otherwise the service keeps its default. The
            // match is on the exact path text, so a case must list the path as it reads once the
            // Exec quoting is undone.
            services.may_take_over = [replaceable = std::move(replaceable)](const std::filesystem::path& named) {
                return std::find(replaceable.begin(), replaceable.end(), named.native()) != replaceable.end();
            };
        }
        return Autostart(std::move(services));
    }

    std::shared_ptr<FakeAutostartEntry> entry_ = std::make_shared<FakeAutostartEntry>();
    std::shared_ptr<FakeStartupTask> task_ = std::make_shared<FakeStartupTask>();
    // Holds either a path or an error, so a test can make the lookup of the program fail.
    std::expected<std::filesystem::path, std::string> path_ = std::filesystem::path(program);
};

// --- not packaged -----------------------------------------------------------------------------

struct EntryCase {
    std::string name;
    std::function<void(FakeAutostartEntry&)> arrange;
    bool on;                              // the switch asked for
    std::expected<void, std::string> answer;
    // What the fake holds afterwards, read directly from it. An injected read error does not hide
    // it.
    std::optional<AutostartEntry> entry_after;
    // What the query answers afterwards, with the injected errors still in place. It can be false
    // although an entry is there.
    bool enabled_after;
};

// AutostartFixture is already a gtest Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class AutostartEntryTest : public AutostartFixture, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(AutostartEntryTest, SwitchesTheEntry) {
    const auto& c = GetParam();
    c.arrange(*entry_);
    const Autostart autostart = make(false);
    EXPECT_EQ(autostart.apply(c.on), c.answer);
    EXPECT_EQ(entry_->entry(), c.entry_after);
    EXPECT_EQ(autostart.enabled(), c.enabled_after);
}

const std::expected<void, std::string> success{};
std::expected<void, std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }
AutostartEntry ours{command_line, false};
AutostartEntry switched_off{command_line, true};

// Turning on reads the entry first: a switched-off one is refused with a hint, and an unreadable
// one stops the switch before any write. Turning off removes the entry whether or not it was
// switched off, and succeeds when there is none. The last two cases both keep the entry but differ
// in the query: after a failed removal it can still be read and counts as on, while an unreadable
// one counts as off.
INSTANTIATE_TEST_SUITE_P(
    NotPackaged, AutostartEntryTest,
    ::testing::Values(
        EntryCase{"on_writes_the_command_line", [](auto&) {}, true, success, ours, true},
        EntryCase{"on_over_another_path", [](auto& e) { e.set_entry(AutostartEntry{"/old/mirevo --hidden", false}); },
                  true, success, ours, true},
        EntryCase{"on_while_switched_off_keeps_the_users_choice",
                  [](auto& e) { e.set_entry(AutostartEntry{"/old/mirevo", true}); }, true,
                  failure("Allow Mirevo in Settings under Apps \u2192 Startup."), AutostartEntry{"/old/mirevo", true},
                  false},
        EntryCase{"on_with_a_failed_write", [](auto& e) { e.set_write_error(unreadable); }, true, failure(unreadable),
                  std::nullopt, false},
        EntryCase{"on_over_an_unreadable_entry", [](auto& e) { e.set_read_error(unreadable); }, true,
                  failure(unreadable), std::nullopt, false},
        EntryCase{"off_without_an_entry", [](auto&) {}, false, success, std::nullopt, false},
        EntryCase{"off_removes_the_entry", [](auto& e) { e.set_entry(ours); }, false, success, std::nullopt, false},
        EntryCase{"off_removes_a_switched_off_entry", [](auto& e) { e.set_entry(switched_off); }, false, success,
                  std::nullopt, false},
        // Counting an unreadable entry as absent would answer success and leave it in place.
        EntryCase{"off_with_an_unreadable_entry_is_an_error",
                  [](auto& e) {
                      e.set_entry(ours);
                      e.set_read_error(unreadable);
                  },
                  false, failure(unreadable), ours, false},
        EntryCase{"off_with_a_failed_removal",
                  [](auto& e) {
                      e.set_entry(ours);
                      e.set_remove_error(unreadable);
                  },
                  false, failure(unreadable), ours, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(AutostartFixture, OnWithoutAProgramPathWritesNothing) {
    // make() is called again after each change of path_. Both kinds of bad path, not found and not
    // text, must end the switch before the entry is touched.
    path_ = std::unexpected(std::string("No such file or directory (os error 2)"));
    EXPECT_EQ(make(false).apply(true), failure("No such file or directory (os error 2)"));
    path_ = std::filesystem::path("/opt/\xfe/m");
    EXPECT_EQ(make(false).apply(true), failure("Windows could not read the app path."));
    EXPECT_TRUE(entry_->writes().empty());
}

TEST_F(AutostartFixture, EnabledOnlyForAReadableEntryWithExecThatIsNotSwitchedOff) {
    const Autostart autostart = make(false);
    EXPECT_FALSE(autostart.enabled());
    entry_->set_entry(ours);
    EXPECT_TRUE(autostart.enabled());
    // An entry without Exec starts nothing, so it counts as off although it is not switched off.
    entry_->set_entry(AutostartEntry{std::nullopt, false});
    EXPECT_FALSE(autostart.enabled());
    entry_->set_entry(switched_off);
    EXPECT_FALSE(autostart.enabled());
    entry_->set_entry(ours);
    // The fake still holds a good entry, but one that cannot be read is answered as off.
    entry_->set_read_error(unreadable);
    EXPECT_FALSE(autostart.enabled());
}

// --- setup's steps ------------------------------------------------------------------------------

struct StartCase {
    std::string name;
    std::optional<AutostartEntry> before;
    bool first_run;
    bool packaged;
    // The command lines expected to be written, in order. An empty list means that the entry is
    // left as it was.
    std::vector<std::string> writes;
    // The program runs from the package or the per-user install (the command line then
    // starts the installed launcher), and may take over the entries of these programs.
    bool installed = false;
    std::vector<std::string> replaceable = {};
};

class AutostartStartTest : public AutostartFixture, public ::testing::WithParamInterface<StartCase> {};

// run_start_steps gives no answer that is checked here, so the test judges it by what reached the
// entry.
TEST_P(AutostartStartTest, RepairsTheEntryAndTurnsOnAtTheFirstRun) {
    const auto& c = GetParam();
    entry_->set_entry(c.before);
    make(c.packaged, c.installed, c.replaceable).run_start_steps(c.first_run);
    EXPECT_EQ(entry_->writes(), c.writes);
    // No case may remove an entry at start, whatever state it is in.
    EXPECT_EQ(entry_->removals(), 0);
}

// The repair wants an exact match: the unquoted path followed by " --hidden". The bare path or
// another program is left alone. It also quotes a switched-off entry, since that changes the Exec
// and not the user's choice. A first run replaces another path but writes nothing over a
// switched-off entry. For an installed program, "/home/a b/100%%/\$x/mirevo-desktop" is looked up
// as /home/a b/100%/$x/mirevo-desktop. With an unclosed quote no program can be read from the
// Exec, so the entry stays although its raw text is listed as replaceable.
INSTANTIATE_TEST_SUITE_P(
    EveryStart, AutostartStartTest,
    ::testing::Values(
        StartCase{"unquoted_is_quoted", AutostartEntry{unquoted_command_line, false}, false, false, {command_line}},
        StartCase{"unquoted_and_switched_off_is_quoted_too", AutostartEntry{unquoted_command_line, true}, false, false,
                  {command_line}},
        StartCase{"quoted_is_left", ours, false, false, {}},
        StartCase{"other_path_is_left", AutostartEntry{"/usr/bin/other --hidden", false}, false, false, {}},
        StartCase{"unquoted_without_hidden_is_left", AutostartEntry{program, false}, false, false, {}},
        StartCase{"no_entry_is_left", std::nullopt, false, false, {}},
        StartCase{"first_run_turns_on", std::nullopt, true, false, {command_line}},
        StartCase{"first_run_over_another_path", AutostartEntry{"/old/m --hidden", false}, true, false,
                  {command_line}},
        StartCase{"first_run_while_switched_off", AutostartEntry{"/old/m", true}, true, false, {}},
        StartCase{"packaged_is_never_touched", AutostartEntry{unquoted_command_line, false}, true, true, {}},
        // An installed program takes over an entry that is on and starts a program it may
        // replace (gone, a build tree, a versioned folder of its own install), asked by the
        // Exec's first argument with its quoting undone; another install's launcher keeps its
        // entry; the user's "off" stays off.
        StartCase{"installed_takes_over_a_build_tree", AutostartEntry{"\"/src/build/app/mirevo-desktop\" --hidden", false},
                  false, false, {command_line}, true, {"/src/build/app/mirevo-desktop"}},
        StartCase{"installed_takes_over_a_versioned_folder",
                  AutostartEntry{"\"/home/a/.local/lib/mirevo-desktop/1.0.0/bin/mirevo-desktop\" --hidden", false},
                  false, false, {command_line}, true, {"/home/a/.local/lib/mirevo-desktop/1.0.0/bin/mirevo-desktop"}},
        StartCase{"installed_asks_by_the_unquoted_path",
                  AutostartEntry{"\"/home/a b/100%%/\\$x/mirevo-desktop\" --hidden", false}, false, false,
                  {command_line}, true, {"/home/a b/100%/$x/mirevo-desktop"}},
        StartCase{"installed_asks_by_an_unquoted_first_word", AutostartEntry{"/old/m --hidden", false}, false, false,
                  {command_line}, true, {"/old/m"}},
        StartCase{"installed_leaves_another_installs_launcher",
                  AutostartEntry{"\"/home/a/.local/bin/mirevo-desktop\" --hidden", false}, false, false, {}, true},
        StartCase{"installed_leaves_an_exec_with_an_unclosed_quote", AutostartEntry{"\"/old/m --hidden", false}, false,
                  false, {}, true, {"/old/m --hidden"}},
        StartCase{"installed_leaves_its_own_entry", ours, false, false, {}, true},
        StartCase{"installed_leaves_a_switched_off_entry", AutostartEntry{"/old/m --hidden", true}, false, false, {},
                  true},
        StartCase{"installed_leaves_an_entry_without_exec", AutostartEntry{std::nullopt, false}, false, false, {}, true},
        StartCase{"installed_without_an_entry_adds_none", std::nullopt, false, false, {}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(AutostartFixture, StartStepsIgnoreEveryFailure) {
    // The three runs fail at different points: reading the entry, writing it, and finding the
    // program. An exception from any of them would fail the test.
    entry_->set_read_error(unreadable);
    make(false).run_start_steps(true);
    // Reading has to work again, and the entry has to need the repair, or the second run would not
    // get as far as the write.
    entry_->set_read_error(std::nullopt);
    entry_->set_entry(AutostartEntry{unquoted_command_line, false});
    entry_->set_write_error(unreadable);
    make(false).run_start_steps(true);
    path_ = std::unexpected(std::string("gone"));
    make(false).run_start_steps(true);
    EXPECT_TRUE(entry_->writes().empty());
}

// --- packaged -------------------------------------------------------------------------------

struct TaskCase {
    std::string name;
    bool on;
    // The state that the task is in once the request has been made. The answer depends on this and
    // not on the request alone.
    StartupTaskState after;
    std::expected<void, std::string> answer;
};

class StartupTaskTest : public AutostartFixture, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(StartupTaskTest, AnswersByTheTasksStateAfterwards) {
    const auto& c = GetParam();
    // Both directions are set to the same state, so the case does not depend on which of the two
    // calls the switch makes.
    task_->set_after_enable(c.after);
    task_->set_after_disable(c.after);
    const Autostart autostart = make(true);
    EXPECT_EQ(autostart.apply(c.on), c.answer);
    // A task that policy keeps on counts as on, like one the user enabled.
    const bool on_after = c.after == StartupTaskState::enabled || c.after == StartupTaskState::enabled_by_policy;
    EXPECT_EQ(autostart.enabled(), on_after);
    EXPECT_TRUE(entry_->writes().empty()) << "a packaged install never writes the entry";
}

// Turning on succeeds in either enabled state. A task disabled by the user gets its own hint,
// because the user can undo that in Task Manager; the other two disabled states share one message.
// Turning off succeeds in either disabled state tested, and a task that is still enabled answers
// with the policy message, whether or not the state names policy.
INSTANTIATE_TEST_SUITE_P(
    Packaged, StartupTaskTest,
    ::testing::Values(
        TaskCase{"on_enabled", true, StartupTaskState::enabled, success},
        TaskCase{"on_enabled_by_policy", true, StartupTaskState::enabled_by_policy, success},
        TaskCase{"on_disabled_by_user", true, StartupTaskState::disabled_by_user,
                 failure("Turn Mirevo on in Task Manager under Startup apps.")},
        TaskCase{"on_disabled", true, StartupTaskState::disabled,
                 failure("Windows did not allow Mirevo to start at sign-in.")},
        TaskCase{"on_disabled_by_policy", true, StartupTaskState::disabled_by_policy,
                 failure("Windows did not allow Mirevo to start at sign-in.")},
        TaskCase{"off_disabled", false, StartupTaskState::disabled, success},
        TaskCase{"off_disabled_by_user", false, StartupTaskState::disabled_by_user, success},
        TaskCase{"off_enabled_by_policy", false, StartupTaskState::enabled_by_policy,
                 failure("Windows policy keeps this startup item enabled.")},
        TaskCase{"off_still_enabled", false, StartupTaskState::enabled,
                 failure("Windows policy keeps this startup item enabled.")}),
    [](const auto& info) { return info.param.name; });

TEST_F(AutostartFixture, APackagedTaskErrorIsTheAnswerAndCountsAsOff) {
    // The task would count as on by its state, so the false at the end shows that the error takes
    // precedence.
    task_->set_state(StartupTaskState::enabled);
    task_->set_error("The task is not declared.");
    const Autostart autostart = make(true);
    EXPECT_EQ(autostart.apply(true), failure("The task is not declared."));
    // Off reports the error too. Answering success would claim that the task is disabled when
    // nothing is known about it.
    EXPECT_EQ(autostart.apply(false), failure("The task is not declared."));
    EXPECT_FALSE(autostart.enabled());
}

TEST(UnpackagedStartupTask, TheStandInAnswersEveryCallWithAnError) {
    const auto task = platform::unpackaged_startup_task();
    // Because each call gives an error, code that reached the task without being packaged would
    // get a failure and not a false success.
    EXPECT_FALSE(task->query().has_value());
    EXPECT_FALSE(task->request_enable().has_value());
    EXPECT_FALSE(task->disable().has_value());
    // The test program itself does not run from a package.
    EXPECT_FALSE(platform::running_as_package());
}

}  // namespace
}  // namespace mirevo
