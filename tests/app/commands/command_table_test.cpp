// The command table: all 42 names with their arguments, kinds and ways of running, and the
// lookup by exact name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/commands/command_table.hpp"

namespace mirevo::test {
namespace {

using K = ArgumentKind;

struct Expected {
    const char* name;
    std::vector<ArgumentSpec> arguments;
    CommandRun run;
};

const std::vector<Expected> all_commands = {
    {"allow_input", {}, CommandRun::loop},
    {"allow_network", {}, CommandRun::loop},
    {"answer_sas", {{"request", K::unsigned_integer}, {"allow", K::boolean}}, CommandRun::loop},
    {"bt_reconnect", {{"id", K::string}}, CommandRun::loop},
    {"bt_unpair", {{"id", K::string}}, CommandRun::task},
    {"check_update", {}, CommandRun::task},
    {"close_pairing", {}, CommandRun::loop},
    {"connection_check", {}, CommandRun::loop},
    {"disconnect_phone", {{"id", K::string}}, CommandRun::loop},
    {"dismiss_notice", {}, CommandRun::loop},
    {"edit_preset", {{"phoneId", K::string}, {"operation", K::object}}, CommandRun::loop},
    {"flyout_fit", {{"height", K::number}, {"width", K::optional_number}}, CommandRun::loop},
    {"forget", {{"id", K::string}}, CommandRun::loop},
    {"get_strings", {}, CommandRun::loop},
    {"get_view", {}, CommandRun::loop},
    {"hide_flyout", {}, CommandRun::loop},
    {"install_gamepad_driver", {}, CommandRun::task},
    {"install_update", {{"version", K::string}}, CommandRun::task},
    {"open_bluetooth_settings", {}, CommandRun::loop},
    {"open_firewall_settings", {}, CommandRun::loop},
    {"open_input_settings", {}, CommandRun::loop},
    {"open_link", {{"id", K::string}}, CommandRun::loop},
    {"open_main", {{"target", K::string}}, CommandRun::loop},
    {"open_network_settings", {}, CommandRun::loop},
    {"open_pairing", {}, CommandRun::loop},
    {"preset_editor_catalog", {{"phoneId", K::string}}, CommandRun::loop},
    {"preset_interaction", {{"phoneId", K::string}}, CommandRun::loop},
    {"preset_snapshot", {{"phoneId", K::string}}, CommandRun::loop},
    {"quit_app", {}, CommandRun::loop},
    {"send_report", {{"kind", K::string}, {"note", K::string}, {"replyEmail", K::optional_string}}, CommandRun::task},
    {"set_add_open", {{"open", K::boolean}}, CommandRun::loop},
    {"set_autostart", {{"on", K::boolean}}, CommandRun::loop},
    {"set_input_monitor", {{"enabled", K::boolean}}, CommandRun::loop},
    {"set_language", {{"choice", K::string}}, CommandRun::loop},
    {"set_notifications", {{"on", K::boolean}}, CommandRun::loop},
    {"set_pc_name", {{"name", K::string}}, CommandRun::loop},
    {"set_place", {{"place", K::string}}, CommandRun::loop},
    {"set_telemetry", {{"on", K::boolean}}, CommandRun::loop},
    {"set_update_checks", {{"enabled", K::boolean}}, CommandRun::loop},
    {"uninstall_gamepad_driver", {}, CommandRun::task},
    {"update_status", {}, CommandRun::task},
    {"watch_presets",
     {{"phoneId", K::optional_string},
      {"presetId", K::optional_string},
      {"dark", K::optional_boolean},
      {"previewOnly", K::optional_boolean}},
     CommandRun::loop},
};

class EveryCommand : public ::testing::TestWithParam<Expected> {};

TEST_P(EveryCommand, IsFoundByItsNameWithItsArgumentsAndWayOfRunning) {
    const Expected& expected = GetParam();
    const CommandSpec* spec = find_command(expected.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->name, expected.name);
    EXPECT_EQ(std::vector<ArgumentSpec>(spec->arguments.begin(), spec->arguments.end()), expected.arguments);
    EXPECT_EQ(spec->run, expected.run);
    EXPECT_EQ(&command_spec(spec->id), spec);
}

INSTANTIATE_TEST_SUITE_P(All42, EveryCommand, ::testing::ValuesIn(all_commands),
                         [](const ::testing::TestParamInfo<Expected>& info) { return std::string(info.param.name); });

TEST(CommandTable, HoldsExactlyTheFortyTwoNames) {
    ASSERT_EQ(all_commands.size(), command_count);
    ASSERT_EQ(command_table().size(), command_count);
    std::set<std::string_view> names;
    for (const CommandSpec& spec : command_table()) names.insert(spec.name);
    std::set<std::string_view> expected;
    for (const Expected& command : all_commands) expected.insert(command.name);
    EXPECT_EQ(names, expected);
}

TEST(CommandTable, TaskCommandsAreTheSevenLongRunningOnes) {
    std::vector<std::string_view> tasks;
    for (const CommandSpec& spec : command_table()) {
        if (spec.run == CommandRun::task) tasks.push_back(spec.name);
    }
    EXPECT_EQ(tasks, (std::vector<std::string_view>{"bt_unpair", "check_update", "install_gamepad_driver",
                                                    "install_update", "send_report", "uninstall_gamepad_driver",
                                                    "update_status"}));
}

TEST(FindCommand, OnlyTheExactBytesName) {
    const std::vector<std::string> not_commands = {
        "", "Forget", "forget ", " forget", "FORGET", "forge", "forgets", "get-view", "getview", "get_view\n",
        std::string("forget\0", 7), "watch_presets_", "update_statu", "a", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
    };
    for (const std::string& name : not_commands) EXPECT_EQ(find_command(name), nullptr) << "[" << name << "]";
}

TEST(FindCommand, NamesOfEqualLengthAreToldApartByTheirBytes) {
    // Lengths shared by several names: 9 (bt_unpair, open_link, open_main, set_place).
    for (const char* name : {"bt_unpair", "open_link", "open_main", "set_place"}) {
        const CommandSpec* spec = find_command(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->name, name);
    }
}

}  // namespace
}  // namespace mirevo::test
