#pragma once

// The server under load: the Server with its run task on loopback, its io threads, the
// phones of its registry and the thread that drains its input channel.

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "bench/link_load/options.hpp"
#include "bench/link_load/timeline.hpp"
#include "core/input/input_channel.hpp"
#include "core/server/server.hpp"
#include "core/store/phone_store.hpp"
#include "core/store/sealed_file.hpp"
#include "tests/support/test_phone.hpp"

namespace mirevo::link_load {

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirevo-load-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The registry's file as the disk writes it, or with each of its two flushes slowed by a
// set time: the slow disk of the disturbance phases.
struct SwitchableFileWriter final : SealedFileWriter {
    std::atomic<int> each_flush_ms{0};
    std::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view bytes) override {
        if (const int ms = each_flush_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2 * ms));
        return replace_sealed_file(path, bytes);
    }
};

// Registry phones beyond the stream's, which the disturbance phases use: 0 changes its
// Bluetooth name, 1 sends motion datagrams, 2 is forgotten, 3 connects during the storm.
constexpr int disturber_phones = 4;

// The Server with its run task on loopback, its io threads, the phones of the registry
// and the thread that drains the input channel into a Timeline.
class LinkUnderLoad {
public:
    // The link as `options` shape it, listening; null with `error` said when it cannot start.
    static std::unique_ptr<LinkUnderLoad> start(const Options& options, std::string& error);

    ~LinkUnderLoad();

    [[nodiscard]] Server& server() { return *server_; }
    [[nodiscard]] const Phone& phone(int index) const { return phones_[static_cast<std::size_t>(index)]; }
    // The index of disturbing phone `k` (0 to disturber_phones - 1), after the stream's.
    [[nodiscard]] int disturber(int k) const { return stream_phones_ + k; }
    // The io threads and the thread of the last-seen saves: the server's CPU.
    [[nodiscard]] std::vector<pthread_t> io_handles() {
        std::vector<pthread_t> out = handles_of(io_threads_);
        if (saves_thread_.joinable()) out.push_back(saves_thread_.native_handle());
        return out;
    }
    [[nodiscard]] pthread_t drainer_handle() { return drainer_.native_handle(); }
    // Where the drainer puts reports from now on (none: counted only).
    void record_into(Timeline* timeline) { timeline_.store(timeline); }
    [[nodiscard]] std::uint64_t sessions_ended() const { return sessions_ended_.load(); }
    [[nodiscard]] std::uint64_t motions() const { return motions_.load(); }
    // The session numbers of the stream's phones (the first `phones` of the registry) now.
    [[nodiscard]] std::vector<std::uint64_t> stream_sessions(int phones);
    // How many of these sessions have ended so far.
    [[nodiscard]] std::size_t ended_of(const std::vector<std::uint64_t>& numbers);
    // Every flush of the registry's file from now on takes this long (0: the disk's own).
    void slow_flushes(std::chrono::milliseconds each) { writer_->each_flush_ms.store(static_cast<int>(each.count())); }

    // Phone `index`'s options, connecting to `port` (a floor's) instead of the link's when given.
    test::PhoneOptions phone_options(int index, std::uint16_t port = 0) const;

    // Ends every session and pending handshake as the program's quit does, lets the
    // connection tasks end, then stops the runtime and the drainer.
    void stop();

private:
    LinkUnderLoad() = default;

    void drain(std::stop_token stop);

    ScratchFolder data_, keys_;
    // Before the server, so that they outlive it: its saver's jobs run here.
    asio::io_context saves_io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> saves_work_{
        asio::make_work_guard(saves_io_)};
    std::thread saves_thread_;
    std::vector<Phone> phones_;
    int stream_phones_ = 0;
    InputReceiver input_;
    std::shared_ptr<Server> server_;
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> io_threads_;
    std::atomic<Timeline*> timeline_{nullptr};
    std::atomic<std::uint64_t> sessions_ended_{0};
    std::atomic<std::uint64_t> motions_{0};
    std::mutex ended_mutex_;
    std::vector<std::uint64_t> ended_numbers_;  // every session that ended, by number
    std::shared_ptr<SwitchableFileWriter> writer_ = std::make_shared<SwitchableFileWriter>();
    std::jthread drainer_;
};

// LinkUnderLoad::start, saying on stderr why it could not start.
std::unique_ptr<LinkUnderLoad> start_link(const Options& options);

}  // namespace mirevo::link_load
