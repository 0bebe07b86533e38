/*
 * Builds a complete link inside the bench process, hands out its phones' options and takes it down
 * again. Phones connect over loopback; the server's io threads put what they receive into the
 * input channel, and the drainer thread takes it out, stamping reports into the current Timeline
 * and counting ended sessions and motions. Saves run on a thread of their own. Teardown goes the
 * same way as the data: connections first, then io threads, drainer, server, and last the saves
 * thread, which must outlive the server.
 */
#include "bench/link_load/link_under_load.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stop_token>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "bench/link_load/sched_knobs.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"
#include "core/server/registry_saver.hpp"
#include "core/server/run_task.hpp"
#include "core/server/session_table.hpp"
#include "platform/clock.hpp"
#include "platform/named_thread.hpp"
#include "platform/sealer.hpp"
#include "tests/support/end_connections.hpp"

namespace mirevo::link_load {
namespace {

// The link's io threads' body, under a name that a profiler can select: link-io for the
// link threads, link-runtime for the runtime's, link-handshake for the handshakes',
// link-saves for the saver's.
[[gnu::noinline]] void run_link_io(asio::io_context& io, const char* name) {
    // Linux allows 15 characters in a thread name; a longer one is refused and the thread keeps
    // its old name.
    pthread_setname_np(pthread_self(), name);
    io.run();
}

// Binding to port 0 lets the kernel choose, and the temporary socket closes again on return. TCP
// and UDP are asked separately, because a number free for one may be taken for the other.
std::uint16_t free_port(bool tcp) {
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    if (tcp) return asio::ip::tcp::acceptor(io, asio::ip::tcp::endpoint(loopback, 0)).local_endpoint().port();
    return asio::ip::udp::socket(io, asio::ip::udp::endpoint(loopback, 0)).local_endpoint().port();
}

Phone bench_phone(int index) {
    Phone phone;
    // 32 hex digits and the terminating zero. The index is added to a fixed base, so the ids are
    // distinct and phone 1 ends in be4c0001.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0xbe4c0000u + static_cast<unsigned>(index));
    phone.id = id;
    phone.name = "Load phone " + std::to_string(index);
    phone.model = "Load model";
    phone.token = random_hex_token();
    phone.paired_at = 1'700'000'000;
    phone.last_seen = 1'700'000'000;
    return phone;
}

// A loopback address of its own for each phone, so that the per-address admission limits
// see one phone per address, as on a real network.
std::string phone_address(int phone) {
    return "127.1." + std::to_string(phone / 250) + "." + std::to_string(phone % 250 + 1);
}

}  // namespace

std::unique_ptr<LinkUnderLoad> start_link(const Options& options) {
    std::string error;
    auto link = LinkUnderLoad::start(options, error);
    if (!link) std::fprintf(stderr, "bench_link_load: %s\n", error.c_str());
    return link;
}

// Each early return destroys the half-built link, so stop() and the destructor must cope with
// whatever has been started by then.
std::unique_ptr<LinkUnderLoad> LinkUnderLoad::start(const Options& options, std::string& error) {
    auto link = std::unique_ptr<LinkUnderLoad>(new LinkUnderLoad());
    if (link->data_.path().empty() || link->keys_.path().empty()) {
        error = "no temporary folder";
        return nullptr;
    }
    link->stream_phones_ = options.phones;
    // The stream's phones, then those that disturb it (disturber_phones).
    for (int i = 0; i < options.phones + disturber_phones; ++i) link->phones_.push_back(bench_phone(i));

    ServerConfig config;
    config.pc_name = "Load bench";
    config.version = "0.0.0";
    config.bt_name = "load-bench";
    config.tcp_port = free_port(true);
    config.udp_port = free_port(false);
    // The registry's writes run off the io threads, as the program's blocking pool runs
    // them; their thread counts as the server's all the same.
    config.run_saves = saves_runner(link->saves_io_.get_executor());
    // saves_work_ keeps this run() from returning while no save is queued.
    link->saves_thread_ = std::thread([io = &link->saves_io_] { run_link_io(*io, "link-saves"); });
    auto channel = make_input_channel();
    link->input_ = std::move(channel.receiver);
    auto sealer = platform::system_sealer(link->keys_.path() / "seal.key");
    PhoneStore store{link->data_.path(), link->phones_, sealer};
    // Shared with the link, so that slow_flushes can still change the delay once the server has
    // the store.
    store.writer = link->writer_;
    auto created = create_server(std::move(config), std::move(store), std::move(channel.sender),
                                 platform::system_clock());
    if (!created) {
        error = "create_server: " + created.error();
        return nullptr;
    }
    link->server_ = std::move(*created);
    {
        // The lock guards the store during this first write and is released before any io thread
        // starts.
        auto state = link->server_->state.lock();
        if (auto saved = save_phones(state->store); !saved) {
            error = "save_phones: " + saved.error();
            return nullptr;
        }
    }
    // The raw pointer stays good because the link lives on the heap and stop() joins this thread
    // before the members go.
    link->drainer_ = std::jthread([raw = link.get(), batch = options.receiver_batch,
                                   slice = options.drainer_slice_us](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "link-drainer");
        if (batch) set_policy(SCHED_BATCH, "SCHED_BATCH");
        set_slice(slice);
        raw->drain(stop);
    });

