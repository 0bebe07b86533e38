#pragma once
// The preset editor's commands as the settings window invokes them: arguments as the
// bridge hands them over (one JSON object), the answer as a JSON value. The dispatcher
// asks the shell whether the main window is visible and passes that in; it turns an
// ArgumentError into the bridge's argument error naming the key and the command.
//
// Threads: the event-loop thread, one call at a time.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/server/preset_link.hpp"
#include "core/server/server.hpp"

namespace mirevo {

// An argument that is missing (when required) or of the wrong JSON type; nothing of the
// command ran.
struct ArgumentError {
    std::string key;
    bool operator==(const ArgumentError&) const = default;
};

using CommandAnswer = std::expected<nlohmann::json, ArgumentError>;

// "watch_presets" {phoneId?, presetId?, dark?, previewOnly?}: null or a missing key is
// none (previewOnly: false). Calls apply_preset_watch and answers null.
[[nodiscard]] CommandAnswer watch_presets(Server& server, MainWindow window, const nlohmann::json& arguments);

// "edit_preset" {phoneId, operation}: the operation read by the record rules (object or
// array form). Answers false while the main window is hidden, else whether the edit was
// queued.
[[nodiscard]] CommandAnswer edit_preset(Server& server, MainWindow window, const nlohmann::json& arguments);

// "preset_snapshot", "preset_interaction", "preset_editor_catalog" {phoneId}: the view
// while the main window is visible; null when it is not or the view gives nothing.
[[nodiscard]] CommandAnswer preset_snapshot(const Server& server, MainWindow window, const nlohmann::json& arguments);
[[nodiscard]] CommandAnswer preset_interaction(const Server& server, MainWindow window,
                                               const nlohmann::json& arguments);
[[nodiscard]] CommandAnswer preset_editor_catalog(const Server& server, MainWindow window,
                                                  const nlohmann::json& arguments);

}  // namespace mirevo
