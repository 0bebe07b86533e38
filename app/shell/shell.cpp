#include "app/shell/shell.hpp"

#include <glib.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <iostream>
#include <utility>
#include <vector>

#include "app/shell/loop_post.hpp"
#include "app/shell/web_engine.hpp"
#include "app/shell/web_windows.hpp"
#include "app/online/crash_reports.hpp"
#include "app/state/panic_hook.hpp"
#include "platform/named_thread.hpp"

namespace mirevo {

struct Shell::Runtime {
    // The run task, the relay and the asynchronous commands share the runtime's threads.
    static constexpr unsigned runtime_count = 2;
    static constexpr unsigned blocking_count = 4;
    static constexpr unsigned handshake_count = 2;

    // Handshakes (TLS, hello, proof, code wait) run before anyone has proven anything, so
    // anyone on the network can start them, as many as they like. A second's first few run
    // on the runtime, which is all that phones ever start; the rest run here, on threads that
    // take only CPU time that nothing else wants, so a storm of strangers' handshakes never
    // keeps a CPU from the link thread, the input pump or the rest of the PC. Declared before
    // `io`, so it outlives the accept loop, which holds a strand of it.
    asio::io_context handshakes{static_cast<int>(handshake_count)};
    asio::executor_work_guard<asio::io_context::executor_type> handshakes_work = asio::make_work_guard(handshakes);
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Every attached phone's session runs on the link thread, which alone runs this
    // io_context: a session's reads, writes and timers never move between threads, so it
    // needs no strand and wakes no other thread. A connection comes here only once its phone
    // is attached; its TLS, hello and proof run on the runtime's or the handshake threads, so
    // a stranger's handshakes never take this thread's time. One thread keeps up with far
    // more phones than a PC has (64 sending 1000 reports a second each, in bench_link_load),
    // and a second one cost more CPU per connection and per report than it gave. Declared after `io`, so
    // it is destroyed first, with the sessions it still holds.
    asio::io_context link{1};
    asio::executor_work_guard<asio::io_context::executor_type> link_work = asio::make_work_guard(link);
    // No threads of its own: the pool's threads are ours, attached to it, so that they are
    // named and have their alternate signal stacks as every thread of the program does.
    asio::thread_pool blocking{0};
    std::vector<std::thread> threads;
    std::vector<std::thread> blocking_threads;

    Runtime() {
        // A task that panics ends itself, not its thread: run goes on after it.
        const auto serve = [](const char* name, asio::io_context& context) {
            return [name, &context] {
                platform::prepare_named_thread(name);
                while (!context.stopped()) run_thread_body(name, [&context] { context.run(); });
            };
        };
        for (unsigned i = 0; i < runtime_count; ++i) threads.emplace_back(serve("mv-runtime", io));
        for (unsigned i = 0; i < handshake_count; ++i) {
            threads.emplace_back([body = serve("mv-handshake", handshakes)] {
                // Refused, it serves at the usual share, as the runtime's threads do.
                (void)platform::run_on_spare_cpu_time();
                body();
            });
        }
        threads.emplace_back(serve("mv-link", link));
        for (unsigned i = 0; i < blocking_count; ++i) {
            // A job ends the program if it throws, as on the pool's own threads: jobs that may
            // throw run their body through run_thread_body.
            blocking_threads.emplace_back([this] {
                platform::prepare_named_thread("mv-blocking");
                blocking.attach();
            });
        }
    }
    ~Runtime() {
        work.reset();
        handshakes_work.reset();
        link_work.reset();
        io.stop();
        handshakes.stop();
        link.stop();
        for (std::thread& thread : threads) thread.join();
        blocking.stop();
        for (std::thread& thread : blocking_threads) thread.join();
    }
};

// Posts each emit to the event loop, where the windows deliver it.
class Shell::Events final : public UiEventSink {
public:
    explicit Events(Shell& shell) : shell_(shell) {}
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                          std::optional<std::string_view> window) override {
        if (shell_.on_main_thread()) return deliver(shell_, event, payload, window);
        std::optional<std::string> target;
        if (window) target = std::string(*window);
        shell_.post_to_main([&shell = shell_, name = std::string(event), payload, target] {
            (void)deliver(shell, name, payload, target);
        });
        return {};
    }

private:
    static std::expected<void, std::string> deliver(Shell& shell, std::string_view event, const nlohmann::json& payload,
                                                    std::optional<std::string_view> window) {
        WebWindows* windows = shell.windows();
        if (windows == nullptr) return {};  // dropped: a page built later asks for the view
        return windows->emit(event, payload, window);
    }
    Shell& shell_;
};

Shell::Shell() : runtime_(std::make_unique<Runtime>()), events_(std::make_unique<Events>(*this)) {}

Shell::~Shell() = default;

asio::io_context& Shell::runtime() { return runtime_->io; }
asio::io_context& Shell::handshakes() { return runtime_->handshakes; }
asio::io_context& Shell::link() { return runtime_->link; }
asio::thread_pool& Shell::blocking_pool() { return runtime_->blocking; }
UiEventSink& Shell::events() { return *events_; }

WebWindows* Shell::windows() noexcept { return engine_ ? engine_->windows() : nullptr; }
WebWindows* Shell::windows_to_show(std::string_view label) { return engine_ ? engine_->windows_to_show(label) : nullptr; }
void Shell::set_engine(std::unique_ptr<WebEngine> engine) { engine_ = std::move(engine); }

void Shell::post_to_main(std::function<void()> work) {
    post_to_default_loop([work = std::move(work)] { run_thread_body("main", work); });
}

void Shell::post_to_main_or_report(std::function<void()> work) noexcept {
    try {
        post_to_main(std::move(work));
    } catch (...) {
        mirevo::report_panic("main", std::current_exception());
    }
}

void Shell::ending_begins() {
    std::lock_guard lock(ending_mutex_);
    if (!on_ending_) return;
    const auto on_ending = std::exchange(on_ending_, nullptr);
    on_ending();
}

void Shell::set_on_ending(std::function<void()> on_ending) {
    std::lock_guard lock(ending_mutex_);
    on_ending_ = std::move(on_ending);
}

void Shell::request_exit(int code) {
    ending_begins();
    post_to_main([this, code] {
        if (exit_requested_) return;
        exit_requested_ = true;
        exit_code_ = code;
        if (loop_quit_) loop_quit_();
    });
}

void run_thread_body(const char* name, const std::function<void()>& body) noexcept {
    prepare_thread_for_fatal_signals();  // a stack overflow still reaches the crash record
    try {
        body();
    } catch (...) {
        // Past the unwinding: the body's locks are released before the report is made.
        report_panic(name, std::current_exception());
    }
}

}  // namespace mirevo
