// The delayed disconnect notice: what happens to the phone during the 60 s wait decides
// whether one toast appears. The wait moves a fake clock instead of sleeping.
#include "app/state/disconnect_notice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/text/language.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "tests/app/state/named_case.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

// What the relay and the user do while the notice waits, at the moment it starts waiting
// (meanwhile_at: how far into the wait).
struct DisconnectCase {
    // Becomes the end of the test's name, so it may hold letters, digits and underscores but no
    // spaces.
    std::string name;
    // Must lie within the 60 s wait, as the clock is moved on by the rest afterwards: 45 s in,
    // then 15 s more.
    std::chrono::seconds meanwhile_at;
    // Changes the recorded times directly, or sets a flag that the test's sources act on
    // afterwards; `now` already includes meanwhile_at.
    std::function<void(DisconnectTimes&, SteadyInstant now, bool& paired, bool& notifications_off)> meanwhile;
    bool toast;
};

class DisconnectNoticeTest : public ::testing::TestWithParam<DisconnectCase> {
protected:
    // toasts_ is built from the three members declared before it, so it must stay the last one.
    // The file "notifications-off" does not exist yet, which leaves notifications on.
    DisconnectNoticeTest() : toasts_(ToastSettings{folder_ / "notifications-off", std::nullopt}, notifier_, clock_) {}

    test::TempFolder folder_;
    std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    Toasts toasts_;
};

TEST_P(DisconnectNoticeTest, ToastsOnlyForAPairedPhoneThatStayedAway) {
    const auto& c = GetParam();
    const std::string phone = "0123456789abcdef0123456789abcdef";
    // The relay records the session's end, then starts the notice.
    toasts_.disconnect_times.lock()->emplace(phone, clock_->steady_now());

    bool paired = true;
    bool notifications_off = false;
    std::vector<std::chrono::seconds> waits;
    const DisconnectNoticeSources sources{
        .paired_phone_name = [&](std::string_view id) -> std::optional<std::string> {
            EXPECT_EQ(id, phone);
            // Reads the flag at the moment of the call, so a phone forgotten during the wait is
            // noticed by a lookup made after it.
            if (!paired) return std::nullopt;
            return std::string("Ann's phone");
        },
        .wait =
            [&](std::chrono::seconds delay) {
                waits.push_back(delay);
                clock_->advance(c.meanwhile_at);
                // What lock() returns lives to the end of this statement, so the case changes the
                // times while holding them.
                c.meanwhile(*toasts_.disconnect_times.lock(), clock_->steady_now(), paired, notifications_off);
                // Creates the very file whose path the fixture gave to ToastSettings, so the
                // switch is found on disk and not passed in.
                if (notifications_off) std::ofstream(folder_ / "notifications-off") << "1";
                clock_->advance(delay - c.meanwhile_at);
            },
    };
    // The fake wait returns at once, so the whole minute has been played through when this call
    // returns.
    notify_disconnected(toasts_, phone, sources);

    // Checked in every case: one wait of the full 60 s, not several short ones, even when no toast
    // follows.
    EXPECT_EQ(waits, std::vector<std::chrono::seconds>{60s});
    const auto shown = notifier_->shown();
    if (!c.toast) {
        EXPECT_TRUE(shown.empty());
        return;
    }
    // Stops on a wrong count, since shown[0] is read next.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, translate("notify.disconnected.title", {{"name", "Ann's phone"}}));
    EXPECT_EQ(shown[0].body, translate("notify.disconnected.body"));
    EXPECT_EQ(shown[0].action, std::nullopt);
    EXPECT_EQ(shown[0].tag, std::nullopt);
    EXPECT_FALSE(shown[0].sticky);
}

// Each row changes one thing during the wait, and only the row that changes nothing expects a
// toast.
INSTANTIATE_TEST_SUITE_P(
    Meanwhile, DisconnectNoticeTest,
    ::testing::Values(
        DisconnectCase{"stayed_away", 30s, [](auto&, auto, bool&, bool&) {}, true},
        DisconnectCase{"came_back_within_60_s", 30s,
                       [](DisconnectTimes& times, auto, bool&, bool&) { times.clear(); }, false},
        DisconnectCase{"came_back_and_went_away_again", 30s,
                       [](DisconnectTimes& times, SteadyInstant now, bool&, bool&) {
                           // The phone is away again when the wait ends, but its entry now says 30
                           // s later than the one the notice started from. At 60 s it has been
                           // gone for just 30 s, so this notice stays silent.
                           times.begin()->second = now;
                       },
                       false},
        DisconnectCase{"forgotten_meanwhile", 45s, [](auto&, auto, bool& paired, bool&) { paired = false; }, false},
        DisconnectCase{"notifications_switched_off", 10s,
                       [](auto&, auto, bool&, bool& notifications_off) { notifications_off = true; }, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirevo
