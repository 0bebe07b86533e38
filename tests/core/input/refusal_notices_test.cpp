// Input refusal notices against a fake clock: when episodes begin, when toasts may come,
// what the unblocking and the watcher clear, and the texts of the toast.
#include "core/input/refusal_notices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "tests/core/input/fake_input_shell.hpp"
#include "tests/support/blocked_thread.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using testing_support::RecordingRefusalHost;

// One fake clock serves both the host and the callback, so the times they record agree and move
// only when a test moves them. Members are built in declaration order: the callback takes the host
// and the clock, so it has to stay below them.
class RefusalTest : public testing::Test {
protected:
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::chrono::steady_clock::time_point start = clock->steady_now();
    std::shared_ptr<RecordingRefusalHost> host = std::make_shared<RecordingRefusalHost>(clock);
    std::shared_ptr<platform::FakeForeground> foreground = std::make_shared<platform::FakeForeground>();
    BlockedCallback callback{host, clock};

    // Moves the clock to a time counted from the start, not by an amount. With the clock at 2000
    // ms, at(5000ms) advances it by 3000 ms. The steps of a table therefore have to be in
    // ascending time.
    void at(std::chrono::milliseconds when) { clock->advance(start + when - clock->steady_now()); }
};

// --- A table of refusals and unblockings. After each step, the totals so far.

enum class Action { blocked, unblocked, watch_normal, watch_elevated };
// A row such as {5000ms, blocked, false, 1, 1, 2} reads: at 5 s comes a refusal with no Bluetooth
// phone, and by then there has been one toast, one telemetry event and two changed signals in all.
struct RefusalStep {
    std::chrono::milliseconds at;
    Action action;
    bool bluetooth = false;
    int toasts, telemetry, changed;
};
struct RefusalCase {
    const char* name;
    std::vector<RefusalStep> steps;
};
// Makes GoogleTest print the case's name beside a failed parameter. The suite below has no name
// generator, so the test names themselves carry only an index.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTimes : public RefusalTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTimes, ToastTelemetryAndChangedFollowTheEpisodes) {
    int index = 0;
    for (const auto& step : GetParam().steps) {
        at(step.at);
        // Set before the action, since the refusal decides on its toast from the value of that
        // moment.
        host->bluetooth = step.bluetooth;
        switch (step.action) {
            case Action::blocked: callback.on_input_blocked(std::string("Setup")); break;
            case Action::unblocked: on_input_unblocked(*host); break;
            // The watcher's check is called directly here, without its thread, so the outcome
            // depends on the fake clock and the elevation alone.
            case Action::watch_normal:
                foreground->set_elevated(false);
                (void)check_input_unblocked(*host, *foreground);
                break;
            case Action::watch_elevated:
                foreground->set_elevated(true);
                (void)check_input_unblocked(*host, *foreground);
                break;
        }
        EXPECT_EQ(host->toasts.size(), static_cast<std::size_t>(step.toasts)) << "step " << index;
        EXPECT_EQ(host->captures.size(), static_cast<std::size_t>(step.telemetry)) << "step " << index;
        EXPECT_EQ(host->changed, step.changed) << "step " << index;
        ++index;
    }
    // One log line per episode, beside its telemetry event.
    EXPECT_EQ(host->log.size(), host->captures.size());
    for (const auto& line : host->log) EXPECT_EQ(line, "input_refused:admin_window");
}