    RunTaskOptions run;
    run.bind_address = "127.0.0.1";
    // ios_[0] is the runtime, which runs the run task; unless shared, ios_[1..io_threads]
    // are the link threads' io_contexts, one thread each, which run the connections in turn,
    // and the last the handshakes', two threads, as the program has them.
    const int runtime_threads = options.shared ? options.io_threads : 2;
    constexpr int handshake_threads = 2;
    link->ios_.push_back(std::make_unique<asio::io_context>(runtime_threads));
    // With 4 io threads ios_ holds six contexts: 0 the runtime, 1 to 4 the link threads, 5 the
    // handshakes. Shared, it holds only the first.
    if (!options.shared) {
        for (int i = 0; i < options.io_threads; ++i) link->ios_.push_back(std::make_unique<asio::io_context>(1));
        link->ios_.push_back(std::make_unique<asio::io_context>(handshake_threads));
    }
    // Without a guard, run() would return at once on a context that has no connection yet, and its
    // thread would end.
    for (auto& io : link->ios_) link->work_.push_back(asio::make_work_guard(*io));
    if (!options.shared) {
        // Hands out the link contexts in rotation: with two of them the indices go 1, 2, 1, 2. The
        // 1 + skips the runtime.
        run.session_executor = [ios = &link->ios_, links = static_cast<std::size_t>(options.io_threads),
                                next = std::size_t{0}]() mutable {
            return asio::any_io_executor((*ios)[1 + next++ % links]->get_executor());
        };
        run.spare_handshake_executor = [handshakes = link->ios_.back().get()] {
            return asio::any_io_executor(handshakes->get_executor());
        };
    }
    // Only queued here; it begins once the runtime threads below call run().
    asio::co_spawn(link->ios_[0]->get_executor(), run_server_task(link->server_, std::move(run)), asio::detached);
    for (int i = 0; i < runtime_threads; ++i) {
        link->io_threads_.emplace_back([io = link->ios_[0].get(), nice = options.runtime_nice,
                                        batch = options.runtime_batch, idle = options.runtime_idle,
                                        // Shared, they run the sessions too: link threads.
                                        name = options.shared ? "link-io" : "link-runtime"] {
            // Linux gives each thread a nice value of its own.
            if (nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
            // Set by each thread for itself before it runs any handler. With both options given,
            // the idle policy is asked for last.
            if (batch) set_policy(SCHED_BATCH, "SCHED_BATCH");
            if (idle) set_policy(SCHED_IDLE, "SCHED_IDLE");
            run_link_io(*io, name);
        });
    }
    for (int i = 1; !options.shared && i <= options.io_threads; ++i) {
        asio::io_context* io = link->ios_[static_cast<std::size_t>(i)].get();
        link->io_threads_.emplace_back([io, slice = options.link_slice_us] {
            set_slice(slice);
            run_link_io(*io, "link-io");
        });
    }
    for (int i = 0; !options.shared && i < handshake_threads; ++i) {
        link->io_threads_.emplace_back([io = link->ios_.back().get(), usual = options.handshakes_usual_share] {
            // A refusal is reported and the thread carries on with its usual share.
            if (!usual && !platform::run_on_spare_cpu_time()) std::perror("bench_link_load: SCHED_IDLE");
            run_link_io(*io, "link-handshake");
        });
    }

    // The run task starts listening on a runtime thread, so this one polls for it, for at most 5
    // seconds. A failure after that still goes through the full stop().
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (!link->server_->listening.load() && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!link->server_->listening.load()) {
        error = "the server did not start listening on 127.0.0.1";
        return nullptr;
    }
    return link;
}

// stop() comes first, because giving up the server can queue saves. Dropping the guard then lets
// run() return once those are written, and the join waits for it.
LinkUnderLoad::~LinkUnderLoad() {
    stop();
    saves_work_.reset();
    if (saves_thread_.joinable()) saves_thread_.join();
}

// A phone with no session at the moment is left out, so the result can be shorter than `phones`.
std::vector<std::uint64_t> LinkUnderLoad::stream_sessions(int phones) {
    std::vector<std::uint64_t> numbers;
    auto state = server_->state.lock();
    for (int i = 0; i < phones; ++i) {
        const auto found = state->sessions.find(phone(i).id);
        if (found != state->sessions.end()) numbers.push_back(found->second.number);
    }
    return numbers;
}

std::size_t LinkUnderLoad::ended_of(const std::vector<std::uint64_t>& numbers) {
    // The drainer appends to this list while the phases read it.
    std::lock_guard lock(ended_mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        numbers, [&](std::uint64_t n) { return std::ranges::find(ended_numbers_, n) != ended_numbers_.end(); }));
}

