/*
 * Finds phones' preset mirrors through the session map, changes their watch, queues edits on them
 * and builds the editor's JSON views from them. The calls that name one phone go through mirror_of
 * while they hold the state lock, and use the pointer it gives only under that same hold. An
 * edit's path ends at the mirror's queue, so success here does not mean that the phone has it.
 */
#include "core/server/preset_link.hpp"

namespace mirevo {
namespace {

// The entry's mirror when the entry is announced and mirrors presets; null otherwise.
PresetMirror* mirror_of(const SessionMap& sessions, std::string_view phone_id) {
    // The caller must hold the state lock: the entry owns the mirror, and the plain pointer
    // returned keeps nothing alive.
    const auto found = sessions.find(phone_id);
    if (found == sessions.end() || !found->second.announced) return nullptr;
    return found->second.mirror.get();
}

}  // namespace

void set_preset_watch(Server& server, const WatchChoice& choice) {
    auto state = server.state.lock();
    // The choice is stored and handed out under one lock hold, so the session map cannot change
    // between the two steps.
    state->preset_watch = choice;
    for (auto& [phone_id, entry] : state->sessions) {
        if (!entry.announced || !entry.mirror) continue;
        (void)update_preset_watch(*entry.mirror, phone_id, choice);
    }
}

void apply_preset_watch(Server& server, MainWindow window, const WatchChoice& choice) {
    // The limit counts bytes, not characters: an id of 256 bytes fits, one of 257 does not. An id
    // that is too long drops the whole choice, phone included.
    const bool id_fits = !choice.preset_id || choice.preset_id->size() <= watch_preset_id_max_bytes;
    if (window == MainWindow::visible && id_fits) {
        set_preset_watch(server, choice);
    } else {
        set_preset_watch(server, WatchChoice{});
    }
}

std::expected<void, EditRefusal> try_submit_preset_edit(Server& server, std::string_view phone_id,
                                                        const Operation& operation) {
    auto state = server.state.lock();
    PresetMirror* mirror = mirror_of(state->sessions, phone_id);
    if (mirror == nullptr) return std::unexpected(EditRefusal::no_session);
    // Kept in scope until the send, so the watch that the edit is checked against cannot change
    // before the request is queued.
    const auto watch = mirror->watch_channel.read();
    auto request = prepare_edit(operation, *watch, mirror->snapshot);
    if (!request) return std::unexpected(request.error());
    // A full queue refuses at once; waiting here would hold both locks against the session tasks.
    if (!mirror->edit_queue.try_send(std::move(*request))) return std::unexpected(EditRefusal::queue_full);
    return {};
}

bool submit_preset_edit(Server& server, std::string_view phone_id, const Operation& operation) {
    return try_submit_preset_edit(server, phone_id, operation).has_value();
}

std::optional<nlohmann::json> snapshot_view(const Server& server, std::string_view phone_id) {
    auto state = server.state.lock();
    const PresetMirror* mirror = mirror_of(state->sessions, phone_id);
    if (mirror == nullptr) return std::nullopt;
    // The JSON is built before the guard is released on return, so the caller gets a value that
    // needs no lock.
    return mirror_snapshot_view(*mirror);
}

std::optional<nlohmann::json> interaction_view(const Server& server, std::string_view phone_id) {
    auto state = server.state.lock();
    const PresetMirror* mirror = mirror_of(state->sessions, phone_id);
    if (mirror == nullptr) return std::nullopt;
    return mirror_interaction_view(*mirror);
}

std::optional<nlohmann::json> editor_catalog_view(const Server& server, std::string_view phone_id) {
    auto state = server.state.lock();
    const PresetMirror* mirror = mirror_of(state->sessions, phone_id);
    if (mirror == nullptr) return std::nullopt;
    return mirror_editor_catalog_view(*mirror);
}

}  // namespace mirevo
