// The session's close-request slot, the one-shot channel and the poisoning lock.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "core/server/async_ready.hpp"
#include "core/server/control_slot.hpp"
#include "core/server/guarded.hpp"
#include "core/server/oneshot.hpp"

namespace mirevo {
namespace {

// --- control slot --------------------------------------------------------------

enum class Step { Store1, Store2, Store3, Store4, DropSender, Poll };

// One scripted run: the steps are carried out in order, and polls holds one entry for each Poll
// step. An empty optional means the poll found nothing, which is different from a closed slot,
// read as CloseCode::Other.
struct SlotCase {
    const char* label;
    std::vector<Step> steps;
    // What each Poll step sees, in order.
    std::vector<std::optional<CloseCode>> polls;
};

class ControlSlot : public ::testing::TestWithParam<SlotCase> {};

// Plays the script of a case on one slot. The steps after DropSender may only poll, because a
// store would go through an optional that is empty by then.
TEST_P(ControlSlot, TheReceiverSeesTheLatestStoreOrClosed) {
    auto [sender, receiver] = make_control_slot();
    // The sender sits in an optional so that DropSender can destroy it in the middle of the script
    // while the receiver lives on.
    std::optional<ControlSender> held(std::move(sender));
    std::vector<std::optional<CloseCode>> seen;
    for (Step step : GetParam().steps) {
        switch (step) {
            case Step::Store1: EXPECT_TRUE(held->store(CloseCode::TakenOver)); break;
            case Step::Store2: EXPECT_TRUE(held->store(CloseCode::HostDisconnected)); break;
            case Step::Store3: EXPECT_TRUE(held->store(CloseCode::Revoked)); break;
            case Step::Store4: EXPECT_TRUE(held->store(CloseCode::Other)); break;
            case Step::DropSender: held.reset(); break;
            case Step::Poll: seen.push_back(receiver.poll()); break;
        }
    }
    // Comparing whole vectors also checks the number of polls, so a case with a missing or extra
    // entry fails.
    EXPECT_EQ(seen, GetParam().polls);
}

// A poll takes the code out: in one_store the first gives HostDisconnected and the second nothing.
// In latest_wins two stores come before one poll, so TakenOver is overwritten and only Revoked is
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlSlot,
    ::testing::Values(
        SlotCase{"nothing_stored", {Step::Poll}, {std::nullopt}},
        SlotCase{"one_store", {Step::Store2, Step::Poll, Step::Poll}, {CloseCode::HostDisconnected, std::nullopt}},
        SlotCase{"latest_wins", {Step::Store1, Step::Store3, Step::Poll}, {CloseCode::Revoked}},
        SlotCase{"dropped_without_store_reads_other", {Step::DropSender, Step::Poll}, {CloseCode::Other}},
        SlotCase{"store_then_drop_keeps_the_code", {Step::Store3, Step::DropSender, Step::Poll},
                 {CloseCode::Revoked}},
        SlotCase{"store_after_poll_is_seen", {Step::Store4, Step::Poll, Step::Store1, Step::Poll},
                 {CloseCode::Other, CloseCode::TakenOver}}),
    [](const auto& info) { return std::string(info.param.label); });

// Moving the receiver into a local of an inner block destroys it at the closing brace, so the
// sender outlives it. A default-constructed sender, which never had a receiver, refuses a store in
// the same way.
TEST(ControlSlotEnds, AStoreAfterTheTaskLetGoOfItsReceiverDoesNothing) {
    auto [sender, receiver] = make_control_slot();
    EXPECT_TRUE(sender.receiver_alive());
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(sender.store(CloseCode::Revoked));
    EXPECT_FALSE(ControlSender().store(CloseCode::Revoked));
}

// The store may land before or after wait begins to block, and both orders must give the same
// code. The join comes before the sender goes out of scope, since the thread uses it by reference.
TEST(ControlSlotEnds, ABlockedWaitWakesOnAStoreFromAnotherThread) {
    auto [sender, receiver] = make_control_slot();
    std::thread closer([&] { (void)sender.store(CloseCode::TakenOver); });
    EXPECT_EQ(receiver.wait(), CloseCode::TakenOver);
    closer.join();
}

TEST(ControlSlotEnds, ACoroutineWaitingOnTheSlotWakesWhenTheSenderIsDropped) {
    asio::io_context io;
    auto [sender, receiver] = make_control_slot();
    std::optional<ControlSender> held(std::move(sender));
    std::optional<CloseCode> seen;
    // The loop polls again after each wake and waits only while the poll finds nothing, so a
    // result that is already there ends it without waiting.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (!(seen = receiver.poll())) co_await async_wait_ready(receiver, asio::use_awaitable);
        },
        asio::detached);
    std::thread dropper;
    // Starting the thread from a handler makes the drop happen while the context runs. It also
    // means dropper has been assigned once run returns, so the join below is valid.
    asio::post(io, [&] { dropper = std::thread([&] { held.reset(); }); });
    io.run();
    dropper.join();
    // Nothing was stored, so the code is the one a dropped sender leaves.
    EXPECT_EQ(seen, CloseCode::Other);
}

