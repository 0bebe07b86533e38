#pragma once
// Reading a call's arguments by the command table: every argument in the table's order,
// each by its key and kind, before any of the command's body runs. The first argument that
// is missing (when required) or of the wrong JSON type ends the reading and names its
// key. Keys that the command does not use are ignored.
//
// Pure; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_table.hpp"
#include "core/server/preset_commands.hpp"  // ArgumentError, shared with the preset commands

namespace mirevo {

// The values read for one call. The accessors ask for a key of the command's table with
// the kind the table gives it; any other request is a fault of the caller (logic_error).
class Arguments {
public:
    using Value = std::variant<std::monostate,  // an optional kind given as none
                               std::string, bool, std::uint64_t, double, nlohmann::json>;

    [[nodiscard]] const std::string& string(std::string_view key) const;
    [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    [[nodiscard]] std::optional<bool> optional_boolean(std::string_view key) const;
    [[nodiscard]] std::uint64_t unsigned_integer(std::string_view key) const;
    [[nodiscard]] double number(std::string_view key) const;
    [[nodiscard]] std::optional<double> optional_number(std::string_view key) const;
    [[nodiscard]] const nlohmann::json& object(std::string_view key) const;

    // The argument object as the page sent it, for bodies that read it themselves.
    [[nodiscard]] const nlohmann::json& raw() const noexcept { return raw_; }
    [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }

private:
    friend std::expected<Arguments, ArgumentError> read_arguments(const CommandSpec& spec,
                                                                   const nlohmann::json& arguments);
    [[nodiscard]] const Value& find(std::string_view key) const;

    std::vector<std::pair<std::string_view, Value>> values_;  // keys point into the table
    nlohmann::json raw_;
};

// One argument by its kind; the error when it is missing or mistyped. `arguments` need
// not be an object: anything else has no keys.
[[nodiscard]] std::expected<Arguments::Value, ArgumentError> read_argument(const nlohmann::json& arguments,
                                                                           const ArgumentSpec& spec);

[[nodiscard]] std::expected<Arguments, ArgumentError> read_arguments(const CommandSpec& spec,
                                                                     const nlohmann::json& arguments);

}  // namespace mirevo
