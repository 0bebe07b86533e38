#pragma once
// A server that phones reach over loopback: ServerFixture's server (temporary folder,
// fake sealer, fake clock) with an accept loop on 127.0.0.1 that admits each connection
// and runs the real connection task on a strand of its own, the UDP loop on 127.0.0.1,
// and an io_context on two threads. Test phones connect with phone_options().
//
// The link's timers run on real time, shortened here (handshake 5 s, idle 4 s, ticks
// 100 ms, close 500 ms); tests of a limit restart the link with a shorter one. The
// server's clock stays fake: pairing windows and back-off move only with clock_->advance.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/server/admission.hpp"
#include "core/server/connection.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/run_task.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/server_fixture.hpp"
#include "tests/support/end_connections.hpp"
#include "tests/support/test_phone.hpp"

namespace mirevo::test {

inline LinkTiming test_timing() {
    LinkTiming timing;
    timing.handshake = std::chrono::milliseconds(5000);
    timing.sas_answer = std::chrono::milliseconds(5000);
    timing.write = std::chrono::milliseconds(2000);
    timing.idle = std::chrono::milliseconds(4000);
    timing.tick = std::chrono::milliseconds(100);
    timing.close = std::chrono::milliseconds(500);
    return timing;
}

inline ServerConfig link_config() {
    ServerConfig config = test_config();
    config.timing = test_timing();
    return config;
}

class LinkFixture : public ServerFixture {
protected:
    void SetUp() override { start_link({}); }
    void TearDown() override { stop_link(); }

    // (Re)starts server and link; the registry is saved so that the file matches it.
    void start_link(std::vector<Phone> phones, ServerConfig config = link_config()) {
        stop_link();
        start(std::move(phones), std::move(config));
        save_registry();
        seen_.clear();
        cursor_ = 0;
        io_ = std::make_unique<asio::io_context>();
        acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
            *io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        datagrams_ = std::make_unique<asio::ip::udp::socket>(
            *io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp_port_ = acceptor_->local_endpoint().port();
        server_->udp_bound_port.store(datagrams_->local_endpoint().port());
        asio::co_spawn(*io_, accept_loop(server_, *acceptor_, live_tasks_), asio::detached);
        asio::co_spawn(asio::make_strand(*io_),
                       receive_datagrams(server_, *datagrams_, std::chrono::milliseconds(20)), asio::detached);
        work_.emplace(io_->get_executor());
        for (int i = 0; i < io_threads_; ++i) threads_.emplace_back([this] { io_->run(); });
    }

    void stop_link() {
        if (!io_) return;
        end_connections();
        work_.reset();
        io_->stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        // The sockets go before their io_context; the tasks' frames go with it.
        acceptor_.reset();
        datagrams_.reset();
        io_.reset();
    }

    // Ends every connection task before its io_context goes, as the program's quit would:
    // a task that is still waiting on one of the server's channels when its io_context is
    // destroyed would keep itself (and the server) alive through that channel's waiter.
    void end_connections() {
        {
            auto state = server_->state.lock();
            state->closed = true;
            test::end_every_connection(*server_, *state);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (live_tasks_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(live_tasks_->load(), 0) << "connection tasks still running at the end of the test";
    }

    PhoneOptions phone_options(std::string id = {}, std::string token = {}) const {
        PhoneOptions options;
        options.port = tcp_port_;
        options.pin = server_->fingerprint_hex;
        options.id = std::move(id);
        options.token = std::move(token);
        options.timeout = Millis(4000);
        return options;
    }

    // A phone of the registry (make_phone(n)).
    TestPhone paired_phone(int n) const {
        const Phone phone = make_phone(n);
        return TestPhone(phone_options(phone.id, phone.token));
    }

    std::array<std::uint8_t, 16> open_window() {
        open_pairing_window(*server_, WindowOpener::User);
        return server_->state.lock()->window.secret;
    }

    // ---- events: everything received is kept in seen_, in order.

    void pump_events() {
        while (auto got = server_events_.try_receive()) {
            if (auto* event = std::get_if<ServerEvent>(&*got)) {
                seen_.push_back(*event);
            } else {
                ADD_FAILURE() << "the event receiver lagged or closed";
                return;
            }
        }
    }

    // The first event of type E at or after the cursor for which `match` holds, waiting
    // for it; the cursor moves past it.
    template <class E, class Match>
    std::optional<E> next_event(Match match, Millis timeout = Millis(4000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pump_events();
            for (; cursor_ < seen_.size(); ++cursor_) {
                if (const E* event = std::get_if<E>(&seen_[cursor_].value); event != nullptr && match(*event)) {
                    return std::get<E>(seen_[cursor_++].value);
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    template <class E>
    std::optional<E> next_event(Millis timeout = Millis(4000)) {
        return next_event<E>([](const E&) { return true; }, timeout);
    }

    // Where in seen_ the first event of type E matching `match` stands, or -1.
    template <class E, class Match>
    long position_of(Match match) {
        pump_events();
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            if (const E* event = std::get_if<E>(&seen_[i].value); event != nullptr && match(*event)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    template <class E>
    std::size_t count_of() {
        pump_events();
        std::size_t n = 0;
        for (const auto& event : seen_) n += std::holds_alternative<E>(event.value) ? 1 : 0;
        return n;
    }

    // ---- input

    std::optional<InputMessage> next_input(Millis timeout = Millis(4000)) {
        auto message = input_.receive_for(timeout);
        if (!message) return std::nullopt;
        return std::move(*message);
    }

    // The registry record of `id` in memory, if any.
    std::optional<Phone> memory_phone(const std::string& id) const {
        for (const Phone& phone : memory_phones()) {
            if (phone.id == id) return phone;
        }
        return std::nullopt;
    }

    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<asio::ip::udp::socket> datagrams_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    // Threads that run the link's io_context; the program runs one (its link thread).
    int io_threads_ = 2;
    std::uint16_t tcp_port_ = 0;
    std::vector<ServerEvent> seen_;
    std::size_t cursor_ = 0;
    // Connection tasks spawned and not yet ended.
    std::shared_ptr<std::atomic<int>> live_tasks_ = std::make_shared<std::atomic<int>>(0);

private:
    static asio::awaitable<void> counted(asio::awaitable<void> task, std::shared_ptr<std::atomic<int>> live) {
        struct Ends {
            std::shared_ptr<std::atomic<int>> live;
            ~Ends() { --*live; }
        } ends{std::move(live)};
        co_await std::move(task);
    }

    // As the run task does it: each connection on a strand of its own, admitted first.
    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, asio::ip::tcp::acceptor& acceptor,
                                             std::shared_ptr<std::atomic<int>> live) {
        const auto io = acceptor.get_executor();
        for (;;) {
            asio::any_io_executor strand = asio::make_strand(io);
            auto [ec, socket] =
                co_await acceptor.async_accept(strand, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            std::error_code endpoint_error;
            const auto remote = socket.remote_endpoint(endpoint_error);
            if (endpoint_error) continue;
            socket.set_option(asio::ip::tcp::no_delay(true), endpoint_error);
            const IpAddress peer = to_ip_address(remote.address());
            Admission admission = admit_connection(*server, peer);
            ++*live;  // before the spawn, so that end_connections never misses a task
            asio::co_spawn(strand,
                           counted(handle_connection(server, std::move(socket), peer, admission.number,
                                                     std::move(admission.evict)),
                                   live),
                           asio::detached);
        }
    }
};

}  // namespace mirevo::test
