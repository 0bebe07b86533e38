/*
 * Checks the JSON arguments of the preset commands, hands them to the server's preset functions
 * and answers in JSON. Arguments are read first, and the first bad one ends the call with an
 * ArgumentError naming its key. Only then does the window count: when it is not visible, the views
 * answer null and an edit answers false, while watch_presets passes the window on. The three view
 * commands share view_command and differ only in the function they give it.
 */
#include "core/server/preset_commands.hpp"

#include <optional>
#include <utility>

namespace mirevo {
namespace {

// The argument's value, or null when the arguments lack it (or are no object at all).
const nlohmann::json* argument(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    const auto found = arguments.find(key);
    // Points into the caller's JSON, so it is valid only while that object lives unchanged.
    return found == arguments.end() ? nullptr : &*found;
}

std::expected<std::string, ArgumentError> required_string(const nlohmann::json& arguments, const char* key) {
    const nlohmann::json* value = argument(arguments, key);
    // An explicit null fails here like a missing key.
    if (value == nullptr || !value->is_string()) return std::unexpected(ArgumentError{key});
    return value->get<std::string>();
}

// A missing key and an explicit null both give an empty optional, but a wrong type is an error:
// presetId null means none, presetId 5 is refused.
std::expected<std::optional<std::string>, ArgumentError> optional_string(const nlohmann::json& arguments,
                                                                         const char* key) {
    const nlohmann::json* value = argument(arguments, key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected(ArgumentError{key});
    return std::optional<std::string>{value->get<std::string>()};
}

std::expected<std::optional<bool>, ArgumentError> optional_bool(const nlohmann::json& arguments, const char* key) {
    const nlohmann::json* value = argument(arguments, key);
    if (value == nullptr || value->is_null()) return std::optional<bool>{};
    if (!value->is_boolean()) return std::unexpected(ArgumentError{key});
    return std::optional<bool>{value->get<bool>()};
}

template <class View>
CommandAnswer view_command(const Server& server, MainWindow window, const nlohmann::json& arguments, View view) {
    auto phone_id = required_string(arguments, "phoneId");
    if (!phone_id) return std::unexpected(phone_id.error());
    // A hidden window asks nothing of the server.
    if (window != MainWindow::visible) return nlohmann::json(nullptr);
    std::optional<nlohmann::json> value = view(server, *phone_id);
    // A view without a value gives the same null as a hidden window, so the caller cannot tell the
    // two apart.
    if (!value) return nlohmann::json(nullptr);
    return std::move(*value);
}

}  // namespace

CommandAnswer watch_presets(Server& server, MainWindow window, const nlohmann::json& arguments) {
    // Read in the order of the command's table; the first bad one ends the call.
    auto phone_id = optional_string(arguments, "phoneId");
    if (!phone_id) return std::unexpected(phone_id.error());
    auto preset_id = optional_string(arguments, "presetId");
    if (!preset_id) return std::unexpected(preset_id.error());
    auto dark = optional_bool(arguments, "dark");
    if (!dark) return std::unexpected(dark.error());
    auto preview_only = optional_bool(arguments, "previewOnly");
    if (!preview_only) return std::unexpected(preview_only.error());

    // Reached only when all four arguments are good, so a bad call changes nothing. A missing dark
    // stays empty, distinct from false, while a missing previewOnly becomes false.
    apply_preset_watch(server, window,
                       WatchChoice{std::move(*phone_id), std::move(*preset_id), *dark, preview_only->value_or(false)});
    return nlohmann::json(nullptr);
}

CommandAnswer edit_preset(Server& server, MainWindow window, const nlohmann::json& arguments) {
    auto phone_id = required_string(arguments, "phoneId");
    if (!phone_id) return std::unexpected(phone_id.error());
    const nlohmann::json* value = argument(arguments, "operation");
    if (value == nullptr) return std::unexpected(ArgumentError{"operation"});
    auto operation = read_operation(*value);
    if (!operation) return std::unexpected(ArgumentError{"operation"});
    // Tested after the operation is read, so a malformed edit is an error even when the window is
    // hidden.
    if (window != MainWindow::visible) return nlohmann::json(false);
    return nlohmann::json(submit_preset_edit(server, *phone_id, *operation));
}

CommandAnswer preset_snapshot(const Server& server, MainWindow window, const nlohmann::json& arguments) {
    return view_command(server, window, arguments, snapshot_view);
}

CommandAnswer preset_interaction(const Server& server, MainWindow window, const nlohmann::json& arguments) {
    return view_command(server, window, arguments, interaction_view);
}

CommandAnswer preset_editor_catalog(const Server& server, MainWindow window, const nlohmann::json& arguments) {
    return view_command(server, window, arguments, editor_catalog_view);
}

}  // namespace mirevo
