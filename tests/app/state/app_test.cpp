// App's slot in the shell, the main window's visibility as other threads see it, and the
// small rules over the notice and the flyout's hide time.
#include "app/state/app.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_notifier.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

class AppFixture : public ::testing::Test {
protected:
    // Each call builds a new App over the same notifier_ and clock_, so a test can move the time
    // or read the shown toasts through the fixture after the App exists.
    std::shared_ptr<App> make_app() {
        return std::make_shared<App>(AppParts{
            .system_name = "DESK",
            .files = settings_files("/data/app.mirevo.desktop"),
            .toast_image = std::filesystem::path("/data/app.mirevo.desktop/warning.png"),
            .notifier = notifier_,
            .clock = clock_,
            .telemetry = telemetry_stand_in(),
            .server = nullptr,
            .autostart = nullptr,
            .place = "hidden",
        });
    }
    std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
};

TEST_F(AppFixture, StartsWithSetupsValues) {
    const auto app = make_app();
    EXPECT_EQ(app->system_name, "DESK");
    EXPECT_EQ(app->port, 47820);
    EXPECT_EQ(*app->place.lock(), "hidden");
    EXPECT_EQ(app->toasts.settings.notifications_off, "/data/app.mirevo.desktop/notifications-off");
    EXPECT_EQ(app->toasts.settings.image, "/data/app.mirevo.desktop/warning.png");
    // The fake clock moves only when a test advances it, so the start time taken while building
    // the App still equals the time read here.
    EXPECT_EQ(app->toasts.started_at, clock_->steady_now());
    EXPECT_EQ(*app->notice.lock(), std::nullopt);
    EXPECT_EQ(*app->bt_phones.lock(), std::nullopt);
    EXPECT_EQ(*app->tray.lock(), nullptr);
    EXPECT_FALSE(app->add_open.load());
    EXPECT_FALSE(app->input_monitor.load());
    EXPECT_FALSE(app->pad_seen.load());
    // Unlike the other flags checked here, this one starts as true.
    EXPECT_TRUE(app->network_asked.load());
    EXPECT_FALSE(app->driver_busy.load());
}

TEST_F(AppFixture, TheSlotKeepsTheFirstAppAndDropsLaterOnes) {
    AppSlot slot;
    EXPECT_EQ(slot.get(), nullptr);
    const auto first = make_app();
    const auto second = make_app();
    EXPECT_TRUE(slot.store(first));
    EXPECT_FALSE(slot.store(second));
    EXPECT_EQ(slot.get(), first);
    // One owner is left, the local variable, so a refused store must also let go of the pointer it
    // was handed.
    EXPECT_EQ(second.use_count(), 1) << "the dropped one is not kept";
}

TEST_F(AppFixture, ThreadsThatStartedEarlierSeeTheAppOnceStored) {
    AppSlot slot;
    std::atomic<bool> seen{false};
    // The thread may run before or after the store. It spins on get() until an app appears, so
    // both orders end the same way.
    std::jthread waiter([&] {
        while (slot.get() == nullptr) std::this_thread::yield();
        seen = slot.get()->system_name == "DESK";
    });
    // The pointer passed in is a temporary, so from here on the slot alone keeps the app alive for
    // the waiting thread.
    ASSERT_TRUE(slot.store(make_app()));
    // Joining first makes sure that the waiter has written its result before it is read.
    waiter.join();
    EXPECT_TRUE(seen.load());
}

TEST_F(AppFixture, TheMainWindowIsVisibleOnlyWhenShownAndNotMinimised) {
    const auto app = make_app();
    // All four combinations are listed. A window that is minimised but not shown counts as hidden
    // too.
    const struct {
        bool shown, minimised, visible;
    } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
    for (const auto& c : cases) {
        app->main_shown = c.shown;
        app->main_minimised = c.minimised;
        EXPECT_EQ(main_window_visible(*app), c.visible) << c.shown << c.minimised;
    }
}

TEST_F(AppFixture, ANoticeIsShownForLessThan600Seconds) {
    const auto app = make_app();
    set_notice(*app, "input_blocked");
    EXPECT_EQ(shown_notice(*app), (Notice{"input_blocked", clock_->steady_now()}));
    // 599 s + 999 ms is 1 ms short of the limit, so the notice still shows. The next 1 ms makes
    // its age exactly 600 s and it is gone: the limit itself is excluded.
    clock_->advance(599s + 999ms);
    EXPECT_TRUE(shown_notice(*app).has_value());
    clock_->advance(1ms);
    EXPECT_EQ(shown_notice(*app), std::nullopt);
    EXPECT_TRUE(app->notice.lock()->has_value()) << "an old notice stays stored";
}

TEST_F(AppFixture, ClearingANoticeOfOneKindLeavesAnother) {
    const auto app = make_app();
    set_notice(*app, "pairing_closed");
    // The stored notice is of the kind "pairing_closed", so this call must leave it alone. Only
    // the call with the matching kind empties the slot.
    clear_notice_of_kind(*app, "input_blocked");
    ASSERT_TRUE(app->notice.lock()->has_value());
    clear_notice_of_kind(*app, "pairing_closed");
    EXPECT_FALSE(app->notice.lock()->has_value());
}

TEST_F(AppFixture, TheFlyoutHideTimeIsTakenOnce) {
    const auto app = make_app();
    EXPECT_EQ(take_flyout_hidden_at(*app), std::nullopt);
    *app->flyout_hidden_at.lock() = clock_->steady_now();
    // Taking the time also empties the slot, so the same hide is not reported twice.
    EXPECT_EQ(take_flyout_hidden_at(*app), clock_->steady_now());
    EXPECT_EQ(take_flyout_hidden_at(*app), std::nullopt);
}

TEST_F(AppFixture, ToastsGoThroughTheAppsNotifier) {
    const auto app = make_app();
    show_toast(app->toasts, "T", "B", std::nullopt, {std::string("blocked"), true});
    // This stops the test when the list is empty, as the next line indexes its first element.
    ASSERT_EQ(notifier_->shown().size(), 1u);
    EXPECT_EQ(notifier_->shown()[0].image_uri, "file:///data/app.mirevo.desktop/warning.png");
}

}  // namespace
}  // namespace mirevo
