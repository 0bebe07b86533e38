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

namespace mirevo::test {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirevo-desktop-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

inline Phone registered_phone(int n, std::uint64_t last_seen = 0) {
    Phone phone;
    const std::string digit = std::to_string(n % 10);
    phone.id = std::string(31, 'c') + digit;
    phone.name = "Phone " + std::to_string(n);
    phone.model = "Model " + std::to_string(n);
    phone.token = std::string(63, 'd') + digit;
    phone.paired_at = 1'600'000'000 + static_cast<std::uint64_t>(n);
    phone.last_seen = last_seen;
    return phone;
}

// The adapters of the fixtures, by interface index.
inline constexpr std::uint32_t wifi_index = 3;
inline constexpr std::uint32_t vpn_index = 7;

// Members are public so that the tables of cases can arrange and check through them.
class DesktopFixture : public ::testing::Test {
public:
    void SetUp() override { start({}); }

    void start(std::vector<Phone> phones) {
        app_.reset();
        server_.reset();
        auto channel = make_input_channel();
        input_ = std::move(channel.receiver);
        ServerConfig config;
        config.pc_name = "Desk";
        config.version = "1.1.0";
        config.bt_name = "desk-host";
        PhoneStore store{folder_.path(), std::move(phones), sealer_};
        auto created = create_server(std::move(config), std::move(store), std::move(channel.sender), clock_);
        ASSERT_TRUE(created.has_value()) << created.error();
        server_ = std::move(*created);
        server_->listening.store(true);
        server_events_ = subscribe_events(*server_);
        autostart_entry_->set_entry(platform::AutostartEntry{.exec = "\"/usr/bin/mirevo\" --hidden", .switched_off = false});
        auto autostart = std::make_shared<Autostart>(AutostartServices{
            .entry = autostart_entry_,
            .task = nullptr,
            .packaged = [] { return false; },
            .program_path = [] { return std::filesystem::path("/usr/bin/mirevo"); },
        });
        app_ = std::make_shared<App>(AppParts{
            .system_name = "WORKSTATION",
            .files = settings_files(folder_.path()),
            .toast_image = std::nullopt,
            .notifier = notifier_,
            .clock = clock_,
            .telemetry = telemetry_,
            .server = server_,
            .autostart = autostart,
            .place = "tray",
            .port = 47820,
        });
    }

    [[nodiscard]] CommandServices services() {
        return CommandServices{.app = app_, .network = network_, .events = events_, .shell = shell_, .log = log_};
    }

    // The one Wi-Fi adapter at 192.168.1.20, on a network of this category.
    void use_wifi(std::optional<std::int32_t> category = platform::network_category_private) {
        adapters_->set_addresses({platform::InterfaceAddress{
            .name = "wlan0", .index = wifi_index, .address = {192, 168, 1, 20}, .preferred = true}});
        adapters_->set_entry(wifi_index,
                             platform::InterfaceEntry{.hardware = true, .type = platform::if_type_ieee80211, .id = "wlan0"});
        if (category) {
            profiles_->set_category("wlan0", *category);
        } else {
            profiles_->clear("wlan0");
        }
    }
    void no_adapters() { adapters_->set_addresses({}); }

    // Every condition under which a pairing window may run.
    void make_pairing_usable() {
        use_wifi();
        app_->main_shown.store(true);
        app_->main_minimised.store(false);
        app_->add_open.store(true);
        app_->network_asked.store(true);
        server_->listening.store(true);
    }

    bool window_open() const {
        auto state = server_->state.lock();
        return state->window.deadline.has_value();
    }
    std::array<std::uint8_t, 16> window_secret() const { return server_->state.lock()->window.secret; }

    // A session entry as the attach step makes it.
    std::uint64_t insert_session(const std::string& phone_id) {
        auto [sender, receiver] = make_control_slot();
        controls_.push_back(std::move(receiver));
        auto state = server_->state.lock();
        const std::uint64_t number = ++state->sas_requests;
        Session entry;
        entry.phone_id = phone_id;
        entry.control = std::move(sender);
        entry.input = new_session_input(number);
        entry.number = number;
        entry.announced = true;
        state->sessions.emplace(phone_id, std::move(entry));
        return number;
    }

    // A code confirmation waiting in the server, as the handshake leaves it; the receiver
    // gets the user's answer.
    OneShotReceiver<bool> pend_sas(std::uint64_t request) {
        auto [sender, receiver] = make_oneshot<bool>();
        server_->state.lock()->pending_sas = PendingSas{request, std::move(sender)};
        return std::move(receiver);
    }

    // The server's PairingResult reasons broadcast since the last call.
    std::vector<std::string> take_pairing_results() {
        std::vector<std::string> out;
        while (auto got = server_events_.try_receive()) {
            const auto* event = std::get_if<ServerEvent>(&*got);
            if (event == nullptr) break;
            if (const auto* result = std::get_if<ServerEvent::PairingResult>(&event->value)) out.push_back(result->reason);
        }
        return out;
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

    ScratchDir folder_;
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::FakeSealer> sealer_ = std::make_shared<platform::FakeSealer>();
    std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
    std::shared_ptr<platform::FakeAutostartEntry> autostart_entry_ = std::make_shared<platform::FakeAutostartEntry>();
    std::shared_ptr<platform::FakeNetworkAdapters> adapters_ = std::make_shared<platform::FakeNetworkAdapters>();
    std::shared_ptr<platform::FakeNetworkProfiles> profiles_ = std::make_shared<platform::FakeNetworkProfiles>();
    std::shared_ptr<const NetworkStatus> network_ = std::make_shared<NetworkStatus>(adapters_, profiles_);
    std::shared_ptr<RecordingTelemetry> telemetry_ = std::make_shared<RecordingTelemetry>();
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    std::shared_ptr<App> app_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>(&app_);
    std::shared_ptr<RecentEvents> log_ = std::make_shared<RecentEvents>(clock_);
    InputReceiver input_;
    std::vector<ControlReceiver> controls_;
    std::shared_ptr<Server> server_;
    BroadcastReceiver<ServerEvent> server_events_;
};

}  // namespace mirevo::test
