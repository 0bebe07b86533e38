/*
 * Builds relay services whose two thread starters append to lists, so a test can relay an event
 * and then compare what would have been started. relay() hands one event straight to relay_event
 * with freshly built services, and the free functions at the end make the session and refusal
 * events. SetUp has to run first, as it moves the clock past the time in which connection toasts
 * are held back.
 */
#pragma once
// The relay over the desktop fixture, with its two kinds of thread recorded instead of run.
#include <mutex>

#include "app/relay/relay.hpp"
#include "tests/app/phone_commands/desktop_fixture.hpp"

namespace mirevo::test {

class RelayFixture : public DesktopFixture {
public:
    void SetUp() override {
        DesktopFixture::SetUp();
        // Past the quiet minute after start, unless a test moves back into it.
        clock_->advance(std::chrono::seconds(120));
    }

    // The callbacks capture this fixture, so it must outlive the services and whatever holds a
    // copy of them.
    RelayServices relay_services() {
        return RelayServices{
            .commands = services(),
            .threads = RelayThreads{
                .start_disconnect_notice =
                    [this](std::string id) {
                        std::lock_guard lock(mutex_);
                        notices_.push_back(std::move(id));
                    },
                .start_bluetooth_wake =
                    [this](std::string name, std::uint64_t session) {
                        std::lock_guard lock(mutex_);
                        // A phone named "Pixel BT" in session 9 is recorded as "Pixel BT#9", one
                        // without a name as "#9".
                        wakes_.push_back(name + "#" + std::to_string(session));
                    },
            },
        };
    }

    void relay(const ServerEvent& event) { relay_event(relay_services(), event); }

    std::mutex mutex_;
    std::vector<std::string> notices_;  // phone ids
    std::vector<std::string> wakes_;    // "<bt name>#<session>"
};

inline ServerEvent started(std::string id, bool paired, bool auto_idle = false) {
    return ServerEvent{ServerEvent::SessionStarted{.id = std::move(id), .name = "Pixel", .os = "android",
                                                   .app = "2.0", .aid = "aid-1", .preset_mirror = false,
                                                   .motion = false, .paired_now = paired, .auto_idle = auto_idle}};
}
inline ServerEvent ended(std::string id, std::string reason) {
    return ServerEvent{ServerEvent::SessionEnded{std::move(id), std::move(reason)}};
}
inline ServerEvent refused(std::string reason) { return ServerEvent{ServerEvent::Refused{std::move(reason)}}; }

}  // namespace mirevo::test
