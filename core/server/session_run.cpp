#include "core/server/session_run.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/frame_io.hpp"
#include "core/frame/stream_deadline.hpp"
#include "core/frame/message.hpp"
#include "core/input/input_channel.hpp"
#include "core/server/registry.hpp"
#include "core/server/session_bluetooth.hpp"
#include "core/server/session_loop_core.hpp"
#include "core/server/session_messages.hpp"
#include "core/server/session_presets.hpp"
#include "core/server/session_table.hpp"

namespace mirevo {
namespace {

using SteadyClock = std::chrono::steady_clock;
// End reasons are fixed texts; a null one means "go on".
using EndReason = std::optional<std::string_view>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint64_t read_be64(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Room that each read is given: a whole TLS record's plaintext.
constexpr std::size_t read_room = 16 * 1024;
// The largest frame and a read's room: a buffer this large that has no room left always
// holds a complete frame.
constexpr std::size_t read_buffer_max = kFrameHeaderSize + kMaxFramePayload + read_room;
// Passes in a row that found a source ready before the loop yields to the strand once.
constexpr std::size_t passes_before_yield = 16;

// One phone's session task; lives in run_session's frame and runs on the connection's
// strand alone, so nothing in it is locked. The state it shares with the rest of the
// program is reached only through the server's locks.
class SessionTask final : public FrameHandler {
public:
    SessionTask(std::shared_ptr<Server> server, TlsStream& stream, IpAddress peer, Phone phone, bool paired_now,
                HelloDetails hello, bool auto_idle, std::optional<PairingAttempt>& attempt)
        : server_(std::move(server)),
          timing_(server_->config.timing),
          stream_(stream),
          peer_(peer),
          phone_(std::move(phone)),
          paired_now_(paired_now),
          hello_(std::move(hello)),
          auto_idle_(auto_idle),
          attempt_(attempt) {
        std::array<std::uint8_t, sizeof(std::uint32_t)> seed{};
        random_bytes(seed);
        random_.seed(static_cast<std::uint32_t>(seed[0]) << 24 | static_cast<std::uint32_t>(seed[1]) << 16 |
                     static_cast<std::uint32_t>(seed[2]) << 8 | seed[3]);
    }

    asio::awaitable<void> run() {
        // Preparation. A session that qualifies for the preset mirror gets one here; its
        // entry holds the mirror, the task the receiving ends (presets_).
        auto [control_sender, control_receiver] = make_control_slot();
        presets_ = SessionPresets::for_session(*server_, hello_);
        control_ = std::move(control_receiver);
        core_ = std::make_shared<LoopCore>(co_await asio::this_coro::executor);
        core_->buffer.grow(read_room, 0);
        motion_ = offer_motion(*server_, hello_, peer_);

        if (auto refusal = attach(std::move(control_sender))) {
            (void)co_await send(SessionKind::Error, error_payload(*refusal));
            drop_connection(stream_);
            end_attempt();
            co_return;
        }

        if (server_->config.hooks.has_input_hooks()) hooks_ = &server_->config.hooks;
        caps_sent_ = feature_list(hooks_, has_mirror(), motion_.has_value());
        // The host status and the motion offer go out together, in one record.
        const std::string status = host_status_payload(*server_, caps_sent_);
        std::vector<OutgoingFrame> first{{kind_byte(SessionKind::HostStatus), bytes_of(status)}};
        if (motion_) first.push_back({kind_byte(SessionKind::MotionSetup), bytes_of(motion_->payload)});
        const bool set_up = co_await send(first);
        if (!set_up) {
            // Never announced: no SessionEnded, no last_seen.
            close_session_by_number(*server_, number_, "write_failed");
            drop_connection(stream_);
            end_attempt();
            co_return;
        }

        announce();
        end_attempt();

        const auto now = SteadyClock::now();
        next_layout_tick_ = now;
        next_status_tick_ = now;
        idle_deadline_ = now + timing_.idle;
        const std::string_view reason = co_await serve();

        close_session_by_number(*server_, number_, reason);
        co_await stop_reading();
        co_await close_tls(stream_, timing_.close);
        drop_connection(stream_);
    }

private:
    // The loop's sources. Watch and edit belong to the preset mirror and are enabled only
    // with it.
    enum class Source : std::uint8_t { Close, Idle, Layout, Status, Watch, Edit, Frame };

    [[nodiscard]] bool has_mirror() const noexcept { return presets_.enabled(); }

    // A refusal reason, or none once the entry is in. The older session's last_seen stamp
    // is written after the state lock is released.
    std::optional<std::string_view> attach(ControlSender control) {
        auto refusal = attach_locked(std::move(control));
        if (!refusal) save_registry_soon(*server_);
        return refusal;
    }

    std::optional<std::string_view> attach_locked(ControlSender control) {
        auto state = server_->state.lock();
        if (state->closed) return "closed";
        const Phone* stored = find_phone(state->store.phones, phone_.id);
        // The record must still be the one the phone proved itself with: forgotten or
        // paired again meanwhile, the phone's token no longer counts.
        if (stored == nullptr || !constant_time_eq(stored->token, phone_.token)) return "revoked";
        if (state->updating) return "busy";

        number_ = ++state->sas_requests;
        close_phone_session(*server_, *state, phone_.id, CloseCode::TakenOver, "taken_over");
        input_ = new_session_input(number_);
        Session entry;
        entry.phone_id = phone_.id;
        entry.control = std::move(control);
        entry.input = input_;
        entry.number = number_;
        if (motion_) entry.motion = motion_->channel;
        entry.mirror = presets_.take_mirror();
        entry.announced = false;
        state->sessions.insert_or_assign(phone_.id, std::move(entry));
        return std::nullopt;
    }

    // SessionStarted, only when the entry is still this session's: a session closed or
    // replaced during its set-up finds its close request waiting in the loop instead.
    void announce() {
        if (announce_locked()) save_registry_soon(*server_);
    }

    // Whether last_seen was stamped.
    bool announce_locked() {
        auto state = server_->state.lock();
        const auto found = state->sessions.find(phone_.id);
        if (found == state->sessions.end() || found->second.number != number_) return false;
        found->second.announced = true;
        // A new session of the phone the desktop watches is watched at once.
        if (found->second.mirror) (void)update_preset_watch(*found->second.mirror, phone_.id, state->preset_watch);
        if (attempt_) attempt_->mark_paired();
        const bool stamped = !paired_now_ && set_phone_last_seen(state->store, phone_.id, server_->clock->unix_now());
        broadcast(*server_, ServerEvent{ServerEvent::SessionStarted{phone_.id, phone_.name, hello_.os, hello_.app,
                                                                    hello_.aid, hello_.preset_mirror, hello_.motion,
                                                                    paired_now_, auto_idle_}});
        return stamped;
    }

    // After the announce, so PairingResult follows SessionStarted. Takes the state lock.
    void end_attempt() {
        if (!attempt_) return;
        end_pairing_attempt(*attempt_);
        attempt_.reset();
    }

    asio::awaitable<bool> send(SessionKind kind, std::string_view payload) {
        auto sent = co_await send_frame(stream_, kind_byte(kind), bytes_of(payload), timing_.write);
        co_return sent.has_value();
    }
    asio::awaitable<bool> send(SessionKind kind, std::span<const std::uint8_t> payload) {
        auto sent = co_await send_frame(stream_, kind_byte(kind), payload, timing_.write);
        co_return sent.has_value();
    }
    // Frames that go out together, in one write.
    asio::awaitable<bool> send(std::span<const OutgoingFrame> frames) {
        if (frames.empty()) co_return true;
        auto sent = co_await send_frames(stream_, frames, timing_.write);
        co_return sent.has_value();
    }

    // The loop: each pass looks at the enabled sources in an order that starts at one
    // chosen at random and wraps around, handles the first that is ready, and waits for
    // one of them only when none is.
    asio::awaitable<std::string_view> serve() {
        std::vector<Source> sources{Source::Close, Source::Idle};
        if (hooks_ != nullptr) sources.push_back(Source::Layout);
        sources.push_back(Source::Status);
        if (has_mirror()) {
            sources.push_back(Source::Watch);
            sources.push_back(Source::Edit);
        }
        sources.push_back(Source::Frame);
        std::uniform_int_distribution<std::size_t> pick(0, sources.size() - 1);

        for (;;) {
            // The read stays outstanding whichever source this pass handles.
            start_read();
            // Preset events held back by their pacing go out once their interval passed.
            presets_.flush_events(*server_, number_);
            const auto now = SteadyClock::now();
            const std::size_t start = pick(random_);
            bool handled = false;
            for (std::size_t i = 0; i < sources.size() && !handled; ++i) {
                const Source source = sources[(start + i) % sources.size()];
                if (!ready(source, now)) continue;
                handled = true;
                if (const EndReason end = co_await handle(source)) co_return *end;
            }
            if (!handled) {
                co_await wait_for_sources();
                passes_without_wait_ = 0;
            } else if (++passes_without_wait_ >= passes_before_yield) {
                // Sources that stay ready (ticks far behind, say) never make the loop wait;
                // now and then it lets the strand run the read's completion all the same.
                passes_without_wait_ = 0;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }
    }

    bool ready(Source source, SteadyClock::time_point now) {
        switch (source) {
            case Source::Close:
                if (!close_code_) close_code_ = control_.poll();
                return close_code_.has_value();
            // A frame that has arrived is handled before the deadline is judged.
            case Source::Idle: return now >= idle_deadline_ && !core_->has_frame();
            case Source::Layout: return now >= next_layout_tick_;
            case Source::Status: return now >= next_status_tick_;
            case Source::Watch: return presets_.watch_ready();
            case Source::Edit: return presets_.edit_ready();
            case Source::Frame: return core_->has_frame() || core_->failed || end_found_.has_value();
        }
        return false;
    }

    asio::awaitable<EndReason> handle(Source source) {
        switch (source) {
            case Source::Close: {
                const ClosingFrame closing = closing_frame(*close_code_);
                // The session ends with the code's reason whether or not this arrives.
                (void)co_await send(closing.kind, closing.payload);
                co_return closing.reason;
            }
            case Source::Idle: co_return "timeout";
            case Source::Layout:
                // Ticks keep their beat: one missed comes back to back with the next.
                next_layout_tick_ += timing_.tick;
                co_return co_await layout_tick();
            case Source::Status:
                next_status_tick_ += timing_.tick;
                co_return co_await status_tick();
            case Source::Watch: {
                // Sent only while this is the phone's current session.
                const std::optional<std::string> message = presets_.take_watch_message(*server_, number_);
                if (message && !co_await send(SessionKind::PresetMirror, *message)) co_return "write_failed";
                co_return std::nullopt;
            }
            case Source::Edit: {
                const std::optional<std::string> message = presets_.take_edit_message(*server_, number_);
                if (message && !co_await send(SessionKind::PresetMirror, *message)) co_return "write_failed";
                co_return std::nullopt;
            }
            case Source::Frame: {
                // An end that a frame handled at once gave.
                if (end_found_) co_return end_found_;
                // Every frame that has arrived, in order; frames that came before a failed
                // read are still handled.
                while (const auto frame = core_->take_frame()) {
                    if (frame->kind == kind_byte(SessionKind::Ping)) {
                        note_frame(SessionKind::Ping);
                        if (!co_await send(SessionKind::Pong, frame->payload)) co_return "write_failed";
                    } else if (const EndReason end = handle_frame_now(frame->kind, frame->payload)) {
                        co_return end;
                    }
                }
                if (core_->failed) co_return "read_failed";
                co_return std::nullopt;
            }
        }
        co_return std::nullopt;
    }

    // Starts the next read unless one is in flight or the stream has failed. The buffer
    // is compacted (or grown for a long frame) only here, while no read writes into it and
    // no frame taken from it is being handled. A buffer full of complete frames is read
    // again once they are handled.
    void start_read() {
        LoopCore& core = *core_;
        if (core.reading || core.failed) return;
        if (core.begin == core.end) {
            core.begin = core.end = 0;
        } else if (core.buffer.size() - core.end < read_room) {
            std::memmove(core.buffer.data(), core.buffer.data() + core.begin, core.end - core.begin);
            core.end -= core.begin;
            core.begin = 0;
        }
        if (core.buffer.size() - core.end < read_room) {
            if (core.end + read_room > read_buffer_max) return;
            core.buffer.grow(core.end + read_room, core.end);
        }
        core.reading = true;
        stream_.async_read_some(asio::buffer(core.buffer.data() + core.end, core.buffer.size() - core.end),
                                [core = core_](std::error_code error, std::size_t received) {
                                    core->reading = false;
                                    core->end += received;
                                    // End of stream, a broken stream, or the session's own cancel.
                                    if (error || received == 0) core->failed = true;
                                    if (core->waiting != nullptr && core->waiting->handle_frames_at_once()) return;
                                    core->notify();
                                });
    }

    // Arms the session's timer for `at` unless it is armed for that or earlier already.
    void arm_timer(SteadyClock::time_point at) {
        LoopCore& core = *core_;
        if (core.timer_pending && core.armed_at <= at) return;
        core.armed_at = at;
        core.timer_pending = true;
        const std::uint64_t generation = ++core.timer_generation;
        core.timer.expires_at(at);  // a wait for a later time ends aborted, and is ignored
        core.timer.async_wait([core = core_, generation](std::error_code) {
            if (core->timer_generation != generation) return;
            core->timer_pending = false;
            core->notify();
        });
    }

    // For the channels of other threads: a wake posted to the strand.
    [[nodiscard]] std::function<void()> remote_wake() const {
        return [weak = std::weak_ptr<LoopCore>(core_)] {
            if (auto core = weak.lock()) asio::post(core->timer.get_executor(), [core] { core->notify(); });
        };
    }

    // Waits until a source may be ready: the read returned, the timer fired for a deadline,
    // a tick or a held event, or a close request, a watch change or an edit arrived.
    asio::awaitable<void> wait_for_sources() {
        auto due = std::min(idle_deadline_, next_status_tick_);
        if (hooks_ != nullptr) due = std::min(due, next_layout_tick_);
        if (auto held = presets_.events_wake(*server_, SteadyClock::now())) due = std::min(due, *held);
        arm_timer(due);
        control_.on_ready(remote_wake());
        presets_.on_ready(remote_wake());
        core_->waiting = this;
        auto [error, woken] = co_await core_->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        core_->waiting = nullptr;
        (void)error;
        (void)woken;
        control_.cancel_wait();
        presets_.cancel_wait();
        if (server_->config.session_woke_for_tests) server_->config.session_woke_for_tests();
    }

    // At the end: the read in flight is cancelled and its handler awaited, so that the
    // orderly close has the stream to itself. A read caught between two steps of the TLS
    // layer is not cancelled by one try; the next try, a moment later, catches it.
    asio::awaitable<void> stop_reading() {
        LoopCore& core = *core_;
        core.failed = true;
        while (core.reading) {
            std::error_code ignored;
            stream_.lowest_layer().cancel(ignored);
            arm_timer(SteadyClock::now() + std::chrono::milliseconds(20));
            auto [error, woken] = co_await core.wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            (void)error;
            (void)woken;
        }
        ++core.timer_generation;
        core.timer_pending = false;
        core.timer.cancel();
    }

    EndReason forward(InputMessage message) {
        if (forward_input(server_->input, input_, std::move(message)) == ForwardOutcome::Refused) {
            return "input_busy";
        }
        return std::nullopt;
    }

    // In the read's completion, while the loop waits (see FrameHandler).
    bool handle_frames_at_once() override {
        LoopCore& core = *core_;
        // A ping's answer is a write, and a preset frame's handling belongs with the preset
        // sources of the loop: both wait for it, and so does everything after them.
        const auto loop_kind = [](std::uint8_t kind) {
            return kind == kind_byte(SessionKind::Ping) || kind == kind_byte(SessionKind::PresetMirror);
        };
        for (auto kind = core.next_kind(); kind && !loop_kind(*kind); kind = core.next_kind()) {
            const auto frame = core.take_frame();
            if (EndReason end = handle_frame_now(frame->kind, frame->payload)) {
                end_found_ = end;
                return false;
            }
        }
        if (core.failed || core.has_frame()) return false;
        start_read();
        if (!core.reading) return false;
        // The record was taken in without the loop: it counts as one wake all the same.
        if (server_->config.session_woke_for_tests) server_->config.session_woke_for_tests();
        return true;
    }

    // Frames that count keep the session alive.
    void note_frame(SessionKind kind) {
        if (kind != SessionKind::Reserved && kind != SessionKind::PresetMirror) {
            idle_deadline_ = SteadyClock::now() + timing_.idle;
        }
    }

    // Every kind but a ping (answered by the loop), without waiting.
    EndReason handle_frame_now(std::uint8_t kind_value, std::span<const std::uint8_t> payload) {
        const auto kind = static_cast<SessionKind>(kind_value);
        note_frame(kind);
        switch (kind) {
            case SessionKind::Report: {
                if (payload.size() > report_max_bytes) break;
                InputMessage message{InputMessage::Report{std::vector<std::uint8_t>(payload.begin(), payload.end()), {}}};
                return forward(std::move(message));
            }
            case SessionKind::Text: {
                if (hooks_ == nullptr || payload.size() > text_max_bytes) break;
                std::string text = strip_control_chars(replace_invalid_utf8(payload));
                if (text.empty()) break;
                InputMessage message{InputMessage::Text{std::move(text), {}}};
                return forward(std::move(message));
            }
            case SessionKind::Motion: {
                if (!motion_ || payload.size() != motion_frame_bytes) break;
                MotionSample sample;
                sample.sequence = read_be64(payload.first(8));
                std::copy(payload.begin() + 8, payload.end(), sample.report.begin());
                InputMessage message{InputMessage::Motion{std::vector<MotionSample>(1, sample), MotionTransport::Tls, {}}};
                return forward(std::move(message));
            }
            case SessionKind::Close: return "phone_closed";
            case SessionKind::Layout: {
                if (hooks_ == nullptr) break;
                auto message = parse_message(payload);
                if (!message || !message->is_object()) break;
                const auto layout = message->find("layout");
                if (layout == message->end() || !layout->is_string()) break;
                InputMessage switch_to{InputMessage::Layout{hooks_->switch_keyboard_layout, layout->get<std::string>(), {}}};
                if (auto end = forward(std::move(switch_to))) return end;
                // The phone may have switched on its side too: tell it the layout again.
                layout_sent_.reset();
                break;
            }
            case SessionKind::Bluetooth: apply_bluetooth_status(*server_, number_, phone_.id, payload); break;
            case SessionKind::Wake: {
                auto state = server_->state.lock();
                if (find_session_entry(state->sessions, number_) != nullptr) {
                    broadcast(*server_, ServerEvent{ServerEvent::WakeBluetooth{phone_.id, number_}});
                }
                break;
            }
            case SessionKind::PresetMirror:
                // Ignored without a mirror, and whenever the frame does not fit the watch.
                presets_.handle_frame(*server_, phone_.id, number_, payload);
                break;
            default: break;
        }
        return std::nullopt;
    }

    asio::awaitable<EndReason> layout_tick() {
        std::optional<std::string> current = hooks_->current_keyboard_layout();
        if (!current || current == layout_sent_) co_return std::nullopt;
        const nlohmann::json message = {{"layout", *current}, {"layouts", hooks_->list_keyboard_layouts()}};
        if (!co_await send(SessionKind::Layouts, compact_json(message))) co_return "write_failed";
        layout_sent_ = std::move(current);
        co_return std::nullopt;
    }

    // What changed since the last tick goes out in one write: capabilities, the Bluetooth
    // view, then the blocked program, in that order as before.
    asio::awaitable<EndReason> status_tick() {
        std::vector<std::string> caps = feature_list(hooks_, has_mirror(), motion_.has_value());
        const bool caps_changed = caps != caps_sent_;
        std::optional<nlohmann::json> view;
        {
            auto views = server_->bt_view.lock();
            if (const auto found = views->find(phone_.id); found != views->end()) view = found->second;
        }
        const bool view_changed = view && view != bt_view_sent_;
        const std::optional<std::string> blocked = *server_->blocked_app.lock();
        const bool blocked_changed = blocked != blocked_app_sent_;
        if (!caps_changed && !view_changed && !blocked_changed) co_return std::nullopt;

        // Payloads are built outside the co_await: g++ 12 miscompiles an initializer list
        // inside one.
        std::vector<std::pair<SessionKind, std::string>> changes;
        if (caps_changed) changes.emplace_back(SessionKind::Capabilities, compact_json(nlohmann::json{{"caps", caps}}));
        if (view_changed) changes.emplace_back(SessionKind::BluetoothView, compact_json(*view));
        if (blocked_changed) {
            changes.emplace_back(blocked ? SessionKind::InputBlocked : SessionKind::InputUnblocked,
                                 blocked ? compact_json(nlohmann::json{{"app", *blocked}}) : std::string("{}"));
        }
        std::vector<OutgoingFrame> frames;
        for (const auto& [kind, payload] : changes) frames.push_back({kind_byte(kind), bytes_of(payload)});
        if (!co_await send(frames)) co_return "write_failed";
        if (caps_changed) caps_sent_ = std::move(caps);
        if (view_changed) bt_view_sent_ = std::move(view);
        if (blocked_changed) blocked_app_sent_ = blocked;
        co_return std::nullopt;
    }

    const std::shared_ptr<Server> server_;
    const LinkTiming timing_;
    TlsStream& stream_;
    const IpAddress peer_;
    const Phone phone_;
    const bool paired_now_;
    const HelloDetails hello_;
    const bool auto_idle_;
    std::optional<PairingAttempt>& attempt_;

    std::uint64_t number_ = 0;
    std::shared_ptr<SessionInput> input_;
    std::optional<MotionOffer> motion_;
    const PlatformHooks* hooks_ = nullptr;  // the server's, when all four input hooks are set
    ControlReceiver control_;
    std::optional<CloseCode> close_code_;
    // The read, the timer and the wake of the loop.
    std::shared_ptr<LoopCore> core_;
    SessionPresets presets_;  // disabled unless the session mirrors presets

    std::vector<std::string> caps_sent_;
    std::optional<std::string> layout_sent_;
    std::optional<nlohmann::json> bt_view_sent_;
    std::optional<std::string> blocked_app_sent_;

    SteadyClock::time_point idle_deadline_{};
    SteadyClock::time_point next_layout_tick_{};
    SteadyClock::time_point next_status_tick_{};
    std::minstd_rand random_;
    std::size_t passes_without_wait_ = 0;
    // The end that a frame handled in the read's completion gave, for the loop to return.
    EndReason end_found_;
};

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<Server> server, TlsStream& stream, IpAddress peer, Phone phone,
                                  bool paired_now, HelloDetails hello, bool auto_idle,
                                  std::optional<PairingAttempt>& attempt) {
    SessionTask task(std::move(server), stream, peer, std::move(phone), paired_now, std::move(hello), auto_idle,
                     attempt);
    co_await task.run();
}

asio::awaitable<std::expected<void, std::error_code>> send_frame(TlsStream& stream, std::uint8_t kind,
                                                                std::span<const std::uint8_t> payload,
                                                                std::chrono::milliseconds limit) {
    const OutgoingFrame frame{kind, payload};
    co_return co_await send_frames(stream, std::span<const OutgoingFrame>(&frame, 1), limit);
}

asio::awaitable<std::expected<void, std::error_code>> send_frames(TlsStream& stream,
                                                                 std::span<const OutgoingFrame> frames,
                                                                 std::chrono::milliseconds limit) {
    StreamDeadline<> deadline(co_await asio::this_coro::executor, SteadyClock::now() + limit);
    auto written = co_await write_frames_with_timeout(stream, deadline, frames);
    if (!written && written.error() == asio::error::operation_aborted) {
        co_return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    co_return written;
}

ForwardOutcome forward_input(const InputSender& input, const std::shared_ptr<SessionInput>& gate,
                             InputMessage message) {
    if (!gate || !gate->active()) return ForwardOutcome::Accepted;
    message.set_session_input(gate);
    // Never waits: the channel is unbounded, and the session's gate does the limiting.
    if (!input.try_send(std::move(message), session_input_limit)) return ForwardOutcome::Refused;
    return ForwardOutcome::Accepted;
}

}  // namespace mirevo
