#pragma once
// A real Server on a temporary app-data folder, with a fake sealer and a fake clock, and the
// input channel's receiving end and an event subscription kept for the test: the common
// ground of the fixtures that drive a server (server tests, command tests, relay tests).
// Header only, so test targets that do not link the phone's support library can use it too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/input/input_channel.hpp"
#include "core/server/control_slot.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"
#include "core/server/session_table.hpp"
#include "core/store/phone.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_sealer.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::test {

// The app-data folder of a harness: a temporary folder named by the fixture's prefix.
using TempAppFolder = TempFolder;

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) { return read_bytes(path); }

// A registry record whose fields derive from `n`: the id is 31 `id_fill` letters and the
// token 63 `token_fill` letters, each followed by n's last digit.
inline Phone numbered_phone(int n, char id_fill, char token_fill, std::uint64_t last_seen) {
    Phone phone;
    const std::string digit = std::to_string(n % 10);
    phone.id = std::string(31, id_fill) + digit;
    phone.name = "Phone " + std::to_string(n);
    phone.model = "Model " + std::to_string(n);
    phone.token = std::string(63, token_fill) + digit;
    phone.paired_at = 1'600'000'000 + static_cast<std::uint64_t>(n);
    phone.last_seen = last_seen;
    return phone;
}

// The configuration the fixtures' servers run with, announcing this version.
inline ServerConfig harness_config(std::string version) {
    ServerConfig config;
    config.pc_name = "Desk";
    config.version = std::move(version);
    config.bt_name = "desk-host";
    return config;
}

// Holds the server and its fakes; a fixture derives from it next to ::testing::Test.
class ServerHarness {
public:
    explicit ServerHarness(std::string_view folder_prefix) : folder_(folder_prefix) {}

    // (Re)creates the server on the same folder with this registry in memory, with a new
    // input channel and a new event subscription. Leaves server_ null when creation fails.
    void start_server(std::vector<Phone> phones, ServerConfig config) {
        server_.reset();
        auto channel = make_input_channel();
        input_ = std::move(channel.receiver);
        PhoneStore store{folder_.path(), std::move(phones), sealer_};
        auto created = create_server(std::move(config), std::move(store), std::move(channel.sender), clock_);
        ASSERT_TRUE(created.has_value()) << created.error();
        server_ = std::move(*created);
        server_events_ = subscribe_events(*server_);
    }

    struct InsertedSession {
        ControlReceiver control;  // what the session's task would read
        std::uint64_t number = 0;
    };

    // Inserts a session entry straight into the state, as the attach step would.
    InsertedSession insert_session_entry(const std::string& phone_id, bool announced,
                                         std::shared_ptr<PresetMirror> mirror = nullptr) {
        auto [sender, receiver] = make_control_slot();
        auto state = server_->state.lock();
        const std::uint64_t number = ++state->sas_requests;
        Session entry;
        entry.phone_id = phone_id;
        entry.control = std::move(sender);
        entry.input = new_session_input(number);
        entry.number = number;
        entry.announced = announced;
        entry.mirror = std::move(mirror);
        state->sessions.emplace(phone_id, std::move(entry));
        return {std::move(receiver), number};
    }

    bool window_open() const {
        auto state = server_->state.lock();
        return state->window.deadline.has_value();
    }

    // The PairingResult reasons broadcast since the last call; stops at a lag or a close.
    std::vector<std::string> take_pairing_results() {
        std::vector<std::string> out;
        while (auto got = server_events_.try_receive()) {
            const auto* event = std::get_if<ServerEvent>(&*got);
            if (event == nullptr) break;
            if (const auto* result = std::get_if<ServerEvent::PairingResult>(&event->value)) out.push_back(result->reason);
        }
        return out;
    }

    TempAppFolder folder_;
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::FakeSealer> sealer_ = std::make_shared<platform::FakeSealer>();
    InputReceiver input_;
    std::shared_ptr<Server> server_;
    BroadcastReceiver<ServerEvent> server_events_;
};

}  // namespace mirevo::test
