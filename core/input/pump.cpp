/*
 * Turns channel messages into batches of events for the injector, in one loop on one thread. run()
 * empties the held-back queue, then waits for a message; handle() sorts it by kind, and decoded
 * events meet in handle_batch(), which echoes them to the monitor and injects them. Injecting a
 * text calls back through Pause into serve_during_pause(), so handle() can run again while an
 * outer handle() is still on the stack. typing_session_, held_back_ and its counts per session
 * decide what such a nested call may handle, and admission() keeps a second text from starting
 * inside the first.
 */
#include "core/input/pump.hpp"

#include "core/frame/utf8.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <ostream>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace mirevo {

namespace {

using Clock = std::chrono::steady_clock;

class ChannelSource final : public PumpSource {
public:
    ChannelSource(InputReceiver receiver, std::shared_ptr<const platform::Clock> clock)
        : receiver_(std::move(receiver)), clock_(std::move(clock)) {}

    std::expected<InputMessage, ReceiveError> next(std::optional<Clock::time_point> deadline) override {
        if (!deadline) return receiver_.receive();
        const auto now = clock_->steady_now();
        // Once the deadline has come, only a message that is already waiting is asked for, so
        // receive_for() is never given a zero or negative duration.
        if (now >= *deadline) return receiver_.try_receive();
        return receiver_.receive_for(*deadline - now);
    }

    void wait_until(Clock::time_point deadline) override {
        const auto now = clock_->steady_now();
        if (deadline > now) std::this_thread::sleep_for(deadline - now);
    }

private:
    InputReceiver receiver_;
    std::shared_ptr<const platform::Clock> clock_;
};

// Takes four bits at a time from the low end and puts each digit in front: 0x2D gives "D", then
// "2D". The loop runs at least once, so 0 still gives a digit, and 5 with two digits is padded to
// "05".
std::string hex_upper(unsigned value, int min_digits) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    while (static_cast<int>(out.size()) < min_digits) out.insert(out.begin(), '0');
    return out;
}

// Only positive values need a sign added, since to_string writes the minus itself: 3 gives "+3",
// -3 gives "-3" and 0 stays "0".
std::string signed_text(std::int32_t value) {
    return (value > 0 ? "+" : "") + std::to_string(value);
}


// The first `limit` characters, always valid UTF-8 (the JSON writer refuses anything else).
std::string first_characters(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    for (const char32_t c : utf8_characters(text)) {
        // Counts decoded characters, not bytes, so the cut cannot fall inside a multi-byte
        // character.
        if (count++ == limit) break;
        append_utf8(out, c);
    }
    return out;
}

// Both bounds are exclusive: 8000 and -8000 still count as at rest, 8001 does not.
bool outside_dead_zone(std::int16_t axis) { return axis < -8000 || axis > 8000; }

// SessionEnded carries its number itself and has no gate, so it is looked at first. Nothing is
// returned for a Sync, or for a counted message whose gate was not set.
std::optional<std::uint64_t> session_of(const InputMessage& message) {
    if (const auto* ended = std::get_if<InputMessage::SessionEnded>(&message.value)) return ended->session_number;
    if (const SessionInput* input = message.session_input()) return input->session_number();
    return std::nullopt;
}

}  // namespace

std::unique_ptr<PumpSource> channel_source(InputReceiver receiver, std::shared_ptr<const platform::Clock> clock) {
    return std::make_unique<ChannelSource>(std::move(receiver), std::move(clock));
}

std::string motion_line(std::uint64_t session, const MotionStats& stats) {
    return "[link-motion] session=" + std::to_string(session) + " applied_udp=" + std::to_string(stats.applied_udp) +
           " applied_tcp=" + std::to_string(stats.applied_tcp) + " stale_copies=" +
           std::to_string(stats.stale_copies) + "\n";
}

std::string fmt_mouse_button(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return "Left";
        case MouseButton::Right: return "Right";
        case MouseButton::Middle: break;
    }
    return "Middle";
}

