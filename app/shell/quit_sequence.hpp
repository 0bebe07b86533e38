#pragma once
// The quit sequence: tell every connected phone that the desktop is going away, let the
// input thread finish what the phones already sent, close the telemetry phone sessions and
// send the queued telemetry, then end the event loop with exit code 0. It runs on the
// blocking pool, never on the event-loop thread; the two waits take at most 2 s each.
//
// There is no guard against a second run: it finds no window and no session left and asks
// for the exit again.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/input/reply_channel.hpp"

namespace mirevo {

class Server;

// How long the quit waits for the input thread's and the telemetry sender's answers.
inline constexpr std::chrono::seconds quit_wait_limit{2};
inline constexpr int quit_exit_code = 0;

// What the sequence drives; the program's host goes to the server, the input channel,
// telemetry and the event loop, a test's records the calls.
class QuitHost {
public:
    virtual ~QuitHost() = default;
    // Under one hold of the server-state lock: closed flag, pairing window, sessions.
    virtual void close_server() = 0;
    // Waits, at most `limit`, until the closed sessions have told their phones "quit"
    // and ended; exiting before that would cut the phones off without a word.
    virtual void wait_for_sessions(std::chrono::nanoseconds limit) = 0;
    // Puts the quit's Sync on the input channel (the input thread also releases its sink
    // before it answers); the answer's receiving end, or none when the input thread is gone.
    [[nodiscard]] virtual std::optional<ReplyReceiver> send_input_sync() = 0;
    // Ends every open telemetry phone session with the reason "quit".
    virtual void end_telemetry_sessions() = 0;
    // Hands the telemetry sender a Flush; the answer's receiving end, or none.
    [[nodiscard]] virtual std::optional<ReplyReceiver> send_telemetry_flush() = 0;
    // Asks the event loop to end with this code (the process then exits with it).
    virtual void request_exit(int code) = 0;
    // Waits for one answer; the program's host waits in real time.
    [[nodiscard]] virtual ReplyWait wait(ReplyReceiver& receiver, std::chrono::nanoseconds limit) {
        return receiver.wait_for(limit);
    }
};

// The sequence's steps, in their fixed order.
void shut_down(QuitHost& host);

// The server's part of the quit, with its state lock held for all of it: sets the closed
// flag (no session attaches and no pairing window opens from now on), ends an open pairing
// window ("expired" when its deadline has come, else "closed"), and closes every session
// with "quit", which the phone is told.
void close_server_for_quit(Server& server);

}  // namespace mirevo
