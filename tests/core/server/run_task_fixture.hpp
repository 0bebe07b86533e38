#pragma once
// A server whose run task serves on loopback, on ports the kernel picks at its bind, in a
// multi-threaded io_context of its own; plus waits with deadlines for its events and the
// input channel, and plain client sockets from any 127.x.y.z address.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "core/server/connection.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"
#include "core/server/run_task.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/server_fixture.hpp"
#include "tests/support/end_connections.hpp"

namespace mirevo::test {

// A port that nothing held a moment ago on 127.0.0.1 (the kernel's pick, let go again).
// Another test may take it before it is bound again, so only a test that must name a
// port before the server binds it (a held port, a bind that must fail) uses one; every
// other test binds port 0 and reads what the server got.
inline std::uint16_t released_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}
inline std::uint16_t released_tcp_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Waits for `ready` with a deadline, woken by whoever calls notify().
class Signal {
public:
    void notify() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }
    template <class Pred>
    bool wait(std::chrono::milliseconds timeout, Pred ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, ready);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

class RunTaskFixture : public ServerFixture {
protected:
    static constexpr std::chrono::milliseconds wait_limit{5000};

    // Both ports 0: the kernel picks them when the run task binds, and wait_listening
    // reads them back into tcp_port_ and udp_port_. A port picked and let go before the
    // server binds it could be taken by a test running beside this one.
    void SetUp() override {
        ServerFixture::SetUp();
        tcp_port_ = 0;
        udp_port_ = 0;
        ServerConfig config = test_config();
        config.tcp_port = tcp_port_;
        config.udp_port = udp_port_;
        start({}, config);
    }

    void TearDown() override { stop_run_task(); }

    // Serves on 127.0.0.1 (unless the options name another address) as the program does:
    // the run task and a second's first handshakes on two runtime threads, the rest on two
    // threads of their own, and attached sessions on a link thread of their own (unless the
    // options name other executors).
    // `changed` counts "changed" emits.
    void start_run_task(RunTaskOptions options = {}) {
        stop_run_task();
        if (options.bind_address == RunTaskOptions{}.bind_address) options.bind_address = "127.0.0.1";
        options.emit_changed = [this] {
            {
                std::lock_guard lock(signal_.mutex());
                ++changed_emits_;
            }
            signal_.notify();
        };
        io_ = std::make_unique<asio::io_context>(2);
        work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
        link_ = std::make_unique<asio::io_context>(1);
        link_work_ =
            std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(link_->get_executor());
        handshakes_ = std::make_unique<asio::io_context>(2);
        handshakes_work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            handshakes_->get_executor());
        if (!options.session_executor) {
            options.session_executor = [link = link_.get()] { return asio::any_io_executor(link->get_executor()); };
        }
        if (!options.spare_handshake_executor) {
            options.spare_handshake_executor = [handshakes = handshakes_.get()] {
                return asio::any_io_executor(handshakes->get_executor());
            };
        }
        asio::co_spawn(io_->get_executor(), run_server_task(server_, std::move(options)), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
        // At the usual share of the CPU, unlike the program's: a test machine that is busy
        // with other tests would leave spare-time threads waiting.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([handshakes = handshakes_.get()] { handshakes->run(); });
        link_thread_ = std::thread([link = link_.get()] { link->run(); });
    }

    // The runtime shutting down under the task: its coroutines are destroyed. Connection
    // tasks are ended first, as the program's quit does: one still waiting on a server
    // channel when its io_context goes would keep itself alive through the channel's waiter.
    void stop_run_task() {
        if (!io_) return;
        end_connections();
        work_.reset();
        handshakes_work_.reset();
        link_work_.reset();
        io_->stop();
        handshakes_->stop();
        link_->stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        link_thread_.join();
        link_.reset();
        // The accept loop's frame holds a strand of the handshakes' io_context.
        io_.reset();
        handshakes_.reset();
    }

