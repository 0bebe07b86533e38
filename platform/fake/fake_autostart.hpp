/*
 * Two separate test doubles, one for AutostartEntryStore and one for StartupTask, each with its
 * own mutex. Code under test comes in through the overridden calls, which look at the arranged
 * error first and touch the stored state only when there is none. A test steers them through the
 * setters, and an error stays in force until it is replaced or set to none. Results are copies
 * made under the lock, so no caller holds a reference into the fake.
 */
#pragma once
// An autostart entry and a startup task held in memory, with failures a test can arrange.
// Thread-safe.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace mirevo::platform {

// Setting the entry from a test does not add to writes_ or removals_, so those two show only what
// came in through the store interface.
class FakeAutostartEntry final : public AutostartEntryStore {
public:
    std::expected<std::optional<AutostartEntry>, std::string> read() const override {
        std::lock_guard lock(mutex_);
        // An absent entry is a success holding nullopt, distinct from the error given here.
        if (read_error_) return std::unexpected(*read_error_);
        return entry_;
    }
    std::expected<void, std::string> write_exec(std::string_view exec) override {
        std::lock_guard lock(mutex_);
        // With both errors set, the read error wins. A refused write leaves the entry as it was
        // and is not listed in writes_.
        if (read_error_) return std::unexpected(*read_error_);
        if (write_error_) return std::unexpected(*write_error_);
        writes_.emplace_back(exec);
        // A missing entry is created with default fields first; an existing one keeps its other
        // fields and only exec changes.
        if (!entry_) entry_ = AutostartEntry{};
        entry_->exec = std::string(exec);
        return {};
    }
    std::expected<void, std::string> remove() override {
        std::lock_guard lock(mutex_);
        if (remove_error_) return std::unexpected(*remove_error_);
        // Removing an absent entry also succeeds and counts, so two calls in a row give 2.
        ++removals_;
        entry_.reset();
        return {};
    }

    void set_entry(std::optional<AutostartEntry> entry) {
        std::lock_guard lock(mutex_);
        entry_ = std::move(entry);
    }
    // An error for read and write_exec (an entry that exists but cannot be read).
    void set_read_error(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        read_error_ = std::move(error);
    }
    void set_write_error(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        write_error_ = std::move(error);
    }
    void set_remove_error(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        remove_error_ = std::move(error);
    }
    [[nodiscard]] std::optional<AutostartEntry> entry() const {
        std::lock_guard lock(mutex_);
        return entry_;
    }
    // Every Exec value written, in order.
    [[nodiscard]] std::vector<std::string> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    [[nodiscard]] int removals() const {
        std::lock_guard lock(mutex_);
        return removals_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<AutostartEntry> entry_;
    std::optional<std::string> read_error_;
    std::optional<std::string> write_error_;
    std::optional<std::string> remove_error_;
    std::vector<std::string> writes_;
    int removals_ = 0;
};

// A startup task whose answers the test sets: the state each call leaves behind, or an
// error for every call.
class FakeStartupTask final : public StartupTask {
public:
    std::expected<StartupTaskState, std::string> query() const override {
        std::lock_guard lock(mutex_);
        if (error_) return std::unexpected(*error_);
        return state_;
    }
    std::expected<StartupTaskState, std::string> request_enable() override {
        std::lock_guard lock(mutex_);
        if (error_) return std::unexpected(*error_);
        // The arranged state is the answer, so a refusal can be played without an error: after
        // set_after_enable(StartupTaskState::disabled) this call succeeds yet returns disabled,
        // and so does a later query.
        state_ = after_enable_;
        return state_;
    }
    std::expected<StartupTaskState, std::string> disable() override {
        std::lock_guard lock(mutex_);
        if (error_) return std::unexpected(*error_);
        state_ = after_disable_;
        return state_;
    }

    void set_state(StartupTaskState state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    void set_after_enable(StartupTaskState state) {
        std::lock_guard lock(mutex_);
        after_enable_ = state;
    }
    void set_after_disable(StartupTaskState state) {
        std::lock_guard lock(mutex_);
        after_disable_ = state;
    }
    void set_error(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }

private:
    mutable std::mutex mutex_;
    StartupTaskState state_ = StartupTaskState::disabled;
    StartupTaskState after_enable_ = StartupTaskState::enabled;
    StartupTaskState after_disable_ = StartupTaskState::disabled;
    std::optional<std::string> error_;
};

}  // namespace mirevo::platform