std::string key_name(std::uint8_t usage) {
    // The three ranges map by offset: 0x04 gives "A" and 0x1D "Z", 0x1E gives "1" and 0x26 "9",
    // 0x3A gives "F1" and 0x45 "F12". Zero follows nine in the usage order, so it has its own case
    // below.
    if (usage >= 0x04 && usage <= 0x1D) return std::string(1, static_cast<char>('A' + (usage - 0x04)));
    if (usage >= 0x1E && usage <= 0x26) return std::string(1, static_cast<char>('1' + (usage - 0x1E)));
    if (usage >= 0x3A && usage <= 0x45) return "F" + std::to_string(usage - 0x39);
    switch (usage) {
        case 0x27: return "0";
        case 0x28: return "Enter";
        case 0x29: return "Esc";
        case 0x2A: return "Backspace";
        case 0x2B: return "Tab";
        case 0x2C: return "Space";
        case 0x4A: return "Home";
        case 0x4B: return "Page Up";
        case 0x4C: return "Delete";
        case 0x4D: return "End";
        case 0x4E: return "Page Down";
        case 0x4F: return "\u2192";
        case 0x50: return "\u2190";
        case 0x51: return "\u2193";
        case 0x52: return "\u2191";
        // The left and right modifier keys share one name, so the monitor does not tell them
        // apart.
        case 0xE0:
        case 0xE4: return "Ctrl";
        case 0xE1:
        case 0xE5: return "Shift";
        case 0xE2:
        case 0xE6: return "Alt";
        case 0xE3:
        case 0xE7: return "Win";
        default: return "key 0x" + hex_upper(usage, 2);
    }
}

std::string media_name(std::uint16_t usage) {
    switch (usage) {
        case 0x00B5: return "next track";
        case 0x00B6: return "previous track";
        case 0x00CD: return "play/pause";
        case 0x00E2: return "mute";
        case 0x00E9: return "volume up";
        case 0x00EA: return "volume down";
        default: return "media 0x" + hex_upper(usage, 1);
    }
}

std::string pad_names(const PadState& state) {
    static constexpr std::array<std::pair<std::uint16_t, const char*>, 15> buttons{{
        {pad_button::a, "A"},
        {pad_button::b, "B"},
        {pad_button::x, "X"},
        {pad_button::y, "Y"},
        {pad_button::left_shoulder, "LB"},
        {pad_button::right_shoulder, "RB"},
        {pad_button::back, "View"},
        {pad_button::start, "Menu"},
        {pad_button::guide, "System"},
        {pad_button::left_thumb, "L3"},
        {pad_button::right_thumb, "R3"},
        {pad_button::dpad_up, "\u2191"},
        {pad_button::dpad_down, "\u2193"},
        {pad_button::dpad_left, "\u2190"},
        {pad_button::dpad_right, "\u2192"},
    }};
    std::vector<std::string> names;
    // The table's order is the order of the names in the result, whatever order the buttons were
    // pressed in.
    for (const auto& [bit, name] : buttons)
        if (state.buttons & bit) names.emplace_back(name);
    // A trigger is named from 31 upward; 30 itself is not.
    if (state.left_trigger > 30) names.emplace_back("LT");
    if (state.right_trigger > 30) names.emplace_back("RT");
    // Either axis is enough, and a stick is named once even when both are out of the dead zone.
    if (outside_dead_zone(state.left_x) || outside_dead_zone(state.left_y)) names.emplace_back("left stick");
    if (outside_dead_zone(state.right_x) || outside_dead_zone(state.right_y)) names.emplace_back("right stick");
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += " + ";
        out += name;
    }
    return out;
}

// The injector's pause after a typed character: the pump serves the channel meanwhile.
class InputPump::Pause final : public TypingPause {
public:
    explicit Pause(InputPump& pump) : pump_(pump) {}
    void pause(std::chrono::milliseconds duration) override { pump_.serve_during_pause(duration); }

private:
    // A plain reference is enough, because handle_batch() keeps the Pause on its own stack while
    // the pump runs.
    InputPump& pump_;
};

InputPump::InputPump(std::unique_ptr<PumpSource> source, Injector injector, std::shared_ptr<PumpHost> host,
                     std::shared_ptr<const platform::Clock> clock, std::ostream& diagnostics)
    : source_(std::move(source)),
      injector_(std::move(injector)),
      host_(std::move(host)),
      clock_(std::move(clock)),
      diagnostics_(&diagnostics) {}

// Needed because run_input_pump() takes the pump by value. A pump must not be moved while run() is
// active, since a Pause refers to it by address.
InputPump::InputPump(InputPump&&) noexcept = default;

InputPump::~InputPump() {
    // Only when run() was left by a panic: give the held-back messages' counts back.
    for (auto& message : held_back_)
        if (SessionInput* input = message.session_input()) input->release();
}

void InputPump::run() {
    for (;;) {
        // Comes before the wait because held-back messages left the channel earlier than anything
        // still in it. It also means that the queue is empty when a closed source ends the loop.
        handle_held_back();
        auto message = source_->next(std::nullopt);
        if (!message) {
            // There was no deadline, so a timeout says nothing about the end of the channel; the
            // loop just waits again.
            if (message.error() == ReceiveError::TimedOut) continue;
            break;
        }
        handle(std::move(*message));
    }
    reports_.clear();
    motion_.clear();
}

