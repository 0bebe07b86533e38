#pragma once
// Recording stand-ins for what the input thread and the refusal notices reach of the
// desktop program, and a scripted message source on a fake clock for the pump.
#include <atomic>
#include <chrono>
#include <expected>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/input/input_shell.hpp"
#include "core/input/pump.hpp"
#include "platform/fake/fake_clock.hpp"

namespace mirevo::testing_support {

class RecordingPumpHost final : public PumpHost {
public:
    bool app_registered() const override { return registered; }
    bool input_monitor_enabled() const override { return monitor; }
    bool exchange_pad_seen() override { return pad_seen.exchange(true); }
    void emit_changed() override { ++changed; }
    bool emit_to_main(std::string_view event, const nlohmann::json& payload) override {
        emits.emplace_back(std::string(event), payload.dump());
        return emit_succeeds;
    }

    std::atomic<bool> registered{true};
    std::atomic<bool> monitor{false};
    std::atomic<bool> pad_seen{false};
    bool emit_succeeds = true;
    int changed = 0;
    std::vector<std::pair<std::string, std::string>> emits;  // event, compact JSON payload
};

// `App`, the server's record and the shell services of the refusal notices, with a
// may_notify of 600 s on the test's clock. translate() gives "key" or "key{app=Name}", so
// that tests see which key was used with which values.
class RecordingRefusalHost final : public RefusalHost {
public:
    explicit RecordingRefusalHost(std::shared_ptr<platform::FakeClock> clock) : clock_(std::move(clock)) {}

    bool app_registered() const override { return registered; }
    bool has_blocked_app() const override {
        ++record_reads;
        std::lock_guard lock(mutex_);
        return blocked_app.has_value();
    }
    void set_blocked_app(std::optional<std::string> name) override {
        std::lock_guard lock(mutex_);
        blocked_app = std::move(name);
    }
    bool connected_phones_have_bt() const override { return bluetooth; }
    void set_blocked_program(std::optional<std::string> name) override {
        std::lock_guard lock(mutex_);
        blocked_program = std::move(name);
    }
    void set_notice(std::string_view kind, std::chrono::steady_clock::time_point at) override {
        std::lock_guard lock(mutex_);
        notice = std::pair{std::string(kind), at};
    }
    void clear_notice_of_kind(std::string_view kind) override {
        std::lock_guard lock(mutex_);
        if (notice && notice->first == kind) notice.reset();
    }
    bool may_notify(std::string_view kind) override {
        std::lock_guard lock(mutex_);
        const auto now = clock_->steady_now();
        const auto it = notice_times.find(std::string(kind));
        if (it != notice_times.end() && now - it->second < std::chrono::seconds(600)) return false;
        notice_times[std::string(kind)] = now;
        return true;
    }
    void forget_notice_time(std::string_view kind) override {
        std::lock_guard lock(mutex_);
        notice_times.erase(std::string(kind));
    }
    std::string translate(std::string_view key, TextValues values) const override {
        std::string out(key);
        for (const auto& [name, value] : values) out += "{" + name + "=" + value + "}";
        return out;
    }
    void show_toast(const Toast& toast) override {
        std::lock_guard lock(mutex_);
        toasts.push_back(toast);
    }
    void remove_toast(std::string_view tag) override {
        std::lock_guard lock(mutex_);
        removed_toasts.emplace_back(tag);
    }
    void emit_changed() override {
        std::lock_guard lock(mutex_);
        ++changed;
    }
    void capture(std::string_view event, const nlohmann::json& properties) override {
        std::lock_guard lock(mutex_);
        captures.emplace_back(std::string(event), properties.dump());
    }
    void log_event(std::string_view line) override {
        std::lock_guard lock(mutex_);
        log.emplace_back(line);
    }

    std::atomic<bool> registered{true};
    std::atomic<bool> bluetooth{false};
    // How often the record was read (a watcher at rest reads it no more).
    mutable std::atomic<int> record_reads{0};

    mutable std::mutex mutex_;
    std::optional<std::string> blocked_app;
    std::optional<std::string> blocked_program;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> notice;
    std::map<std::string, std::chrono::steady_clock::time_point> notice_times;
    std::vector<Toast> toasts;
    std::vector<std::string> removed_toasts;
    int changed = 0;
    std::vector<std::pair<std::string, std::string>> captures;  // event, compact JSON properties
    std::vector<std::string> log;

private:
    std::shared_ptr<platform::FakeClock> clock_;
};

// Messages that arrive at given times on a fake clock, counted against their gates as the
// input channel counts them. When the pump waits and nothing is due, the clock jumps to the
// next arrival or to the pump's deadline, whichever is first; once the script is used up the
// source is closed (a deadline still runs out first).
class ScriptedSource final : public PumpSource {
public:
    struct Arrival {
        std::chrono::milliseconds at;  // after the clock's time when the source was made
        InputMessage message;
    };

    ScriptedSource(std::shared_ptr<platform::FakeClock> clock, std::vector<Arrival> script)
        : clock_(std::move(clock)), start_(clock_->steady_now()) {
        for (auto& arrival : script) {
            if (SessionInput* input = arrival.message.session_input()) input->reserve();
            script_.push_back(std::move(arrival));
        }
    }
    ~ScriptedSource() override {
        for (auto& arrival : script_)
            if (SessionInput* input = arrival.message.session_input()) input->release();
    }

    std::expected<InputMessage, ReceiveError> next(
        std::optional<std::chrono::steady_clock::time_point> deadline) override {
        if (script_.empty()) {
            if (!deadline) return std::unexpected(ReceiveError::Closed);
            advance_to(*deadline);
            return std::unexpected(ReceiveError::TimedOut);
        }
        const auto due = start_ + script_.front().at;
        if (deadline && due > *deadline) {
            advance_to(*deadline);
            return std::unexpected(ReceiveError::TimedOut);
        }
        advance_to(due);
        InputMessage message = std::move(script_.front().message);
        script_.pop_front();
        if (SessionInput* input = message.session_input()) input->release();
        return message;
    }

    void wait_until(std::chrono::steady_clock::time_point deadline) override { advance_to(deadline); }

private:
    void advance_to(std::chrono::steady_clock::time_point when) {
        const auto now = clock_->steady_now();
        if (when > now) clock_->advance(when - now);
    }

    std::shared_ptr<platform::FakeClock> clock_;
    std::chrono::steady_clock::time_point start_;
    std::deque<Arrival> script_;
};

}  // namespace mirevo::testing_support