// --- one-shot ------------------------------------------------------------------

TEST(OneShot, DeliversOneValueOrClosed) {
    {
        // An empty optional means still open with no value yet, while Closed means nothing more
        // will come. The value is handed out once, so the poll after it reads Closed although the
        // sender still exists.
        auto [sender, receiver] = make_oneshot<bool>();
        EXPECT_EQ(receiver.poll(), std::nullopt);
        EXPECT_TRUE(sender.send(true));
        EXPECT_FALSE(sender.send(false));  // already used
        EXPECT_EQ(receiver.poll(), std::optional<OneShotResult<bool>>(true));
        EXPECT_EQ(receiver.poll(), std::optional<OneShotResult<bool>>(Closed{}));
    }
    {
        auto [sender, receiver] = make_oneshot<Evicted>();
        { auto gone = std::move(sender); }
        EXPECT_EQ(receiver.wait(), OneShotResult<Evicted>(Closed{}));  // left the list, not evicted
    }
    {
        auto [sender, receiver] = make_oneshot<bool>();
        { auto gone = std::move(receiver); }
        EXPECT_FALSE(sender.send(true));  // the waiter is gone; ignored
    }
    {
        auto [sender, receiver] = make_oneshot<bool>();
        std::thread answer([&] { (void)sender.send(false); });
        EXPECT_EQ(receiver.wait(), OneShotResult<bool>(false));
        answer.join();
    }
}

// --- poisoning -------------------------------------------------------------------

TEST(GuardedLock, AHolderLeftByAnExceptionPoisonsTheLockForGood) {
    // A lock released in the normal way leaves the value usable, which the read of 2 shows before
    // the failing holder comes.
    Guarded<int> value(1);
    { *value.lock() = 2; }
    EXPECT_EQ(*value.lock(), 2);
    try {
        // The holder has to be a named local: it is then alive at the throw and is destroyed by
        // the unwinding, which is what marks the lock.
        auto locked = value.lock();
        *locked = 3;
        throw std::runtime_error("half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THROW((void)value.lock(), LockPoisoned);
    // The second attempt shows that a refused lock does not clear the mark.
    EXPECT_THROW((void)value.lock(), LockPoisoned);
}

TEST(GuardedLock, OnlyAWriterPoisonsTheReaderWriterLock) {
    SharedGuarded<int> value(1);
    try {
        // A reader cannot have left the value half changed, so its unwinding does no harm and the
        // next read still gives 1.
        auto reading = value.read();
        throw std::runtime_error("reader");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(*value.read(), 1);
    try {
        auto writing = value.write();
        throw std::runtime_error("writer");
    } catch (const std::runtime_error&) {
    }
    // After a writer's unwinding both ways in are refused, reading as well as writing.
    EXPECT_THROW((void)value.read(), LockPoisoned);
    EXPECT_THROW((void)value.write(), LockPoisoned);
}

}  // namespace
}  // namespace mirevo