// Three rules meet in these tables. Repeats count from the last one that passed: after 0 ms, 4999
// ms is dropped and 5000 ms emits changed, yet without a second toast while the notice time is
// kept. Unblocking forgets that time but not the five seconds: after a toast at 0 ms and an
// unblocking at 1000 ms, the refusal at 3000 ms opens an episode with telemetry, and the toast
// waits until 5000 ms. With Bluetooth the toast comes 25 s after the episode began, so one begun
// at 40000 ms shows it at 65000 ms.
INSTANTIATE_TEST_SUITE_P(
    Episodes, RefusalTimes,
    testing::Values(
        RefusalCase{"TwoRefusalsTwoSecondsApartGiveOneToastAndOneChanged",
                    {{0ms, Action::blocked, false, 1, 1, 1}, {2000ms, Action::blocked, false, 1, 1, 1}}},
        RefusalCase{"RefusalsFiveSecondsApartPassTheGateButMayNotifyHoldsTheToast",
                    {{0ms, Action::blocked, false, 1, 1, 1}, {4999ms, Action::blocked, false, 1, 1, 1},
                     {5000ms, Action::blocked, false, 1, 1, 2}, {10000ms, Action::blocked, false, 1, 1, 3}}},
        RefusalCase{"WithBluetoothPhonesNoToastBeforeTwentyFiveSeconds",
                    {{0ms, Action::blocked, true, 0, 1, 0}, {10000ms, Action::blocked, true, 0, 1, 0},
                     {24999ms, Action::blocked, true, 0, 1, 0}, {25000ms, Action::blocked, true, 1, 1, 1}}},
        RefusalCase{"BluetoothGoneMidEpisodeToastsAtOnce",
                    {{0ms, Action::blocked, true, 0, 1, 0}, {3000ms, Action::blocked, false, 1, 1, 1}}},
        RefusalCase{"SecondEpisodeTenSecondsLaterToastsAtOnce",
                    {{0ms, Action::blocked, false, 1, 1, 1}, {2000ms, Action::unblocked, false, 1, 1, 2},
                     {12000ms, Action::blocked, false, 2, 2, 3}}},
        RefusalCase{"NewEpisodeWithinFiveSecondsOfTheLastToastWaits",
                    {{0ms, Action::blocked, false, 1, 1, 1}, {1000ms, Action::unblocked, false, 1, 1, 2},
                     {3000ms, Action::blocked, false, 1, 2, 2}, {5000ms, Action::blocked, false, 2, 2, 3}}},
        RefusalCase{"BluetoothDelayCountsFromTheNewEpisode",
                    {{0ms, Action::blocked, true, 0, 1, 0}, {30000ms, Action::blocked, true, 1, 1, 1},
                     {31000ms, Action::unblocked, true, 1, 1, 2}, {40000ms, Action::blocked, true, 1, 2, 2},
                     {65000ms, Action::blocked, true, 2, 2, 3}}},
        RefusalCase{"WatcherLeavesAnElevatedWindowAndClearsANormalOne",
                    {{0ms, Action::blocked, false, 1, 1, 1}, {1000ms, Action::watch_elevated, false, 1, 1, 1},
                     {2000ms, Action::watch_normal, false, 1, 1, 2}, {3000ms, Action::watch_normal, false, 1, 1, 2},
                     {9000ms, Action::blocked, false, 2, 2, 3}}}));

// --- What one refusal records, and what clearing undoes.

TEST_F(RefusalTest, FirstRefusalRecordsTheEpisodeAndShowsTheToast) {
    // With Bluetooth on, the toast would wait 25 s and the telemetry text below would differ.
    host->bluetooth = false;
    callback.on_input_blocked(std::string("Taskmgr"));
    EXPECT_EQ(host->blocked_app, "Task Manager");
    EXPECT_EQ(host->blocked_program, "Task Manager");
    // An ASSERT, because the next lines dereference the notice.
    ASSERT_TRUE(host->notice);
    EXPECT_EQ(host->notice->first, "input_blocked");
    // The clock has not moved since the refusal, so the two times are equal.
    EXPECT_EQ(host->notice->second, clock->steady_now());
    // The properties are compared as JSON text, so the order of the keys counts too.
    EXPECT_THAT(host->captures, testing::ElementsAre(std::pair<std::string, std::string>{
                                    "desktop_input_refused", R"({"bluetooth":false,"reason":"admin_window"})"}));
    EXPECT_THAT(host->toasts, testing::ElementsAre(Toast{.title = "notify.blocked.title{app=Task Manager}",
                                                         .body = "notify.blocked.body",
                                                         .action = std::nullopt,
                                                         .tag = "blocked",
                                                         .warning_picture = true}));
}

