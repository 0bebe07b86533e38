#pragma once
// A server on a temporary app-data folder with a fake sealer and a fake clock, and the
// helpers the server tests share: registry records, sessions inserted straight into the
// state (as the session's attach would), and the events and input messages that came out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "core/input/input_channel.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"
#include "core/server/session_table.hpp"
#include "core/store/phone.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_sealer.hpp"

namespace mirevo {

// Readable failure output for events (found by argument-dependent lookup).
inline void PrintTo(const ServerEvent& event, std::ostream* out) {
    *out << server_event_kind_name(event.kind());
    std::visit(
        [out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (requires { e.id; }) *out << " id=" << e.id;
            if constexpr (requires { e.reason; }) *out << " reason=" << e.reason;
            if constexpr (requires { e.request; }) *out << " request=" << e.request;
            if constexpr (std::is_same_v<E, ServerEvent::PairingResult>) *out << " method=" << e.method.value_or("none");
            if constexpr (std::is_same_v<E, ServerEvent::WakeBluetooth>) *out << " session=" << e.session;
        },
        event.value);
}

}  // namespace mirevo

namespace mirevo::test {

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirevo-server-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A registry record whose fields all derive from `n`, so records differ everywhere.
inline Phone make_phone(int n) {
    Phone phone;
    const std::string digit = std::to_string(n % 10);
    phone.id = std::string(31, 'a') + digit;
    phone.name = "Phone " + std::to_string(n);
    phone.model = "Model " + std::to_string(n);
    phone.token = std::string(63, 'b') + digit;
    phone.paired_at = 1'600'000'000 + static_cast<std::uint64_t>(n);
    phone.last_seen = 1'650'000'000 + static_cast<std::uint64_t>(n);
    return phone;
}

inline ServerConfig test_config() {
    ServerConfig config;
    config.pc_name = "Desk";
    config.version = "0.1.0";
    config.bt_name = "desk-host";
    return config;
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // (Re)creates the server on the same folder with this registry in memory.
    void start(std::vector<Phone> phones, ServerConfig config = test_config()) {
        server_.reset();
        auto channel = make_input_channel();
        input_ = std::move(channel.receiver);
        PhoneStore store{folder_.path(), std::move(phones), sealer_};
        auto created = create_server(std::move(config), std::move(store), std::move(channel.sender), clock_);
        ASSERT_TRUE(created.has_value()) << created.error();
        server_ = std::move(*created);
        events_ = subscribe_events(*server_);
    }

    // Saves the registry now in memory, so the file matches it as after a real change.
    void save_registry() {
        auto state = server_->state.lock();
        ASSERT_TRUE(save_phones(state->store).has_value());
    }

    // What "phones.bin" holds, read back through the sealer; none when it does not exist.
    std::optional<std::vector<Phone>> saved_phones() const {
        const auto path = folder_.path() / "phones.bin";
        if (!std::filesystem::exists(path)) return std::nullopt;
        auto opened = sealer_->open(read_file(path));
        if (!opened) return std::nullopt;
        auto phones = deserialize_phones(*opened);
        if (!phones) return std::nullopt;
        return *phones;
    }

    std::vector<Phone> memory_phones() const { return phones_snapshot(*server_); }

    // Inserts a session entry as the attach step would, returning the task's receiver.
    ControlReceiver insert_session(const std::string& phone_id, bool announced) {
        auto [sender, receiver] = make_control_slot();
        auto state = server_->state.lock();
        const std::uint64_t number = ++state->sas_requests;
        Session entry;
        entry.phone_id = phone_id;
        entry.control = std::move(sender);
        entry.input = new_session_input(number);
        entry.number = number;
        entry.announced = announced;
        state->sessions.emplace(phone_id, std::move(entry));
        return std::move(receiver);
    }

    std::uint64_t session_number(const std::string& phone_id) const {
        auto state = server_->state.lock();
        auto found = state->sessions.find(phone_id);
        return found == state->sessions.end() ? 0 : found->second.number;
    }

    std::shared_ptr<SessionInput> session_gate(const std::string& phone_id) const {
        auto state = server_->state.lock();
        auto found = state->sessions.find(phone_id);
        return found == state->sessions.end() ? nullptr : found->second.input;
    }

    // Every event broadcast so far that this fixture's receiver has not taken yet.
    std::vector<ServerEvent> take_events() {
        std::vector<ServerEvent> out;
        while (auto got = events_.try_receive()) {
            if (auto* event = std::get_if<ServerEvent>(&*got)) {
                out.push_back(*event);
            } else {
                ADD_FAILURE() << "the receiver lagged or closed";
                break;
            }
        }
        return out;
    }

    // The session numbers of the SessionEnded input messages queued so far.
    std::vector<std::uint64_t> take_input_session_ends() {
        std::vector<std::uint64_t> ended;
        while (auto message = input_.try_receive()) {
            if (auto* end = std::get_if<InputMessage::SessionEnded>(&message->value)) {
                ended.push_back(end->session_number);
            }
        }
        return ended;
    }

    ScratchFolder folder_;
    std::shared_ptr<platform::FakeSealer> sealer_ = std::make_shared<platform::FakeSealer>();
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    InputReceiver input_;
    std::shared_ptr<Server> server_;
    BroadcastReceiver<ServerEvent> events_;
};

}  // namespace mirevo::test