void InputPump::handle(InputMessage message) {
    if (message.is_counted()) {
        // The channel has given the message's count back already.
        SessionInput* input = message.session_input();
        // Dropped before any decoding, so a message of an inactive session changes neither its
        // report state nor its motion counts. SessionEnded does not pass this check, so the
        // releases still happen.
        if (!input || !input->active()) return;
        handle_counted(message, *input);
        return;
    }
    if (const auto* ended = std::get_if<InputMessage::SessionEnded>(&message.value)) {
        handle_session_ended(ended->session_number);
    } else if (auto* sync = std::get_if<InputMessage::Sync>(&message.value)) {
        // Must come before the reply, because whoever waits for the answer goes on as soon as it
        // arrives.
        if (sync->release_sink) injector_.release_sink();
        (void)sync->reply.send();  // a quit sequence that stopped waiting is no concern here
    }
}

void InputPump::handle_counted(InputMessage& message, SessionInput& input) {
    const std::uint64_t session = input.session_number();
    // Passed on as a pointer rather than a value, so that a change during a long injection can
    // still be seen. The message, which handle() owns until the batch returns, keeps the gate
    // alive.
    const std::atomic<bool>* active = &input.active_flag();
    if (const auto* report = std::get_if<InputMessage::Report>(&message.value)) {
        handle_batch(decode_report(report_state(session), report->bytes), active);
    } else if (const auto* motion = std::get_if<InputMessage::Motion>(&message.value)) {
        handle_batch(motion_events(session, *motion), active);
    } else if (auto* text = std::get_if<InputMessage::Text>(&message.value)) {
        std::vector<InputEvent> events;
        events.push_back({InputEvent::Text{std::move(text->text)}});
        // Set before the batch, because admission() is asked during the pauses inside it. No other
        // text is handled in those pauses, so a plain reset afterwards is enough and no earlier
        // value needs restoring.
        typing_session_ = session;
        // Makes the first pause look through the queue again. If B's text and then a key of A were
        // held back while A was typing, the key can go as soon as B's text is under way.
        scan_held_back_ = true;
        handle_batch(std::move(events), active);
        typing_session_.reset();
    } else if (const auto* layout = std::get_if<InputMessage::Layout>(&message.value)) {
        // A locale that is not installed simply changes nothing.
        if (layout->switch_keyboard_layout) (void)layout->switch_keyboard_layout(layout->locale);
    }
}

// Creates the state on first use and leaves an existing one untouched; the number is both the map
// key and the constructor's argument. The reference stays valid when other sessions are added,
// since std::map does not move its elements.
ReportState& InputPump::report_state(std::uint64_t session) {
    return reports_.try_emplace(session, session).first->second;
}

