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
#include "tests/support/app_harness.hpp"
#include "tests/support/server_harness.hpp"

namespace mirevo::test {

// A registry record whose fields derive from `n`.
inline Phone registry_phone(int n) { return numbered_phone(n, 'a', 'b', 0); }

class AppFixture : public ::testing::Test, protected AppHarness {
protected:
    AppFixture() : AppHarness("mirevo-commands") {}

    void SetUp() override { start({}); }

    void start(std::vector<Phone> phones) {
        dispatcher_reset();
        ASSERT_NO_FATAL_FAILURE(start_app(std::move(phones), "DESK-SYSTEM", telemetry_stand_in()));
    }

    // Hook for fixtures that own a dispatcher built on app_.
    virtual void dispatcher_reset() {}

    ViewServices services() const {
        ViewServices out;
        out.network = network_;
        out.probe_pad_driver = [this] { return driver_answers_; };
        if (install_kind_) out.install_kind = [kind = *install_kind_] { return kind; };
        if (pad_device_) out.pad_device = [state = *pad_device_] { return state; };
        if (tray_host_) out.tray_host = [present = *tray_host_] { return present; };
        if (reports_) out.reports = [on = *reports_] { return on; };
        return out;
    }

    void open_window() { open_pairing_window(*server_, WindowOpener::User); }

    // A session entry as the attach step makes it; with a preset mirror when asked.
    void insert_session(const std::string& phone_id, bool with_mirror = false) {
        controls_.push_back(
            insert_session_entry(phone_id, true, with_mirror ? new_preset_mirror().mirror : nullptr).control);
    }

    void write_file(const std::filesystem::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    bool driver_answers_ = true;
    std::optional<std::string> install_kind_;
    std::optional<std::string> pad_device_;  // none: the pad needs a driver
    std::optional<bool> tray_host_;
    std::optional<bool> reports_;
    std::vector<ControlReceiver> controls_;
};

}  // namespace mirevo::test
