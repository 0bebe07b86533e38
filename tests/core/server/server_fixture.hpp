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
#include "tests/support/server_harness.hpp"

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

class ScratchFolder : public TempAppFolder {
public:
    ScratchFolder() : TempAppFolder("mirevo-server") {}
};

// A registry record whose fields all derive from `n`, so records differ everywhere.
inline Phone make_phone(int n) {
    return numbered_phone(n, 'a', 'b', 1'650'000'000 + static_cast<std::uint64_t>(n));
}

inline ServerConfig test_config() { return harness_config("0.1.0"); }

class ServerFixture : public ::testing::Test, protected ServerHarness {
protected:
    ServerFixture() : ServerHarness("mirevo-server") {}

    void SetUp() override { start({}); }

    // (Re)creates the server on the same folder with this registry in memory.
    void start(std::vector<Phone> phones, ServerConfig config = test_config()) {
        start_server(std::move(phones), std::move(config));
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
        return insert_session_entry(phone_id, announced).control;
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
        while (auto got = server_events_.try_receive()) {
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
};

}  // namespace mirevo::test
