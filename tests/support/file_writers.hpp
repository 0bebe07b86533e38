#pragma once
// Writers of sealed files that stand for a disk that stops answering, fails or is slow, to
// hand to a PhoneStore (its `writer`). Header only: the support library does not link the
// store, the tests and benchmarks that use these do.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/store/sealed_file.hpp"

namespace mirevo::test {

// Replacements wait at a gate while it is shut, then fail with the set error or write the
// file for real. The counts let a test wait until a save is stuck at the gate.
class GatedFileWriter final : public SealedFileWriter {
public:
    void shut() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // The next `times` replacements fail with `error`; none: they write the file again.
    void fail_with(std::optional<std::string> error, std::size_t times = SIZE_MAX) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
        failures_left_ = failure_ ? times : 0;
    }
    // Whether `count` replacements wait at the gate within `limit`.
    [[nodiscard]] bool wait_for_waiting(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
    }
    // Whether `count` replacements have ended (written or failed) within `limit`.
    [[nodiscard]] bool wait_for_ended(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
    }
    [[nodiscard]] std::size_t ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    std::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view bytes) override {
        std::optional<std::string> failure;
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --waiting_;
            if (failures_left_ > 0) {
                failure = failure_;
                --failures_left_;
            }
        }
        std::expected<void, std::string> result =
            failure ? std::expected<void, std::string>(std::unexpected(*failure)) : replace_sealed_file(path, bytes);
        {
            std::lock_guard lock(mutex_);
            ++ended_;
        }
        changed_.notify_all();
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    std::optional<std::string> failure_;
    std::size_t failures_left_ = 0;
    std::size_t waiting_ = 0;
    std::size_t ended_ = 0;
};

// A disk on which each of a replacement's two flushes (the file's and the folder's) takes
// `each_flush` more: the replacement takes twice that longer, then writes for real.
class SlowFlushFileWriter final : public SealedFileWriter {
public:
    explicit SlowFlushFileWriter(std::chrono::milliseconds each_flush) : each_flush_(each_flush) {}

    std::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view bytes) override {
        std::this_thread::sleep_for(2 * each_flush_);
        return replace_sealed_file(path, bytes);
    }

private:
    const std::chrono::milliseconds each_flush_;
};

}  // namespace mirevo::test