std::vector<InputEvent> InputPump::motion_events(std::uint64_t session, const InputMessage::Motion& motion) {
    const auto now = clock_->steady_now();
    // A new entry starts its interval now, so the first motion line comes after a full interval
    // and not with the first sample.
    auto& stats = motion_.try_emplace(session, MotionStats{.last_log = now}).first->second;
    // These point into the message's own samples, which outlive this call.
    std::vector<const MotionSample*> kept;
    for (const auto& sample : motion.samples) {
        // Each datagram repeats up to seven earlier samples, and the TLS connection carries
        // them too: whichever copy comes first is applied.
        if (sample.sequence <= stats.last_applied) {
            ++stats.stale_copies;
            continue;
        }
        // Starts from 0, so a sample numbered 0 is not applied. With 5 applied last, a batch of 4,
        // 5, 6 and 7 adds two stale copies, keeps 6 and 7 and leaves 7 here.
        stats.last_applied = sample.sequence;
        ++(motion.transport == MotionTransport::Udp ? stats.applied_udp : stats.applied_tcp);
        kept.push_back(&sample);
    }
    // Checked after counting, so the line includes this batch. The counts are totals for the
    // session and are not reset when a line is written.
    if (now - stats.last_log >= motion_line_interval) {
        stats.last_log = now;
        *diagnostics_ << motion_line(session, stats) << std::flush;
    }
    std::vector<InputEvent> events;
    // Motion is decoded against the same state as raw reports, so the session's end releases mouse
    // buttons whichever way they were pressed.
    ReportState& state = report_state(session);
    for (const MotionSample* sample : kept) {
        auto more = decode_mouse_report(state, sample->report);
        events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return events;
}

void InputPump::handle_session_ended(std::uint64_t session) {
    if (const auto it = motion_.find(session); it != motion_.end()) {
        *diagnostics_ << motion_line(session, it->second) << std::flush;
        motion_.erase(it);
    }
    const auto it = reports_.find(session);
    // A session that sent only text or layout switches has no report state, hence nothing to
    // release.
    if (it == reports_.end()) return;
    ReportState state = std::move(it->second);
    reports_.erase(it);

    static constexpr std::array<std::uint8_t, 8> no_keys{};
    static constexpr std::array<std::uint8_t, 5> no_buttons{};
    // Reports with nothing pressed are decoded against the last state, which turns whatever is
    // still down into release events. Media keys and the pad are not covered by these two reports
    // and are added below.
    std::vector<InputEvent> events = decode_keyboard_report(state, no_keys);
    for (auto& event : decode_mouse_report(state, no_buttons)) events.push_back(std::move(event));
    if (state.last_consumer != 0) events.push_back({InputEvent::Consumer{false, state.last_consumer}});
    if (state.last_pad) events.push_back({InputEvent::PadGone{state.owner}});
    // No active flag is given, because these releases belong to a session that has already ended
    // and must not depend on its being active.
    handle_batch(std::move(events), nullptr);
}

void InputPump::handle_batch(std::vector<InputEvent> events, const std::atomic<bool>* active) {
    // An empty batch, such as motion made up of stale copies only, reaches neither the host nor
    // the injector.
    if (events.empty()) return;
    if (host_ && host_->app_registered()) {
        const bool pad_used = std::any_of(events.begin(), events.end(), [](const InputEvent& event) {
            const auto* pad = std::get_if<InputEvent::Pad>(&event.value);
            return pad && !pad->state.is_neutral();
        });
        // The exchange returns the earlier value, so the windows are told only on the change from
        // unseen to seen. A pad in its neutral state does not count as used.
        if (pad_used && !host_->exchange_pad_seen()) host_->emit_changed();
        // The echo comes before the injection, which for a text lasts as long as the typing does.
        if (host_->input_monitor_enabled()) {
            const auto lines = monitor_lines(events);
            if (!lines.empty()) {
                auto payload = nlohmann::json::array();
                // Each line becomes a pair, so the payload looks like
                // [["keyboard","A"],["mouse","move"]].
                for (const auto& line : lines) payload.push_back(nlohmann::json::array({line.kind, line.text}));
                (void)host_->emit_to_main("input", payload);
            }
        }
    }
    Pause pause(*this);
    // For a text this call re-enters the pump through the Pause: other sessions' messages are
    // handled and the queue and maps may change before it returns.
    injector_.inject_events(events, active, pause);
}

std::vector<MonitorLine> InputPump::monitor_lines(const std::vector<InputEvent>& events) {
    std::vector<MonitorLine> lines;
    for (const auto& event : events) {
        if (const auto* key = std::get_if<InputEvent::Key>(&event.value)) {
            // Only presses are shown for keys, mouse buttons and media keys; their releases give
            // no line.
            if (key->pressed) lines.push_back({"keyboard", key_name(key->usage)});
        } else if (const auto* button = std::get_if<InputEvent::MouseButton>(&event.value)) {
            if (button->pressed) lines.push_back({"mouse", fmt_mouse_button(button->button) + " click"});
        } else if (std::holds_alternative<InputEvent::MouseMove>(event.value)) {
            // One instant for the whole pump, shared by all sessions.
            const auto now = clock_->steady_now();
            // The interval runs from the last line given, not from the last move: moves at 0, 100
            // and 160 ms give lines at 0 and 160.
            if (!last_move_line_ || now - *last_move_line_ >= monitor_move_interval) {
                last_move_line_ = now;
                lines.push_back({"mouse", "move"});
            }
        } else if (const auto* wheel = std::get_if<InputEvent::Wheel>(&event.value)) {
            // One line per wheel event: the horizontal amount is shown only when the vertical one
            // is 0.
            lines.push_back(wheel->vertical != 0 ? MonitorLine{"mouse", "scroll " + signed_text(wheel->vertical)}
                                                 : MonitorLine{"mouse", "scroll sideways " +
                                                                            signed_text(wheel->horizontal)});
        } else if (const auto* media = std::get_if<InputEvent::Consumer>(&event.value)) {
            if (media->pressed) lines.push_back({"media", media_name(media->usage)});
        } else if (const auto* text = std::get_if<InputEvent::Text>(&event.value)) {
            lines.push_back({"text", first_characters(text->text, 40)});
        } else if (const auto* pad = std::get_if<InputEvent::Pad>(&event.value)) {
            // A state with nothing to name, such as a pad let go, gives no line.
            if (auto names = pad_names(pad->state); !names.empty()) lines.push_back({"gamepad", std::move(names)});
        } else if (std::holds_alternative<InputEvent::PadGone>(event.value)) {
            lines.push_back({"gamepad", "disconnected"});
        }
    }
    return lines;
}

// --- While a text is typed.

InputPump::Admission InputPump::admission(const InputMessage& message) const {
    // A text or a Sync waits whichever session is typing; this is what limits the nesting to one
    // text.
    if (message.tag() == InputMessageTag::Text || message.tag() == InputMessageTag::Sync) return Admission::held_back;
    const auto session = session_of(message);
    // Only a counted message without a gate gets here, and handle() drops it.
    if (!session) return Admission::now;
    // With A typing and a text of B waiting, a key of A or B is held back, while a key of C is
    // handled now. Without the second test, B's key would overtake B's text.
    if (session == typing_session_ || held_back_per_session_.contains(*session)) return Admission::held_back;
    return Admission::now;
}

void InputPump::hold_back(InputMessage message) {
    // Still waiting, so still counted against the session's limit.
    if (SessionInput* input = message.session_input()) input->reserve();
    // Both reads of the message must come before it is moved into the queue.
    if (const auto session = session_of(message)) ++held_back_per_session_[*session];
    held_back_.push_back(std::move(message));
}

// Undoes hold_back() for one message; the index must be within the queue. The count at the gate is
// given back before handling, just as the channel does for messages that come straight from it.
InputMessage InputPump::take_held_back(std::size_t index) {
    InputMessage message = std::move(held_back_[index]);
    held_back_.erase(held_back_.begin() + static_cast<std::ptrdiff_t>(index));
    if (const auto session = session_of(message)) {
        const auto it = held_back_per_session_.find(*session);
        // The entry has to go at zero, because admission() asks only whether the session is
        // present. An entry left at 0 would keep holding the session back.
        if (it != held_back_per_session_.end() && --it->second == 0) held_back_per_session_.erase(it);
    }
    if (SessionInput* input = message.session_input()) input->release();
    return message;
}

// Takes the front message afresh each time, because a text among them serves the channel while it
// is typed, and that can both remove messages from the queue and append new ones.
void InputPump::handle_held_back() {
    while (!held_back_.empty()) handle(take_held_back(0));
}

void InputPump::handle_released_held_back() {
    // A new text has begun: messages held back only because their session was typing before
    // may go now, unless something earlier of their session still waits.
    std::set<std::uint64_t> waiting;
    std::size_t index = 0;
    // Taking a message out moves the next one into its place, so the index advances only past
    // blocked messages. With B typing and A's key, C's text, C's key, A's text and A's second key
    // waiting, only A's first key goes.
    while (index < held_back_.size()) {
        const InputMessage& message = held_back_[index];
        const auto session = session_of(message);
        const bool blocked = message.tag() == InputMessageTag::Text || message.tag() == InputMessageTag::Sync ||
                             (session && (session == typing_session_ || waiting.contains(*session)));
        if (blocked) {
            // A Sync has no session, so it stays in the queue without blocking the messages behind
            // it.
            if (session) waiting.insert(*session);
            ++index;
            continue;
        }
        // Not text, so handling it never pauses and never holds anything back.
        handle(take_held_back(index));
    }
}

void InputPump::serve_during_pause(std::chrono::milliseconds duration) {
    // Fixed once, so handling messages uses up the pause instead of lengthening it: 12 ms of work
    // in a 30 ms pause leaves 18 ms of waiting.
    const auto deadline = clock_->steady_now() + duration;
    // The flag is cleared as it is read, so the scan runs once per text, in its first pause.
    // Messages that arrive later are judged by admission() instead.
    if (std::exchange(scan_held_back_, false)) handle_released_held_back();
    while (clock_->steady_now() < deadline) {
        auto message = source_->next(deadline);
        if (!message) {
            // A closed source would not wait any more, so the rest of the pause is waited out here
            // and the typing keeps its pace. After a timeout the pause is already over.
            if (message.error() == ReceiveError::Closed) source_->wait_until(deadline);
            return;
        }
        // Handling a message here nests inside the injection of the text; since admission() lets
        // no text through, it goes no deeper.
        if (admission(*message) == Admission::now)
            handle(std::move(*message));
        else
            hold_back(std::move(*message));
    }
}

// Owns the pump by value, so the source, the injector and the session state are destroyed on the
// thread that ran them.
void run_input_pump(InputPump pump) { pump.run(); }

}  // namespace mirevo