    // Every accepted socket counts as live until its connection (handshake, then session)
    // has closed it, or until a test's own connection task has ended.
    void end_connections() {
        {
            auto state = server_->state.lock();
            test::end_every_connection(*server_, *state);
        }
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (server_->live_sockets.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(server_->live_sockets.load(), 0u) << "connections still open at the end of the test";
    }

    // Holds every thread of `io` (the runtime's two, or the link's one) in a job of its own
    // until the returned release is called (or destroyed); returns once all of them are held.
    class Held {
    public:
        Held(asio::io_context& io, int threads) : latches_(std::make_shared<Latches>(threads)) {
            for (int i = 0; i < threads; ++i) {
                // The jobs share the latches: a job may still be waking when this is gone.
                asio::post(io, [latches = latches_] {
                    latches->held.count_down();
                    latches->release.wait();
                });
            }
            latches_->held.wait();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { release(); }
        void release() {
            if (!released_) latches_->release.count_down();
            released_ = true;
        }

    private:
        struct Latches {
            explicit Latches(int threads) : held(threads) {}
            std::latch held;
            std::latch release{1};
        };
        std::shared_ptr<Latches> latches_;
        bool released_ = false;
    };
    std::unique_ptr<Held> hold_runtime() { return std::make_unique<Held>(*io_, 2); }
    std::unique_ptr<Held> hold_link() { return std::make_unique<Held>(*link_, 1); }

    int changed_emits() {
        std::lock_guard lock(signal_.mutex());
        return changed_emits_;
    }
    bool wait_changed_emits(int at_least) {
        return signal_.wait(wait_limit, [&] { return changed_emits_ >= at_least; });
    }

    // The next event within the wait limit; none when nothing came.
    std::optional<ServerEvent> next_event(std::chrono::milliseconds timeout = wait_limit) {
        struct Wake {
            std::mutex mutex;
            std::condition_variable cv;
            bool ready = false;
        };
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto got = server_events_.try_receive()) {
                if (auto* event = std::get_if<ServerEvent>(&*got)) return *event;
                ADD_FAILURE() << "the receiver lagged or closed";
                return std::nullopt;
            }
            auto wake = std::make_shared<Wake>();
            server_events_.on_ready([wake] {
                { std::lock_guard lock(wake->mutex); wake->ready = true; }
                wake->cv.notify_all();
            });
            std::unique_lock lock(wake->mutex);
            if (!wake->cv.wait_until(lock, deadline, [&] { return wake->ready; })) {
                server_events_.cancel_wait();
                return std::nullopt;
            }
        }
    }

    // Events up to and including the first of `kind`; fails the test when it never comes.
    std::vector<ServerEvent> events_until(ServerEventKind kind) {
        std::vector<ServerEvent> seen;
        while (auto event = next_event()) {
            seen.push_back(*event);
            if (event->kind() == kind) return seen;
        }
        ADD_FAILURE() << "no " << server_event_kind_name(kind) << " within the wait limit";
        return seen;
    }

    // Also reads the ports the server was given into tcp_port_ and udp_port_.
    void wait_listening() {
        events_until(ServerEventKind::ListenerChanged);
        ASSERT_TRUE(server_->listening.load());
        tcp_port_ = server_->tcp_bound_port.load();
        udp_port_ = server_->udp_bound_port.load();
        ASSERT_NE(tcp_port_, 0);
        ASSERT_NE(udp_port_, 0);
    }

    asio::ip::udp::endpoint udp_target() const {
        return {asio::ip::make_address("127.0.0.1"), udp_port_};
    }
    asio::ip::tcp::endpoint tcp_target() const {
        return {asio::ip::make_address("127.0.0.1"), tcp_port_};
    }

    // A UDP socket of the test leaving from `from` (any 127.x.y.z).
    asio::ip::udp::socket udp_socket(const char* from = "127.0.0.1") {
        return asio::ip::udp::socket(client_io_, asio::ip::udp::endpoint(asio::ip::make_address(from), 0));
    }

    // A TCP connection to the server from `from`, kept open until the test ends.
    void connect_from(const char* from) {
        asio::ip::tcp::socket socket(client_io_);
        socket.open(asio::ip::tcp::v4());
        socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
        socket.connect(tcp_target());
        clients_.push_back(std::move(socket));
    }

    // Keeps both handshake threads busy until `release` is ready.
    void hold_handshake_threads(std::shared_future<void> release) {
        auto started = std::make_shared<std::latch>(2);
        for (int i = 0; i < 2; ++i) {
            asio::post(*handshakes_, [release, started] {
                started->count_down();
                release.wait();
            });
        }
        started->wait();
    }

    // Whether the caller runs on a thread of the handshakes' io_context, or of the runtime's.
    bool on_handshake_thread() const { return handshakes_->get_executor().running_in_this_thread(); }
    bool on_runtime_thread() const { return io_->get_executor().running_in_this_thread(); }

    std::uint16_t tcp_port_ = 0;
    std::uint16_t udp_port_ = 0;
    asio::io_context client_io_;
    std::vector<asio::ip::tcp::socket> clients_;

private:
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::unique_ptr<asio::io_context> handshakes_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> handshakes_work_;
    std::unique_ptr<asio::io_context> link_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> link_work_;
    std::vector<std::thread> threads_;
    std::thread link_thread_;
    Signal signal_;
    int changed_emits_ = 0;
};

}  // namespace mirevo::test