TEST_F(RefusalTest, DisplayNamesAndToastTitles) {
    // The lookup of display names is case-sensitive: "Taskmgr" becomes "Task Manager", while
    // "taskmgr" and "TASKMGR" are shown as they came. A missing name and an empty one end up the
    // same, with an empty name and the title that names no program.
    const struct {
        std::optional<std::string> program;
        const char* shown;
        const char* title;
    } cases[] = {
        {"Taskmgr", "Task Manager", "notify.blocked.title{app=Task Manager}"},
        {"taskmgr", "taskmgr", "notify.blocked.title{app=taskmgr}"},
        {"TASKMGR", "TASKMGR", "notify.blocked.title{app=TASKMGR}"},
        {std::nullopt, "", "notify.blocked.title.front"},
        {"", "", "notify.blocked.title.front"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blocked_display_name(c.program), c.shown);
        // Each case needs its own host and callback. The clock stands still, so on a shared host
        // the second case would fall within five seconds of the first one's toast and show none.
        const auto fresh = std::make_shared<RecordingRefusalHost>(clock);
        BlockedCallback cb(fresh, clock);
        cb.on_input_blocked(c.program);
        ASSERT_EQ(fresh->toasts.size(), 1u);
        EXPECT_EQ(fresh->toasts[0].title, c.title);
        // An empty name still counts as recorded; the view's name is none then.
        EXPECT_EQ(fresh->blocked_app, std::optional<std::string>(c.shown));
        // *c.shown is the first character, which is zero for an empty name.
        EXPECT_EQ(fresh->blocked_program, *c.shown ? std::optional<std::string>(c.shown) : std::nullopt);
    }
}

TEST_F(RefusalTest, UnblockingClearsOnlyItsOwnNoticeAndLetsTheNextToastThrough) {
    callback.on_input_blocked(std::string("Setup"));
    on_input_unblocked(*host);
    EXPECT_FALSE(host->notice);
    EXPECT_FALSE(host->blocked_app);
    // This kept time is what holds back repeat toasts within an episode. Once it is gone, the next
    // episode may toast without waiting for it to run out.
    EXPECT_FALSE(host->notice_times.contains("input_blocked"));
    EXPECT_THAT(host->removed_toasts, testing::ElementsAre("blocked"));
    EXPECT_EQ(host->blocked_program, "Setup") << "the name stays; the notice no longer points at it";

    // A notice of another kind has taken the place. The second unblocking has to compare the kind
    // before it clears anything.
    host->set_notice("public_network", clock->steady_now());
    on_input_unblocked(*host);
    ASSERT_TRUE(host->notice);
    EXPECT_EQ(host->notice->first, "public_network");
}

TEST_F(RefusalTest, WithoutAppNothingHappensButUnblockingStillEmitsChanged) {
    // Makes the host behave as if no app were registered. The refusal then leaves no trace at all,
    // while the unblocking still emits changed but has no toast to remove.
    host->registered = false;
    callback.on_input_blocked(std::string("Setup"));
    EXPECT_FALSE(host->blocked_app);
    EXPECT_TRUE(host->captures.empty());
    EXPECT_TRUE(host->toasts.empty());
    EXPECT_EQ(host->changed, 0);
    on_input_unblocked(*host);
    EXPECT_EQ(host->changed, 1);
    EXPECT_TRUE(host->removed_toasts.empty());
}

TEST_F(RefusalTest, WatcherDoesNothingWithoutARecordOrAWindowInFront) {
    // The check returns true only when it cleared something. It fails here for want of a record,
    // then for want of a window in front, and succeeds once both are there and the window is not
    // elevated.
    EXPECT_FALSE(check_input_unblocked(*host, *foreground));
    // A refusal without a program name still makes a record, with an empty name.
    callback.on_input_blocked(std::nullopt);
    foreground->set_present(false);
    EXPECT_FALSE(check_input_unblocked(*host, *foreground));
    foreground->set_present(true);
    EXPECT_TRUE(check_input_unblocked(*host, *foreground));
    EXPECT_FALSE(host->blocked_app);
}

