#pragma once
// The input pump: the one consumer of the input channel, on the thread "mv-input". It keeps
// each session's report state, drops motion samples that arrived twice (UDP and TLS), echoes
// input to the settings window's input test, notes the first use of a gamepad and hands
// every message's events to the injector as one batch.
//
// Order. Messages are handled in channel order, with one exception so that one phone's long
// text cannot hold every other phone back until their queues overflow: while a text is being
// typed (30 ms a character), the pump keeps serving the channel between characters. A
// message of another session that is not text is handled at once; text of another session,
// anything of the typing session, and everything of a session that already has a message
// waiting is held back, in arrival order, until the text is done. Each session's own order
// is therefore kept, one text is typed at a time, and a Sync held back behind the text is
// answered only after everything that came before it. A held-back counted message stays
// counted against its session's gate, so the per-session limits still bound the backlog.
//
// Threads: the pump runs on one thread. It shares only the SessionInput atomics and what its
// PumpHost gives access to.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/input/injector.hpp"
#include "core/input/input_channel.hpp"
#include "core/input/input_message.hpp"
#include "core/input/input_shell.hpp"
#include "core/input/report_decoding.hpp"
#include "platform/clock.hpp"

namespace mirevo {

// The input monitor gives at most one "move" line per this interval.
inline constexpr std::chrono::milliseconds monitor_move_interval{150};
// A session's motion line is written at most this often while motion arrives.
inline constexpr std::chrono::seconds motion_line_interval{5};

// Where the pump's messages come from and how it waits: the input channel and the system
// clock in the program, a scripted source on a fake clock in tests.
class PumpSource {
public:
    virtual ~PumpSource() = default;
    // The next message, waiting until one arrives or, when given, until `deadline` has come
    // (TimedOut). Closed once every sender is gone and nothing is left.
    [[nodiscard]] virtual std::expected<InputMessage, ReceiveError> next(
        std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
    // Waits until `deadline` without taking anything (the channel is closed and a typing
    // pause still has to run out).
    virtual void wait_until(std::chrono::steady_clock::time_point deadline) = 0;
};

// The input channel's receiving end, waiting in real time as measured by `clock`.
[[nodiscard]] std::unique_ptr<PumpSource> channel_source(InputReceiver receiver,
                                                         std::shared_ptr<const platform::Clock> clock);

// The motion bookkeeping of one session.
struct MotionStats {
    std::uint64_t last_applied = 0;  // sequence of the newest sample applied
    std::uint64_t applied_udp = 0;
    std::uint64_t applied_tcp = 0;
    std::uint64_t stale_copies = 0;  // samples not newer than last_applied, dropped
    std::chrono::steady_clock::time_point last_log;  // the last motion line, or creation
};

// "[link-motion] session=N applied_udp=N applied_tcp=N stale_copies=N\n"
[[nodiscard]] std::string motion_line(std::uint64_t session, const MotionStats& stats);

// One line of the input monitor: kind "keyboard", "text", "mouse", "media" or "gamepad".
struct MonitorLine {
    std::string kind;
    std::string text;
    bool operator==(const MonitorLine&) const = default;
};

[[nodiscard]] std::string fmt_mouse_button(MouseButton button);
// "A", "Enter", "F5", "Ctrl", … or "key 0x2D".
[[nodiscard]] std::string key_name(std::uint8_t usage);
// "volume up", … or "media 0x183".
[[nodiscard]] std::string media_name(std::uint16_t usage);
// The monitor names of a pad state ("A + LT + left stick"); empty when nothing is named.
[[nodiscard]] std::string pad_names(const PadState& state);

class InputPump {
public:
    // `diagnostics` takes the motion lines (the process's standard error in the program).
    InputPump(std::unique_ptr<PumpSource> source, Injector injector, std::shared_ptr<PumpHost> host,
              std::shared_ptr<const platform::Clock> clock, std::ostream& diagnostics);
    InputPump(InputPump&&) noexcept;
    InputPump& operator=(InputPump&&) = delete;
    ~InputPump();

    // Handles messages until the source is closed and nothing is held back; then the state
    // of every session is dropped (the injector's pads go with the pump).
    void run();

private:
    class Pause;
    enum class Admission { now, held_back };

    void handle(InputMessage message);
    void handle_counted(InputMessage& message, SessionInput& input);
    void handle_session_ended(std::uint64_t session);
    void handle_batch(std::vector<InputEvent> events, const std::atomic<bool>* active);
    std::vector<InputEvent> motion_events(std::uint64_t session, const InputMessage::Motion& motion);
    std::vector<MonitorLine> monitor_lines(const std::vector<InputEvent>& events);
    ReportState& report_state(std::uint64_t session);

    // While a text is being typed.
    void serve_during_pause(std::chrono::milliseconds duration);
    Admission admission(const InputMessage& message) const;
    void hold_back(InputMessage message);
    InputMessage take_held_back(std::size_t index);
    void handle_held_back();
    void handle_released_held_back();

    std::unique_ptr<PumpSource> source_;
    Injector injector_;
    std::shared_ptr<PumpHost> host_;
    std::shared_ptr<const platform::Clock> clock_;
    std::ostream* diagnostics_;
    std::optional<std::chrono::steady_clock::time_point> last_move_line_;
    std::map<std::uint64_t, ReportState> reports_;
    std::map<std::uint64_t, MotionStats> motion_;

    // The session whose text is being typed, if any.
    std::optional<std::uint64_t> typing_session_;
    bool scan_held_back_ = false;  // a text has begun: look again at what is held back
    // Messages held back while a text is typed, in arrival order, and how many of them each
    // session has (SessionEnded counts for its session; Sync for none).
    std::deque<InputMessage> held_back_;
    std::map<std::uint64_t, std::size_t> held_back_per_session_;
};

// The body of the thread "mv-input": runs the pump until the channel is closed.
void run_input_pump(InputPump pump);

}  // namespace mirevo
