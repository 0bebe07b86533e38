/*
 * Carries preset mirror traffic between one phone's session and the server's shared session table.
 * Inbound frames collect in the mirror held by the session's entry, and a completed text becomes a
 * record whose change is broadcast at once or held for flush_events. Outbound, watch changes and
 * edits are polled by a ready call, which parks one item, then turned into text by the matching
 * take call. Since another thread may close or replace the entry at any time, each step that
 * touches the table or yields a message first checks the session number again.
 */
#include "core/server/session_presets.hpp"

#include <utility>

#include "core/server/registry.hpp"
#include "core/server/session_messages.hpp"
#include "core/server/session_table.hpp"

namespace mirevo {
namespace {

// The mirror of the entry of `phone_id`, when that entry is session `number`, announced,
// with a mirror; null otherwise. State lock held by the caller.
PresetMirror* session_mirror(SessionMap& sessions, std::string_view phone_id, std::uint64_t number) {
    const auto found = sessions.find(phone_id);
    if (found == sessions.end()) return nullptr;
    Session& entry = found->second;
    // A newer session of the same phone sits under the same key, so only the number tells them
    // apart. The returned pointer is good only while the caller keeps the state lock.
    if (entry.number != number || !entry.announced || !entry.mirror) return nullptr;
    return entry.mirror.get();
}

// Any other change value broadcasts nothing.
void broadcast_change(const Server& server, MirrorChange change) {
    if (change == MirrorChange::interaction) {
        broadcast(server, ServerEvent{ServerEvent::PresetInteraction{}});
    } else if (change == MirrorChange::snapshot) {
        broadcast(server, ServerEvent{ServerEvent::PresetsChanged{}});
    }
}

}  // namespace

SessionPresets SessionPresets::for_session(const Server& server, const HelloDetails& hello) {
    SessionPresets presets;
    if (!qualifies_for_preset_mirror(server, hello)) return presets;
    NewPresetMirror created = new_preset_mirror();
    presets.enabled_ = true;
    presets.mirror_ = std::move(created.mirror);
    presets.watch_ = std::move(created.watch);
    presets.edits_ = std::move(created.edits);
    return presets;
}

void SessionPresets::handle_frame(Server& server, std::string_view phone_id, std::uint64_t number,
                                  std::span<const std::uint8_t> payload) {
    if (!enabled_) return;
    std::optional<MirrorRecord> record;
    {
        std::optional<MirrorText> text;
        {
            auto state = server.state.lock();
            PresetMirror* mirror = session_mirror(state->sessions, phone_id, number);
            if (mirror == nullptr) return;
            // An empty result means there is no text to read yet, or none to use. The inner scope
            // ends here so that the lock is gone before the read.
            text = take_mirror_text(*mirror, payload);
        }
        if (!text) return;
        // No lock held: a snapshot text may be 2 MiB.
        record = reader_ ? reader_(*text) : read_mirror_text(*text);
    }
    if (!record) return;

    auto state = server.state.lock();
    // The entry may have been closed or replaced, and the watch changed, meanwhile;
    // keep_mirror_record checks the watch again under its lock.
    PresetMirror* mirror = session_mirror(state->sessions, phone_id, number);
    if (mirror == nullptr) return;
    const MirrorChange change = keep_mirror_record(*mirror, std::move(*record));
    // When the gate answers false nothing goes out now; what it holds back is sent by a later
    // flush_events.
    if (events_.changed(change, server.clock->steady_now())) broadcast_change(server, change);
}

void SessionPresets::flush_events(Server& server, std::uint64_t number) {
    // The session loop calls this on every pass, so the usual case leaves before taking the state
    // lock.
    if (!events_.next_due()) return;
    // Taken out before the entry is checked, so events of a session no longer registered are
    // dropped, not tried again.
    const PresetEventGate::Due due = events_.take_due(server.clock->steady_now());
    if (!due.any()) return;
    auto state = server.state.lock();
    const Session* entry = find_session_entry(state->sessions, number);
    if (entry == nullptr || !entry->announced) return;
    if (due.snapshot) broadcast_change(server, MirrorChange::snapshot);
    if (due.interaction) broadcast_change(server, MirrorChange::interaction);
}

std::optional<std::chrono::steady_clock::time_point> SessionPresets::events_wake(
    const Server& server, std::chrono::steady_clock::time_point real_now) const {
    const auto due = events_.next_due();
    if (!due) return std::nullopt;
    // Only the distance is carried from the server's clock to the real one: an event due 300 ms
    // ahead there gives real_now + 300 ms.
    const auto left = *due - server.clock->steady_now();
    if (left <= std::chrono::steady_clock::duration::zero()) return real_now;
    return real_now + left;
}

bool SessionPresets::watch_ready() {
    if (!enabled_) return false;
    // Taking consumes the change, so it is parked until sent. The loop may ask again before it
    // handles this source, and must not overwrite a parked change.
    if (!held_watch_) held_watch_ = watch_.take_changed();
    return held_watch_.has_value();
}

std::optional<std::string> SessionPresets::take_watch_message(const Server& server, std::uint64_t number) {
    if (!held_watch_) return std::nullopt;
    PresetWatch watch = std::move(*held_watch_);
    // Cleared before the session check; otherwise a stale change would keep watch_ready true and
    // the loop would never wait.
    held_watch_.reset();
    if (!session_is_current(server, number)) return std::nullopt;
    return watch_message_text(watch);
}

bool SessionPresets::edit_ready() {
    if (!enabled_) return false;
    // One edit is held at a time; further ones stay in the queue until this one is taken.
    if (!held_edit_) held_edit_ = edits_.try_receive();
    return held_edit_.has_value();
}

std::optional<std::string> SessionPresets::take_edit_message(const Server& server, std::uint64_t number) {
    if (!held_edit_) return std::nullopt;
    EditRequest request = std::move(*held_edit_);
    held_edit_.reset();
    if (!session_is_current(server, number)) return std::nullopt;
    return edit_message_text(request);
}

void SessionPresets::on_ready(std::function<void()> wake) {
    if (!enabled_) return;
    // Either end may wake first; the waiter completes once (async_wait_ready claims it).
    if (!watch_.closed()) watch_.on_ready(wake);
    // The last use of the callback, so it can be moved; the watch end above needed its own copy.
    if (!edits_.closed()) edits_.on_ready(std::move(wake));
}

// Runs after every wait, whichever source ended it, and also for a disabled object that registered
// nothing.
void SessionPresets::cancel_wait() {
    watch_.cancel_wait();
    edits_.cancel_wait();
}

}  // namespace mirevo
