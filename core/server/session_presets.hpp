#pragma once
// The preset mirror's part of one phone session: what the session task keeps for it (the
// receiving ends of the watch channel and the edit queue, the pacing of its preset
// events) and what the task calls for it: the phone's kind 76 frames, the watch and edit
// sources of the loop, and the held events.
//
// The read of a completed snapshot text (up to 2 MiB) holds no lock, so other phones'
// input is never held up by one phone's preset: the text is taken out under the state
// lock, read, and kept only after the state lock (then the watch lock) is taken again
// and the entry is still this announced session with its mirror, still watched under the
// frame's generation, and the snapshot's document still the watched preset.
//
// Threads: one object per session task, used by that task alone (it is not locked); the
// locks it takes are the server's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/preset/preset_event_gate.hpp"
#include "core/preset/preset_mirror.hpp"
#include "core/server/hello.hpp"
#include "core/server/server.hpp"

namespace mirevo {

class SessionPresets {
public:
    // Disabled: the session does not mirror presets; every call is a no-op and the
    // sources are never ready.
    SessionPresets() = default;

    // Enabled with a fresh mirror when the session qualifies (qualifies_for_preset_mirror),
    // else disabled.
    [[nodiscard]] static SessionPresets for_session(const Server& server, const HelloDetails& hello);

    [[nodiscard]] bool enabled() const noexcept { return enabled_; }

    // The mirror, for the session's entry; null once taken and when disabled. Only the
    // entry holds it, so that removing the entry closes both channels.
    [[nodiscard]] std::shared_ptr<PresetMirror> take_mirror() noexcept { return std::move(mirror_); }

    // A kind 76 frame of the session `number` of phone `phone_id`: applied to the
    // entry's mirror when the entry is that announced session with a mirror, and its
    // PresetsChanged or PresetInteraction broadcast as the pacing allows.
    void handle_frame(Server& server, std::string_view phone_id, std::uint64_t number,
                      std::span<const std::uint8_t> payload);

    // Broadcasts the held events whose interval has passed (by the server's clock) while
    // the session is registered; forgets them once it is not.
    void flush_events(Server& server, std::uint64_t number);
    // When flush_events next has something to send, on the real clock (`real_now` is its
    // now); none when nothing is held. Under a fake server clock this is one interval
    // from `real_now`, so the session looks again until the test moves the clock.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> events_wake(
        const Server& server, std::chrono::steady_clock::time_point real_now) const;

    // The loop's watch source: a change of the watch waits (taken and held here).
    [[nodiscard]] bool watch_ready();
    // The {"watch":...} text to send for the held change while the session is current;
    // none (the change dropped) when it is not.
    [[nodiscard]] std::optional<std::string> take_watch_message(const Server& server, std::uint64_t number);

    // The loop's edit source: an edit waits on the queue (taken and held here).
    [[nodiscard]] bool edit_ready();
    // The {"operation":...} text to send for the held edit while the session is current;
    // none (the edit dropped) when it is not.
    [[nodiscard]] std::optional<std::string> take_edit_message(const Server& server, std::uint64_t number);

    // A waitable over both receivers, for async_wait_ready: wakes when either has
    // something; never for a disabled object or channels that are closed.
    void on_ready(std::function<void()> wake);
    void cancel_wait();

    // How a completed text is read; the default is read_mirror_text. Tests put in a
    // reader that checks the locks, or changes the watch meanwhile.
    using TextReader = std::function<std::optional<MirrorRecord>(const MirrorText&)>;
    void set_text_reader_for_tests(TextReader reader) { reader_ = std::move(reader); }

private:
    bool enabled_ = false;
    std::shared_ptr<PresetMirror> mirror_;
    WatchReceiver watch_;
    EditReceiver edits_;
    PresetEventGate events_;
    std::optional<PresetWatch> held_watch_;
    std::optional<EditRequest> held_edit_;
    TextReader reader_;
};

}  // namespace mirevo
