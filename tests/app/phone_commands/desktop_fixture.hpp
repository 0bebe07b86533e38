#pragma once
// The desktop side around the command bodies and the relay, for tests: an App over a real
// Server (a temporary app-data folder, a fake sealer, a fake clock), fake adapters and
// network profiles, and recorders for everything that leaves: UI events, shell calls,
// telemetry, toasts and log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_services.hpp"
#include "app/commands/desktop_shell.hpp"
#include "app/commands/ui_events.hpp"
#include "app/network/adapters.hpp"
#include "app/state/app.hpp"
#include "app/state/autostart.hpp"
#include "app/state/recent_events.hpp"
#include "app/state/settings_files.hpp"
#include "app/state/telemetry_sink.hpp"
#include "core/input/input_channel.hpp"
#include "core/server/control_slot.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"
#include "core/server/session_table.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_network_adapters.hpp"
#include "platform/fake/fake_network_profiles.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "platform/fake/fake_sealer.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/server_harness.hpp"

namespace mirevo::test {

// A temporary app-data folder of its own, for tests that need one beside the fixture's.
class ScratchDir : public TempAppFolder {
public:
    ScratchDir() : TempAppFolder("mirevo-desktop") {}
};

// One UI event as "name" or "name>window" (the window only for targeted events), so that
// a whole sequence reads as one line in a failure.
class RecordingEvents final : public UiEventSink {
public:
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                          std::optional<std::string_view> window) override {
        std::lock_guard lock(mutex_);
        std::string entry(event);
        if (!payload.is_null()) entry += "=" + payload.dump();
        if (window) entry += ">" + std::string(*window);
        emitted_.push_back(std::move(entry));
        if (fail_) return std::unexpected(std::string("window gone"));
        return {};
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(emitted_, {});
    }
    void fail(bool on) {
        std::lock_guard lock(mutex_);
        fail_ = on;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> emitted_;
    bool fail_ = false;
};

// The shell's calls as words: "tray", "show_main", "hide_flyout", "place:<p>",
// "fit:<h>x<w>", "quit". show_main also makes the main window visible, as the real one
// does before it returns.
class RecordingShell final : public DesktopShell {
public:
    explicit RecordingShell(std::shared_ptr<App>* app) : app_(app) {}

    void refresh_tray() override { record("tray"); }
    void show_main_window() override {
        record("show_main");
        if (*app_) {
            (*app_)->main_shown.store(true);
            (*app_)->main_minimised.store(false);
        }
    }
    void hide_flyout_window() override { record("hide_flyout"); }
    std::expected<void, std::string> apply_icon_place(std::string_view place) override {
        record("place:" + std::string(place));
        std::lock_guard lock(mutex_);
        if (place_error_ && place == failing_place_) return std::unexpected(*place_error_);
        return {};
    }
    void fit_flyout(double height, double width) override {
        record("fit:" + std::to_string(static_cast<int>(height)) + "x" + std::to_string(static_cast<int>(width)));
    }
    void begin_quit() override { record("quit"); }

    void fail_place(std::string place, std::string error) {
        std::lock_guard lock(mutex_);
        failing_place_ = std::move(place);
        place_error_ = std::move(error);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::shared_ptr<App>* app_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string failing_place_;
    std::optional<std::string> place_error_;
};

// Telemetry calls as lines: "<event> <properties as JSON>", "start <id> <os> <app> <aid>",
// "end <id> <reason>".
class RecordingTelemetry final : public TelemetrySink {
public:
    void capture(std::string_view event, const nlohmann::json& properties) override {
        record(std::string(event) + " " + properties.dump());
    }
    void start_session(std::string_view phone_id, std::string_view os, std::string_view app_version,
                       std::string_view distinct_id) override {
        record("start " + std::string(phone_id) + " " + std::string(os) + " " + std::string(app_version) + " " +
               std::string(distinct_id));
    }
    void end_session(std::string_view phone_id, std::string_view reason) override {
        record("end " + std::string(phone_id) + " " + std::string(reason));
    }
    void end_all_sessions(std::string_view reason) override { record("end_all " + std::string(reason)); }
    void flush() override {}

    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline Phone registered_phone(int n, std::uint64_t last_seen = 0) { return numbered_phone(n, 'c', 'd', last_seen); }

// The VPN adapter of the fixtures, by interface index (the Wi-Fi one is wifi_index).
inline constexpr std::uint32_t vpn_index = 7;

// Members are public so that the tables of cases can arrange and check through them.
class DesktopFixture : public ::testing::Test, public AppHarness {
public:
    DesktopFixture() : AppHarness("mirevo-desktop") {}

    void SetUp() override { start({}); }

    void start(std::vector<Phone> phones) {
        ASSERT_NO_FATAL_FAILURE(start_app(std::move(phones), "WORKSTATION", telemetry_));
    }

    [[nodiscard]] CommandServices services() {
        return CommandServices{.app = app_, .network = network_, .events = events_, .shell = shell_, .log = log_};
    }

    std::array<std::uint8_t, 16> window_secret() const { return server_->state.lock()->window.secret; }

    // A session entry as the attach step makes it.
    std::uint64_t insert_session(const std::string& phone_id) {
        auto inserted = insert_session_entry(phone_id, true);
        controls_.push_back(std::move(inserted.control));
        return inserted.number;
    }

    // A code confirmation waiting in the server, as the handshake leaves it; the receiver
    // gets the user's answer.
    OneShotReceiver<bool> pend_sas(std::uint64_t request) {
        auto [sender, receiver] = make_oneshot<bool>();
        server_->state.lock()->pending_sas = PendingSas{request, std::move(sender)};
        return std::move(receiver);
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        for (const auto& entry : log_->entries()) lines.push_back(entry.message);
        return lines;
    }
    std::vector<std::string> toast_titles() const {
        std::vector<std::string> titles;
        for (const auto& toast : notifier_->shown()) titles.push_back(toast.title);
        return titles;
    }
    std::optional<std::string> notice_kind() const {
        auto notice = *app_->notice.lock();
        if (!notice) return std::nullopt;
        return notice->kind;
    }

    std::shared_ptr<RecordingTelemetry> telemetry_ = std::make_shared<RecordingTelemetry>();
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>(&app_);
    std::shared_ptr<RecentEvents> log_ = std::make_shared<RecentEvents>(clock_);
    std::vector<ControlReceiver> controls_;
};

}  // namespace mirevo::test