// A floor shows the same certificate, so the link's fingerprint serves as the pin for either port.
test::PhoneOptions LinkUnderLoad::phone_options(int index, std::uint16_t port) const {
    test::PhoneOptions options;
    options.port = port != 0 ? port : server_->config.tcp_port;
    options.pin = server_->fingerprint_hex;
    options.id = phone(index).id;
    options.token = phone(index).token;
    options.name = phone(index).name;
    options.model = phone(index).model;
    options.bind_address = phone_address(index);
    return options;
}

// May be called again: after the first call server_ is null and it returns at once. ios_ is empty
// and the drainer not joinable when start() failed between creating the server and starting its
// threads.
void LinkUnderLoad::stop() {
    if (!server_) return;
    if (!ios_.empty()) {
        {
            // The lock is held only for this block, so that it is free during the wait below,
            // while the connection tasks wind up.
            auto state = server_->state.lock();
            state->closed = true;
            test::end_every_connection(*server_, *state);
        }
        const auto deadline = SteadyClock::now() + std::chrono::seconds(6);
        // Gives the connections up to 6 seconds to close; after that the contexts are stopped all
        // the same.
        while (server_->live_sockets.load() > 0 && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        work_.clear();
        for (auto& io : ios_) io->stop();
        // The contexts are destroyed only after every thread has left run().
        for (auto& thread : io_threads_) thread.join();
        io_threads_.clear();
        ios_.clear();
    }
    // Stopped after the io threads, so that the messages from the closing sessions still have a
    // reader.
    drainer_.request_stop();
    if (drainer_.joinable()) drainer_.join();
    server_.reset();  // writes the saves still queued
}

void LinkUnderLoad::drain(std::stop_token stop) {
    drain_stamps(
        input_, stop,
        [this](Stamp stamp, std::int64_t at) {
            // The timeline is loaded afresh for each stamp, so record_into takes effect while the
            // stream runs; with none set, the stamp is not recorded.
            if (Timeline* timeline = timeline_.load(); timeline != nullptr) timeline->arrived(stamp, at);
        },
        [this](const InputMessage& message) {
            // The counter serves sessions_ended(), and the number is kept so that ended_of can
            // tell the stream's sessions from the others.
            if (const auto* ended = std::get_if<InputMessage::SessionEnded>(&message.value)) {
                sessions_ended_.fetch_add(1);
                std::lock_guard lock(ended_mutex_);
                ended_numbers_.push_back(ended->session_number);
            }
            if (std::holds_alternative<InputMessage::Motion>(message.value)) motions_.fetch_add(1);
        });
}

}  // namespace mirevo::link_load
