// The bounded broadcast behind the server events: order, lag reporting, the receivers'
// independence, closing, and waiting from a thread or an Asio coroutine.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/server/broadcast.hpp"
#include "core/server/broadcast_async.hpp"

namespace mirevo {
namespace {

// What a receiver takes until nothing is there: values as themselves, a lag as -missed.
std::vector<long> drain(BroadcastReceiver<int>& receiver) {
    // Stops at the first empty try_receive without blocking. The tests send values of 0 or more,
    // so a negative entry can only be a lag report.
    std::vector<long> out;
    while (auto got = receiver.try_receive()) {
        if (auto* value = std::get_if<int>(&*got)) {
            out.push_back(*value);
        } else if (auto* lag = std::get_if<Lagged>(&*got)) {
            out.push_back(-static_cast<long>(lag->missed));
        } else {
            // Closed is handed out again on each call, so without the break this loop would not
            // end.
            ADD_FAILURE() << "closed while senders live";
            break;
        }
    }
    return out;
}

// Both ends are included; last below first gives an empty list, as range(0, -1) does for the
// nothing_sent case.
std::vector<long> range(long first, long last) {
    std::vector<long> out;
    for (long v = first; v <= last; ++v) out.push_back(v);
    return out;
}

// Here missed is what sent exceeds capacity by: 200 values through a capacity of 64 lose 136.
struct LagCase {
    const char* label;
    std::size_t capacity;
    int sent;           // values 0 .. sent-1, none read meanwhile
    long missed;        // 0: no lag report
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ASlowReceiverIsToldWhatItMissedAndGoesOnFromTheOldestKept) {
    const LagCase& c = GetParam();
    auto sender = make_broadcast<int>(c.capacity);
    auto receiver = sender.subscribe();
    for (int v = 0; v < c.sent; ++v) ASSERT_TRUE(sender.send(v));

    std::vector<long> expected;
    if (c.missed > 0) expected.push_back(-c.missed);
    // Values count up from 0, so the number of lost values is also the oldest value kept. Three
    // values through a capacity of 1 give -2, then 2.
    const auto kept = range(c.missed, c.sent - 1);
    expected.insert(expected.end(), kept.begin(), kept.end());
    EXPECT_EQ(drain(receiver), expected);

    // Caught up: it takes new values one by one again.
    ASSERT_TRUE(sender.send(1000));
    EXPECT_EQ(drain(receiver), std::vector<long>{1000});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastLag,
    ::testing::Values(LagCase{"full_but_not_over", 64, 64, 0}, LagCase{"one_over_64", 64, 65, 1},
                      LagCase{"far_behind", 64, 200, 136}, LagCase{"capacity_one", 1, 3, 2},
                      LagCase{"nothing_sent", 64, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Each receiver has its own position in the shared channel. The fast one drains after each send
// and never has more than one value waiting; the slow one reads after ten sends through a capacity
// of 4, so it loses 0 to 5 and is told 6.
TEST(Broadcast, ALagIsReportedOnlyOnceAndOnlyToTheReceiverThatFellBehind) {
    auto sender = make_broadcast<int>(4);
    auto slow = sender.subscribe();
    auto fast = sender.subscribe();
    std::vector<long> fast_seen;
    for (int v = 0; v < 10; ++v) {
        ASSERT_TRUE(sender.send(v));
        auto got = drain(fast);
        fast_seen.insert(fast_seen.end(), got.begin(), got.end());
    }
    EXPECT_EQ(fast_seen, range(0, 9));
    EXPECT_EQ(drain(slow), (std::vector<long>{-6, 6, 7, 8, 9}));
    // The second drain is empty: neither the report nor the values come again.
    EXPECT_EQ(drain(slow), std::vector<long>{});
}

TEST(Broadcast, AReceiverGetsOnlyWhatIsSentAfterItSubscribed) {
    auto sender = make_broadcast<int>(64);
    EXPECT_FALSE(sender.send(1));  // nobody listens: dropped
    auto early = sender.subscribe();
    ASSERT_TRUE(sender.send(2));
    auto late = sender.subscribe();
    ASSERT_TRUE(sender.send(3));
    EXPECT_EQ(drain(early), (std::vector<long>{2, 3}));
    EXPECT_EQ(drain(late), (std::vector<long>{3}));
}

// A value sent while nobody listens is not stored for a later subscriber, even though the channel
// has had a receiver before.
TEST(Broadcast, SendingWithEveryReceiverGoneDropsTheValue) {
    auto sender = make_broadcast<int>(64);
    { auto gone = sender.subscribe(); }
    EXPECT_EQ(sender.receiver_count(), 0u);
    EXPECT_FALSE(sender.send(1));
    auto fresh = sender.subscribe();
    EXPECT_EQ(drain(fresh), std::vector<long>{});
}

TEST(Broadcast, ReceiversTakeWhatIsLeftThenSeeClosedOnceEverySenderIsGone) {
    // The optionals let the test end each sender's life at a chosen point.
    std::optional<BroadcastSender<int>> sender = make_broadcast<int>(64);
    auto receiver = sender->subscribe();
    // A copy counts as a sender of its own, so the reset of the original below does not close the
    // channel.
    std::optional<BroadcastSender<int>> copy = *sender;
    ASSERT_TRUE(sender->send(1));
    sender.reset();
    ASSERT_TRUE(copy->send(2));  // one sender is still alive
    copy.reset();

    EXPECT_EQ(receiver.receive(), Received<int>(1));
    EXPECT_EQ(receiver.receive(), Received<int>(2));
    // Closed comes only after the two stored values, and receive returns it instead of blocking.
    // It is not used up either: the try_receive below sees it again.
    EXPECT_EQ(receiver.receive(), Received<int>(Closed{}));
    EXPECT_EQ(receiver.try_receive(), std::optional<Received<int>>(Closed{}));
}

TEST(Broadcast, BlockingReceiveWakesWhenAnotherThreadSends) {
    auto sender = make_broadcast<int>(64);
    auto receiver = sender.subscribe();
    std::thread producer([&] {
        for (int v = 0; v < 100; ++v) (void)sender.send(v);
    });
    std::vector<long> seen;
    // Lost values count towards the 100 as well, otherwise the loop would wait for values that no
    // longer exist. If the producer finishes before the first receive, a lag of 36 and the 64
    // values kept make up the total. The sender outlives the loop, so Closed cannot turn up here.
    while (seen.size() < 100) {
        auto got = receiver.receive();
        if (auto* value = std::get_if<int>(&got)) {
            seen.push_back(*value);
        } else if (auto* lag = std::get_if<Lagged>(&got)) {
            seen.resize(seen.size() + lag->missed, -1);  // fine: the producer may outrun us
        }
    }
    producer.join();
    // Whatever was not lost arrived in sending order.
    long last = -1;
    for (long v : seen) {
        if (v < 0) continue;
        EXPECT_GT(v, last);
        last = v;
    }
    // The newest value is never the one dropped, so 99 arrives however far the receiver fell
    // behind.
    EXPECT_EQ(last, 99);
}

// With a capacity of 2 the sequence is fixed: 0 arrives, then 1, 2 and 3 are sent before the next
// receive, so 1 is lost. The coroutine sees a lag of 1, then 2 and 3, and after 3 the last sender
// goes away, which ends the loop with Closed.
TEST(BroadcastAsync, ACoroutineReceivesValuesLagAndClosedSentFromAnotherThread) {
    asio::io_context io;
    std::optional<BroadcastSender<int>> sender = make_broadcast<int>(2);
    auto receiver = sender->subscribe();
    std::vector<long> seen;
    bool closed = false;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                Received<int> got = co_await async_receive(receiver);
                if (auto* value = std::get_if<int>(&got)) {
                    seen.push_back(*value);
                    // The join makes the three sends finish before the next async_receive; without
                    // it the lag would depend on thread timing.
                    if (*value == 0) {
                        // Fall behind on purpose: three more arrive before the next receive.
                        std::thread([&] {
                            for (int v = 1; v <= 3; ++v) (void)sender->send(v);
                        }).join();
                    }
                    if (*value == 3) {
                        // Destroys the only sender on another thread, again joined, so the next
                        // receive finds the channel closed.
                        std::thread([&] { sender.reset(); }).join();
                    }
                } else if (auto* lag = std::get_if<Lagged>(&got)) {
                    seen.push_back(-static_cast<long>(lag->missed));
                } else {
                    closed = true;
                    co_return;
                }
            }
        },
        asio::detached);
    // The first value comes from another thread once the coroutine waits.
    std::thread first;
    asio::post(io, [&] { first = std::thread([&] { (void)sender->send(0); }); });
    // Returns once the coroutine has ended. The thread object is assigned by a handler inside this
    // call, so it can be joined only afterwards.
    io.run();
    first.join();

    EXPECT_EQ(seen, (std::vector<long>{0, -1, 2, 3}));
    EXPECT_TRUE(closed);
}

TEST(BroadcastAsync, AWaitKeepsTheContextRunningUntilAValueArrives) {
    asio::io_context io;
    auto sender = make_broadcast<int>(64);
    auto receiver = sender.subscribe();
    std::optional<std::error_code> result;
    // The wait reports only that something is ready; the value stays in the receiver until
    // try_receive takes it below. If the wait did not count as work for io, run could return after
    // the posted handler, with result still empty.
    async_wait_ready(receiver, asio::bind_executor(io, [&](std::error_code ec) { result = ec; }));
    std::thread producer;
    asio::post(io, [&] { producer = std::thread([&] { (void)sender.send(5); }); });
    io.run();  // returns only once the wait has completed
    producer.join();
    ASSERT_TRUE(result.has_value());
    // An error_code converts to false when there is no error.
    EXPECT_FALSE(*result);
    EXPECT_EQ(receiver.try_receive(), std::optional<Received<int>>(5));
}

TEST(BroadcastAsync, ACancelledWaitCompletesAbortedAndLeavesTheReceiverUsable) {
    asio::io_context io;
    auto sender = make_broadcast<int>(64);
    auto receiver = sender.subscribe();
    asio::cancellation_signal cancel;
    std::optional<std::error_code> result;
    // The handler carries both its executor, so it completes on io, and the slot through which the
    // signal reaches the wait.
    async_wait_ready(receiver, asio::bind_cancellation_slot(
                                   cancel.slot(), asio::bind_executor(io, [&](std::error_code ec) { result = ec; })));
    // Posted, so the cancellation is emitted from inside run, when the wait has already been
    // started.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, asio::error::operation_aborted);

    // A later send wakes nobody stale and is received normally.
    ASSERT_TRUE(sender.send(9));
    // The first run stopped the context when its work ran out, and a further run would return at
    // once without this restart. The second run gives a leftover completion the chance to show
    // itself before the value is taken.
    io.restart();
    io.run();
    EXPECT_EQ(receiver.try_receive(), std::optional<Received<int>>(9));
}

}  // namespace
}  // namespace mirevo
