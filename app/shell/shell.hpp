#pragma once
// The app handle: what every handler, command, task and worker thread holds to reach the
// program. It owns the managed `App` slot, the asynchronous runtime and its blocking pool,
// the web engine with its windows (from the event loop's start, the windows built on a first
// show), the command dispatcher and the way back to the event loop. It lives until the
// process ends.
//
// Threads: the event loop runs on the main thread, which alone touches windows, web views
// and the tray. Any other thread reaches it through post_to_main or by emitting a UI event
// (events(), which posts itself).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_call.hpp"
#include "app/commands/ui_events.hpp"
#include "app/shell/restart.hpp"
#include "app/state/app.hpp"

namespace asio {
class io_context;
class thread_pool;
}  // namespace asio

namespace mirevo {

class WebEngine;
class WebWindows;
class Shell;
struct Phone;

// What later parts of the program supply to the shell. Until they land, setup puts in the
// stand-ins that say so (stand_in_hooks).
struct ShellHooks {
    // Opens or closes the add-phone panel; pairing follows it.
    std::function<void(Shell& shell, bool open)> apply_add_open;
    // Whether a phone, not connected over Wi-Fi, has a Bluetooth link that serves input:
    // one test per menu build, over one copy of the Bluetooth list, for `phones` (the
    // build's registry copy).
    std::function<std::function<bool(const Phone& phone)>(Shell& shell, const std::vector<Phone>& phones)> bluetooth_input;
};

// The command dispatcher as the bridge sees it: it takes the call and answers through the
// call's reply slot. False when the name is no command: the call is left unanswered, and the
// bridge refuses it naming the command. Runs on the event-loop thread.
using CommandDispatch = std::function<bool(CommandCall& call)>;

// Where the program listens; the test build may move it (see shell_ports_from_environment).
struct ShellPorts {
    std::uint16_t tcp = 47820;
    std::uint16_t udp = 47821;
    std::string bind_address = "0.0.0.0";
};

class Shell {
public:
    // Starts the runtime's two threads, the two handshake threads, the link thread and the
    // blocking pool.
    Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    ~Shell();

    AppSlot app;
    ShellPorts ports;
    ShellHooks hooks;
    // Set by an installed update before it asks for the quit; run_shell starts the new version.
    RestartRequest restart;

    [[nodiscard]] asio::io_context& runtime();
    // Where connections' handshakes run beyond a second's first few: an io_context whose two
    // threads run only on spare CPU time.
    [[nodiscard]] asio::io_context& handshakes();
    // Where phones' connections run: an io_context that the link thread alone runs.
    [[nodiscard]] asio::io_context& link();
    [[nodiscard]] asio::thread_pool& blocking_pool();

    // Emits to the windows' listeners; any thread. While the windows are not built (the engine
    // at rest), events go nowhere: a page asks for the whole view when it loads.
    [[nodiscard]] UiEventSink& events();

    // The windows, on the event-loop thread only; null until the loop is ready and while the
    // web engine is at rest.
    [[nodiscard]] WebWindows* windows() noexcept;
    // The windows for a window about to show (`label`: its page is the first built): built now
    // when the engine is at rest; null only before the loop is ready or when they cannot be built.
    [[nodiscard]] WebWindows* windows_to_show(std::string_view label = {});
    void set_engine(std::unique_ptr<WebEngine> engine);

    void set_dispatch(CommandDispatch dispatch) { dispatch_ = std::move(dispatch); }
    [[nodiscard]] const CommandDispatch& dispatch() const noexcept { return dispatch_; }

    // Runs `work` on the event-loop thread, later (never inside this call); any thread.
    void post_to_main(std::function<void()> work);
    // post_to_main for callers that cannot throw: a post that fails (no memory for it) is
    // reported as a panic of the main thread.
    void post_to_main_or_report(std::function<void()> work) noexcept;
    [[nodiscard]] bool on_main_thread() const noexcept { return std::this_thread::get_id() == main_thread_; }

    // The program has begun to end (the quit sequence starts, or an exit is asked for): runs
    // what run_shell set, once, on the calling thread; any thread. The single-instance guard
    // then stops taking later starts, which wait for this run to end instead.
    void ending_begins();
    // Set by run_shell before the loop runs, and cleared (none) before what it names goes.
    void set_on_ending(std::function<void()> on_ending);

    // Ends the event loop with this exit code; any thread. The first request wins.
    void request_exit(int code);
    // The event loop's end, on the main thread: the requested code.
    [[nodiscard]] int exit_code() const noexcept { return exit_code_; }
    // Set by run_shell: how the loop is ended.
    void set_loop_quit(std::function<void()> quit) { loop_quit_ = std::move(quit); }

private:
    class Events;
    struct Runtime;

    std::thread::id main_thread_ = std::this_thread::get_id();
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<Events> events_;
    std::unique_ptr<WebEngine> engine_;
    CommandDispatch dispatch_;
    std::function<void()> loop_quit_;
    std::mutex ending_mutex_;
    std::function<void()> on_ending_;  // under ending_mutex_; run once
    int exit_code_ = 0;
    bool exit_requested_ = false;  // main thread only
};

// Runs a thread body and keeps a panic (an exception marking a broken invariant) inside
// that thread: it goes to report_panic (standard error and the crash reports) with the
// thread's name and the thread ends; the process goes on.
void run_thread_body(const char* name, const std::function<void()>& body) noexcept;

}  // namespace mirevo
