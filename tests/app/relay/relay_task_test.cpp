// The relay's task over a broadcast, and a receiver that falls behind.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/relay/relay_task.hpp"
#include "tests/app/relay/relay_fixture.hpp"

namespace mirevo::test {
namespace {

class RelayTaskTest : public RelayFixture {
protected:
    // Runs the task over everything sent so far (the senders are gone), to its end.
    void run_to_end(BroadcastReceiver<ServerEvent> receiver) {
        asio::io_context runtime;
        bool ended = false;
        asio::co_spawn(runtime, relay_server_events(relay_services(), std::move(receiver)),
                       [&](std::exception_ptr error) {
                           ended = true;
                           if (error) ADD_FAILURE() << "the relay task threw";
                       });
        runtime.run();
        EXPECT_TRUE(ended);
    }
};

TEST_F(RelayTaskTest, RelaysInOrderAndEndsWhenTheBroadcastCloses) {
    auto sender = make_broadcast<ServerEvent>(server_event_capacity);
    auto receiver = sender.subscribe();
    sender.send(ServerEvent{ServerEvent::PresetsChanged{}});
    sender.send(refused("not_paired"));
    sender.send(ServerEvent{ServerEvent::PresetInteraction{}});
    sender = {};
    run_to_end(std::move(receiver));
    EXPECT_EQ(events_->take(), (std::vector<std::string>{"presets-changed>main", "changed", "preset-interaction>main"}));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"refused:not_paired"});
}

TEST_F(RelayTaskTest, AReceiverThatFellBehindRebuildsOnceAndAnnouncesOnce) {
    auto sender = make_broadcast<ServerEvent>(server_event_capacity);
    auto receiver = sender.subscribe();
    // 70 into 64 slots: the first six are lost, among them a session end whose log line,
    // telemetry and notice are not made up afterwards.
    sender.send(ended("phone-a", "timeout"));
    for (int i = 1; i < 70; ++i) sender.send(ServerEvent{ServerEvent::Changed{}});
    sender = {};
    run_to_end(std::move(receiver));
    const auto ui = events_->take();
    EXPECT_EQ(ui.size(), 1u + 64u);
    EXPECT_EQ(std::count(ui.begin(), ui.end(), "changed"), 65);
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    EXPECT_TRUE(log_lines().empty());
    EXPECT_TRUE(telemetry_->take().empty());
    EXPECT_TRUE(notices_.empty());
}

// The lost events may have held the end of a shown code confirmation: a prompt that the
// server no longer holds must not wait for an answer that nobody needs.
struct LagCase {
    const char* name;
    std::optional<std::uint64_t> shown;
    std::optional<std::uint64_t> pending;
    bool prompt_left;
};
void PrintTo(const LagCase& c, std::ostream* out) { *out << c.name; }

class RelayLagTest : public RelayFixture, public ::testing::WithParamInterface<LagCase> {};

const LagCase lag_cases[] = {
    {"PromptStillPendingStays", 5, 5, true},
    {"PromptWhoseConfirmationEndedGoes", 5, std::nullopt, false},
    {"PromptOfAnotherRequestGoes", 5, 6, false},
    {"NoPrompt", std::nullopt, 6, false},
};

TEST_P(RelayLagTest, RebuildsDropsAStalePromptAndAnnounces) {
    const LagCase& c = GetParam();
    if (c.shown) *app_->sas_prompt.lock() = SasPrompt{*c.shown, "Pixel", "Pixel 8", "012 345"};
    std::optional<OneShotReceiver<bool>> answer;
    if (c.pending) answer = pend_sas(*c.pending);

    relay_lag(relay_services());

    EXPECT_EQ(app_->sas_prompt.lock()->has_value(), c.prompt_left);
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    // The server's confirmation itself is left alone: its handshake still waits for it.
    if (c.pending) {
        EXPECT_TRUE(sas_still_pending(*server_, *c.pending));
    }
}

INSTANTIATE_TEST_SUITE_P(Prompts, RelayLagTest, ::testing::ValuesIn(lag_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTaskTest, ALagThatSwallowedTheCodeEndDropsThePrompt) {
    make_pairing_usable();
    open_pairing_window(*server_, WindowOpener::User);
    auto sender = make_broadcast<ServerEvent>(server_event_capacity);
    auto receiver = sender.subscribe();
    auto answer = pend_sas(5);
    sender.send(ServerEvent{ServerEvent::SasRequested{5, "Pixel", "Pixel 8", "012 345"}});
    // Shown before the flood: the relay kept up at first.
    auto got = receiver.try_receive();
    ASSERT_TRUE(got.has_value());
    relay_event(relay_services(), std::get<ServerEvent>(*got));
    ASSERT_TRUE(app_->sas_prompt.lock()->has_value());
    // The handshake gives up; its SasEnded is lost in the flood.
    server_->state.lock()->pending_sas.reset();
    sender.send(ServerEvent{ServerEvent::SasEnded{5}});
    for (int i = 0; i < 70; ++i) sender.send(ServerEvent{ServerEvent::Changed{}});
    sender = {};
    run_to_end(std::move(receiver));
    EXPECT_FALSE(app_->sas_prompt.lock()->has_value());
}

}  // namespace
}  // namespace mirevo::test