// Up to 20 s on the real clock, for the watcher's own thread.
template <class Condition>
bool wait_until(Condition condition) {
    // The condition is tested before the deadline, so one that comes true during the last sleep
    // still counts. A timeout returns false and leaves it to the caller to fail the test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST_F(RefusalTest, WatcherThreadClearsARefusalOnceTheWindowInFrontIsNotElevated) {
    callback.on_input_blocked(std::string("Setup"));
    foreground->set_elevated(true);
    // The init-captures copy the shared pointers, so the watcher's thread holds its own references
    // and does not reach through the fixture's this.
    test::WatchedThread watcher([host = host, foreground = foreground](std::stop_token stop) {
        watch_input_unblocked(stop, host, foreground, 5ms);
    });
    // Two queries give the watcher more than one look at the elevated window before the record is
    // checked.
    ASSERT_TRUE(wait_until([&] { return foreground->elevation_queries() >= 2; }));
    EXPECT_TRUE(host->has_blocked_app()) << "an elevated window keeps the refusal";
    foreground->set_elevated(false);
    EXPECT_TRUE(wait_until([&] { return !host->has_blocked_app(); }));
    EXPECT_TRUE(watcher.stop_and_wait(30s));
}

// Between episodes the watcher sleeps without a timer; the episode's first refusal wakes it,
// and from then on it looks every round until the window in front is no longer elevated.
TEST_F(RefusalTest, WatcherWithAWakeSleepsBetweenEpisodesAndWakesAtTheFirstRefusal) {
    auto wake = std::make_shared<UnblockWake>();
    // The fixture's callback was built without a wake and could not rouse this watcher, so the
    // test makes one that shares it.
    BlockedCallback waking{host, clock, wake};
    foreground->set_elevated(true);
    test::WatchedThread watcher([host = host, foreground = foreground, wake](std::stop_token stop) {
        watch_input_unblocked(stop, host, foreground, 5ms, wake);
    });
    ASSERT_TRUE(watcher.wait_until_asleep());
    // Taken only once the watcher sleeps, so that its reads at startup are already counted.
    const int reads = host->record_reads.load();
    // Asleep again for a hundred 5 ms rounds' time: a watcher that polled would have read.
    ASSERT_TRUE(watcher.wait_until_asleep());
    EXPECT_EQ(host->record_reads.load(), reads) << "the watcher woke with nothing recorded";
    EXPECT_EQ(foreground->elevation_queries(), 0);

    // The second pass shows that the wake works again after a record has been cleared.
    for (int episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE(episode);
        // The first pass leaves the window not elevated. Without this line the watcher could clear
        // the second refusal before the test sees it held.
        foreground->set_elevated(true);
        // The count runs on across episodes, so the wait below needs two more than now: from 5 it
        // waits for 7.
        const int queries = foreground->elevation_queries();
        waking.on_input_blocked(std::string("Setup"));
        ASSERT_TRUE(wait_until([&] { return foreground->elevation_queries() >= queries + 2; }));
        EXPECT_TRUE(host->has_blocked_app()) << "an elevated window keeps the refusal";
        foreground->set_elevated(false);
        EXPECT_TRUE(wait_until([&] { return !host->has_blocked_app(); }));
        // Asleep once more between the episodes.
        ASSERT_TRUE(watcher.wait_until_asleep());
        const int after = host->record_reads.load();
        ASSERT_TRUE(watcher.wait_until_asleep());
        EXPECT_EQ(host->record_reads.load(), after);
    }
    EXPECT_TRUE(watcher.stop_and_wait(30s));
}

TEST_F(RefusalTest, WatcherThreadEndsAtAStopWhileItWaits) {
    // Between rounds an hour apart: only the stop can end this wait.
    test::WatchedThread watcher([host = host, foreground = foreground](std::stop_token stop) {
        watch_input_unblocked(stop, host, foreground, 1h);
    });
    ASSERT_TRUE(watcher.wait_until_asleep());
    EXPECT_TRUE(watcher.stop_and_wait(30s)) << "the watcher's wait went on after the stop";
    // And while it sleeps between episodes.
    auto wake = std::make_shared<UnblockWake>();
    // With a wake and nothing recorded, this watcher waits for the first refusal instead of the
    // next round, which is a different wait for the stop to end.
    test::WatchedThread resting([host = host, foreground = foreground, wake](std::stop_token stop) {
        watch_input_unblocked(stop, host, foreground, 1h, wake);
    });
    ASSERT_TRUE(resting.wait_until_asleep());
    EXPECT_TRUE(resting.stop_and_wait(30s)) << "the resting watcher's wait went on after the stop";
}

}  // namespace
}  // namespace mirevo
