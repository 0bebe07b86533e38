// Writes the native command table as JSON for the page tests' fake bridge: each command's
// argument names and kinds in reading order, and the texts with which the native side refuses
// an unknown command or an argument, made by the native functions themselves. The build runs
// it, so the fake bridge knows exactly the commands that the program answers.
//
//   command_table_json <output file>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/commands/command_call.hpp"
#include "app/commands/command_table.hpp"
#include "app/shell/bridge.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: command_table_json <output file>\n";
        return 2;
    }
    nlohmann::ordered_json commands = nlohmann::ordered_json::object();
    for (const mirevo::CommandSpec& spec : mirevo::command_table()) {
        nlohmann::ordered_json arguments = nlohmann::ordered_json::array();
        for (const mirevo::ArgumentSpec& argument : spec.arguments) {
            arguments.push_back({{"key", argument.key}, {"kind", mirevo::argument_kind_name(argument.kind)}});
        }
        commands[std::string(spec.name)] = std::move(arguments);
    }
    // The texts with "{command}" and "{key}" where the names go.
    const nlohmann::ordered_json table = {
        {"commands", commands},
        {"errors",
         {{"unknown_command", mirevo::unknown_command("{command}")},
          {"argument", mirevo::argument_error_text("{command}", "{key}")}}},
    };
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << table.dump(1) << '\n';
    out.close();
    if (!out) {
        std::cerr << "command_table_json: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
