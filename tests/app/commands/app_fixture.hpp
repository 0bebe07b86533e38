#pragma once
// An App over a real Server (temporary app-data folder, fake sealer, fake clock), fake
// network adapters and profiles, and a fake autostart entry: what get_view and the
// dispatcher read, all arranged by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/commands/view.hpp"
#include "app/network/adapters.hpp"
#include "app/state/app.hpp"
#include "app/state/autostart.hpp"
#include "app/state/settings_files.hpp"
#include "app/state/telemetry_sink.hpp"
#include "core/input/input_channel.hpp"
#include "core/preset/preset_mirror.hpp"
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

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirevo-commands-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A registry record whose fields derive from `n`.
inline Phone registry_phone(int n) {
    Phone phone;
    const std::string digit = std::to_string(n % 10);
    phone.id = std::string(31, 'a') + digit;
    phone.name = "Phone " + std::to_string(n);
    phone.model = "Model " + std::to_string(n);
    phone.token = std::string(63, 'b') + digit;
    phone.paired_at = 1'600'000'000 + static_cast<std::uint64_t>(n);
    phone.last_seen = 0;
    return phone;
}

// The Wi-Fi adapter of the fixtures: wlan0 at 192.168.1.20, interface 3, hardware.
inline constexpr std::uint32_t wifi_index = 3;

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(std::vector<Phone> phones) {
        dispatcher_reset();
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
        events_ = subscribe_events(*server_);

        autostart_entry_->set_entry(platform::AutostartEntry{.exec = "\"/usr/bin/mirevo\" --hidden", .switched_off = false});
        auto autostart = std::make_shared<Autostart>(AutostartServices{
            .entry = autostart_entry_,
            .task = nullptr,
            .packaged = [] { return false; },
            .program_path = [] { return std::filesystem::path("/usr/bin/mirevo"); },
        });
        app_ = std::make_shared<App>(AppParts{
            .system_name = "DESK-SYSTEM",
            .files = settings_files(folder_.path()),
            .toast_image = std::nullopt,
            .notifier = notifier_,
            .clock = clock_,
            .telemetry = telemetry_stand_in(),
            .server = server_,
            .autostart = autostart,
            .place = "tray",
            .port = 47820,
        });
    }

    // Hook for fixtures that own a dispatcher built on app_.
    virtual void dispatcher_reset() {}

    ViewServices services() const {
        ViewServices out;
        out.network = network_;
        out.probe_pad_driver = [this] { return driver_answers_; };
        if (install_kind_) out.install_kind = [kind = *install_kind_] { return kind; };
        return out;
    }

    // The one Wi-Fi adapter, on a network of this category (none: no known category).
    void use_wifi(std::optional<std::int32_t> category = platform::network_category_private) {
        adapters_->set_addresses({platform::InterfaceAddress{
            .name = "wlan0", .index = wifi_index, .address = {192, 168, 1, 20}, .preferred = true}});
        adapters_->set_entry(wifi_index, platform::InterfaceEntry{
                                             .hardware = true, .type = platform::if_type_ieee80211, .id = "wlan0"});
        if (category) {
            profiles_->set_category("wlan0", *category);
        } else {
            profiles_->clear("wlan0");
        }
    }
    void no_adapters() { adapters_->set_addresses({}); }

    // Every condition under which a pairing window stays open.
    void make_pairing_usable() {
        use_wifi();
        app_->main_shown.store(true);
        app_->main_minimised.store(false);
        app_->add_open.store(true);
        app_->network_asked.store(true);
        server_->listening.store(true);
    }

    void open_window() { open_pairing_window(*server_, WindowOpener::User); }
    bool window_open() const {
        auto state = server_->state.lock();
        return state->window.deadline.has_value();
    }

    // A session entry as the attach step makes it; with a preset mirror when asked.
    void insert_session(const std::string& phone_id, bool with_mirror = false) {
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
        if (with_mirror) entry.mirror = new_preset_mirror().mirror;
        state->sessions.emplace(phone_id, std::move(entry));
    }

    // The PairingResult reasons broadcast since the last call.
    std::vector<std::string> take_pairing_results() {
        std::vector<std::string> out;
        while (auto got = events_.try_receive()) {
            const auto* event = std::get_if<ServerEvent>(&*got);
            if (event == nullptr) break;
            if (const auto* result = std::get_if<ServerEvent::PairingResult>(&event->value)) out.push_back(result->reason);
        }
        return out;
    }

    void write_file(const std::filesystem::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    TempFolder folder_;
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::FakeSealer> sealer_ = std::make_shared<platform::FakeSealer>();
    std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
    std::shared_ptr<platform::FakeAutostartEntry> autostart_entry_ = std::make_shared<platform::FakeAutostartEntry>();
    std::shared_ptr<platform::FakeNetworkAdapters> adapters_ = std::make_shared<platform::FakeNetworkAdapters>();
    std::shared_ptr<platform::FakeNetworkProfiles> profiles_ = std::make_shared<platform::FakeNetworkProfiles>();
    std::shared_ptr<const NetworkStatus> network_ = std::make_shared<NetworkStatus>(adapters_, profiles_);
    bool driver_answers_ = true;
    std::optional<std::string> install_kind_;
    InputReceiver input_;
    std::vector<ControlReceiver> controls_;
    std::shared_ptr<Server> server_;
    BroadcastReceiver<ServerEvent> events_;
    std::shared_ptr<App> app_;
};

}  // namespace mirevo::test
