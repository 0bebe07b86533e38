#include "app/shell/quit.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app/shell/quit_sequence.hpp"
#include "core/input/input_message.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

// The program's side of the sequence: the server and its input channel from App,
// telemetry through App's sink, the exit through the event loop.
class ProgramQuitHost final : public QuitHost {
public:
    ProgramQuitHost(Shell& shell, std::shared_ptr<App> app) : shell_(shell), app_(std::move(app)) {}

    void close_server() override {
        if (app_) close_server_for_quit(*app_->server);
    }
    void wait_for_sessions(std::chrono::nanoseconds limit) override {
        if (!app_) return;
        // Polled: the sessions end on the runtime's threads, and a few milliseconds
        // late is of no matter to a quit.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (app_->server->running_sessions.load() > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::optional<ReplyReceiver> send_input_sync() override {
        if (!app_) return std::nullopt;
        auto [sender, receiver] = make_reply_channel();
        // The input thread answers once it has handled what came before and let go of its
        // sink: the pads unplugged and the keys lent to typed text given back to the display,
        // which outlives the program.
        InputMessage sync{InputMessage::Sync{std::move(sender), true}};
        if (!app_->server->input.send(std::move(sync))) return std::nullopt;
        return std::move(receiver);
    }
    void end_telemetry_sessions() override {
        if (app_) app_->telemetry->end_all_sessions("quit");
    }
    std::optional<ReplyReceiver> send_telemetry_flush() override {
        // The sink's flush waits by itself, at most 2 s.
        if (app_) app_->telemetry->flush();
        return std::nullopt;
    }
    void request_exit(int code) override { shell_.request_exit(code); }

private:
    Shell& shell_;
    std::shared_ptr<App> app_;
};

#ifdef MIREVO_TEST_AUTOMATION
// Test builds may hold the quit before its steps (MIREVO_TEST_QUIT_HOLD_MS), as phones and
// a slow telemetry sender can, so that a test can start the program again meanwhile.
void hold_quit_for_tests() {
    const char* text = std::getenv("MIREVO_TEST_QUIT_HOLD_MS");
    if (text == nullptr) return;
    const long ms = std::strtol(text, nullptr, 10);
    if (ms > 0 && ms <= 60'000) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
#endif

}  // namespace

void begin_quit(Shell& shell) {
    // From here on a later start waits for this run to end and then runs itself.
    shell.ending_begins();
    asio::post(shell.blocking_pool(), [&shell] {
        run_thread_body("quit", [&shell] {
#ifdef MIREVO_TEST_AUTOMATION
            hold_quit_for_tests();
#endif
            ProgramQuitHost host(shell, shell.app.get());
            shut_down(host);
        });
        // A step that broke its invariant must not keep the program from ending.
        shell.request_exit(quit_exit_code);
    });
}

}  // namespace mirevo
