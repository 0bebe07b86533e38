// The command table: its shape (every name found, indexed and well formed, its arguments'
// keys and kinds), the commands that the pages invoke, the ways of running, and the lookup by
// exact name. Each command's own arguments are checked where they are read and by the page
// tests, whose bridge is written from this table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/commands/command_table.hpp"

namespace mirevo::test {
namespace {

bool snake_case(std::string_view name) {
    if (name.empty() || name.front() == '_' || name.back() == '_' || name.find("__") != std::string_view::npos) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool camel_case(std::string_view key) {
    if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

TEST(CommandTable, EveryCommandIsFoundByItsNameAndIndexedByItsId) {
    ASSERT_EQ(command_table().size(), command_count);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < command_table().size(); ++i) {
        const CommandSpec& spec = command_table()[i];
        EXPECT_EQ(static_cast<std::size_t>(spec.id), i) << spec.name;
        EXPECT_EQ(&command_spec(spec.id), &spec) << spec.name;
        EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
        EXPECT_TRUE(snake_case(spec.name)) << spec.name;
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name << " twice";
    }
}

TEST(CommandTable, ArgumentsHaveDistinctCamelCaseKeysOfKnownKinds) {
    for (const CommandSpec& spec : command_table()) {
        std::set<std::string_view> keys;
        for (const ArgumentSpec& argument : spec.arguments) {
            EXPECT_TRUE(camel_case(argument.key)) << spec.name << " " << argument.key;
            EXPECT_TRUE(keys.insert(argument.key).second) << spec.name << " " << argument.key << " twice";
            EXPECT_NE(argument_kind_name(argument.kind), "unknown") << spec.name << " " << argument.key;
        }
    }
}

// The pages' scripts name the commands they invoke as the first argument of invoke, run or
// ask: each of those is a command of the table, with the arguments that the page sends checked
// by the page tests' bridge, which reads the same table.
TEST(CommandTable, EveryCommandThatThePagesInvokeIsInTheTable) {
    const std::regex call(R"(\b(?:invoke|run|ask)\('([a-z_]+)')");
    std::set<std::string> invoked;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(MIREVO_SOURCE_DIR) / "ui" / "js")) {
        if (entry.path().extension() != ".js") continue;
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
            invoked.insert((*it)[1].str());
        }
    }
    // Most of the table: a change in how the scripts call would otherwise leave this empty.
    EXPECT_GE(invoked.size(), 30u);
    for (const std::string& name : invoked) EXPECT_NE(find_command(name), nullptr) << name;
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

// The loop commands that write a file (a settings marker, the language, the autostart
// entry) run off the event loop; the registry's writes (set_pc_name, forget) have their own.
TEST(CommandTable, CommandsThatWriteAFileRunOffTheLoop) {
    std::vector<std::string_view> writes;
    for (const CommandSpec& spec : command_table()) {
        if (spec.run == CommandRun::write) writes.push_back(spec.name);
    }
    EXPECT_EQ(writes, (std::vector<std::string_view>{"forget", "set_autostart", "set_language", "set_notifications",
                                                     "set_pc_name", "set_telemetry", "set_update_checks"}));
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
