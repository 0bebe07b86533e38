// The session's way into the input channel, which takes no state lock: the gate goes into
// the message, the 257th waiting message is refused, and a gate no longer active (its
// session closed) drops the message silently.
#include <gtest/gtest.h>

#include <memory>

#include "core/input/input_channel.hpp"
#include "core/server/session_run.hpp"
#include "core/server/session_table.hpp"

namespace mirevo {
namespace {

InputMessage report() { return {InputMessage::Report{{2, 0, 0, 0, 0, 0}, nullptr}}; }

TEST(ForwardInput, QueuesWithTheSessionsGateUpToItsLimit) {
    auto channel = make_input_channel();
    auto gate = new_session_input(4);
    for (std::uint64_t i = 0; i < session_input_limit; ++i) {
        ASSERT_EQ(forward_input(channel.sender, gate, report()), ForwardOutcome::Accepted) << "message " << i + 1;
    }
    EXPECT_EQ(forward_input(channel.sender, gate, report()), ForwardOutcome::Refused);
    EXPECT_EQ(gate->queued(), session_input_limit);
    auto first = channel.receiver.try_receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->session_input(), gate.get());
}

TEST(ForwardInput, AClosedSessionsMessageIsDroppedSilently) {
    auto channel = make_input_channel();
    auto gate = new_session_input(4);
    gate->deactivate();
    EXPECT_EQ(forward_input(channel.sender, gate, report()), ForwardOutcome::Accepted);
    EXPECT_EQ(channel.receiver.pending(), 0u);
    EXPECT_EQ(gate->queued(), 0u);
}

TEST(ForwardInput, AGoneInputPumpRefuses) {
    auto channel = make_input_channel();
    auto gate = new_session_input(4);
    channel.receiver = InputReceiver();
    EXPECT_EQ(forward_input(channel.sender, gate, report()), ForwardOutcome::Refused);
    EXPECT_EQ(gate->queued(), 0u);
}

}  // namespace
}  // namespace mirevo
