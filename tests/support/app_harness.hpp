#pragma once
// An App over the harness's Server, with a fake notifier, a fake autostart entry and fake
// network adapters and profiles: the common ground of the fixtures of the desktop's
// command, relay and shell tests. Only the app's test targets include it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/network/adapters.hpp"
#include "app/state/app.hpp"
#include "app/state/autostart.hpp"
#include "app/state/settings_files.hpp"
#include "app/state/telemetry_sink.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_network_adapters.hpp"
#include "platform/fake/fake_network_profiles.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "tests/support/server_harness.hpp"

namespace mirevo::test {

// The Wi-Fi adapter of the fixtures: wlan0 at 192.168.1.20, interface 3, hardware.
inline constexpr std::uint32_t wifi_index = 3;

class AppHarness : public ServerHarness {
public:
    explicit AppHarness(std::string_view folder_prefix) : ServerHarness(folder_prefix) {}

    // (Re)creates the server (listening, announcing 1.1.0) and an App over it on the same
    // folder, with this registry in memory. Leaves app_ null when the server fails.
    void start_app(std::vector<Phone> phones, std::string system_name, std::shared_ptr<TelemetrySink> telemetry) {
        app_.reset();
        ASSERT_NO_FATAL_FAILURE(start_server(std::move(phones), harness_config("1.1.0")));
        server_->listening.store(true);
        autostart_entry_->set_entry(platform::AutostartEntry{.exec = "\"/usr/bin/mirevo\" --hidden", .switched_off = false});
        auto autostart = std::make_shared<Autostart>(AutostartServices{
            .entry = autostart_entry_,
            .task = nullptr,
            .packaged = [] { return false; },
            .program_path = [] { return std::filesystem::path("/usr/bin/mirevo"); },
        });
        app_ = std::make_shared<App>(AppParts{
            .system_name = std::move(system_name),
            .files = settings_files(folder_.path()),
            .toast_image = std::nullopt,
            .notifier = notifier_,
            .clock = clock_,
            .telemetry = std::move(telemetry),
            .server = server_,
            .autostart = autostart,
            .place = "tray",
            .port = 47820,
        });
    }

    // The one Wi-Fi adapter, on a network of this category (none: no known category).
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

    // Every condition under which a pairing window stays open.
    void make_pairing_usable() {
        use_wifi();
        app_->main_shown.store(true);
        app_->main_minimised.store(false);
        app_->add_open.store(true);
        app_->network_asked.store(true);
        server_->listening.store(true);
    }

    std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
    std::shared_ptr<platform::FakeAutostartEntry> autostart_entry_ = std::make_shared<platform::FakeAutostartEntry>();
    std::shared_ptr<platform::FakeNetworkAdapters> adapters_ = std::make_shared<platform::FakeNetworkAdapters>();
    std::shared_ptr<platform::FakeNetworkProfiles> profiles_ = std::make_shared<platform::FakeNetworkProfiles>();
    std::shared_ptr<const NetworkStatus> network_ = std::make_shared<NetworkStatus>(adapters_, profiles_);
    std::shared_ptr<App> app_;
};

}  // namespace mirevo::test
