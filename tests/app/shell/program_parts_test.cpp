/*
 * Checks the parts the program builds from its shell and app state against the fixture's fakes.
 * The network watch host is followed to where its calls end: toasts in the notifier, notice limits
 * in the app's own record, events in the shared log. The driver commands are called with a reply
 * slot, and both their answer and the busy flag are checked afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/shell/program_parts.hpp"
#include "app/text/language.hpp"
#include "tests/app/commands/app_fixture.hpp"

namespace mirevo {
namespace {

class ProgramParts : public test::AppFixture {
protected:
    // Shared with the host under test, so the test reads the same log the host writes to.
    std::shared_ptr<RecentEvents> log_ = std::make_shared<RecentEvents>(clock_);
};

TEST_F(ProgramParts, NetworkToastsReachTheNotifierAsBuilt) {
    struct Case {
        const char* label;
        NetworkToast toast;
        std::optional<platform::NotificationAction> action;
        std::optional<std::string> tag;
    };
    // A label and its target together become one action. The plain toast has neither these nor a
    // tag, and must arrive with both unset.
    const Case cases[] = {
        {"public warning", {"Public network", "Phones cannot connect", "Open settings", "ms-settings:network", "public", true},
         platform::NotificationAction{"Open settings", "ms-settings:network"}, "public"},
        {"plain, untagged", {"Title", "Body", "", "", "", false}, std::nullopt, std::nullopt},
    };
    Shell shell;
    const auto host = program_network_watch_host(shell, app_, log_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host->show_toast(c.toast);
        // An ASSERT, because back() on an empty list is undefined.
        ASSERT_FALSE(notifier_->shown().empty());
        const platform::Notification shown = notifier_->shown().back();
        EXPECT_EQ(shown.title, c.toast.title);
        EXPECT_EQ(shown.body, c.toast.body);
        EXPECT_EQ(shown.action, c.action);
        EXPECT_EQ(shown.tag, c.tag);
        EXPECT_EQ(shown.sticky, c.toast.sticky);
    }
    host->remove_toast("public");
    EXPECT_EQ(notifier_->withdrawn(), std::vector<std::string>{"public"});
}

TEST_F(ProgramParts, NetworkWatchHostKeepsAppsNoticeLimitAndTheLog) {
    Shell shell;
    const auto host = program_network_watch_host(shell, app_, log_);
    // Asking also uses up the notice: the first yes is remembered, so the same key is refused
    // right after, until its time is forgotten.
    EXPECT_TRUE(host->may_notify("public"));
    EXPECT_FALSE(host->may_notify("public"));
    EXPECT_FALSE(mirevo::may_notify(app_->toasts, "public"));  // the same limit as App's
    host->forget_notice_time("public");
    EXPECT_TRUE(host->may_notify("public"));

    host->log_event("network:public");
    ASSERT_EQ(log_->entries().size(), 1u);
    EXPECT_EQ(log_->entries()[0].message, "network:public");
}

TEST_F(ProgramParts, TheDriverCommandsSayNoDriverIsNeededHereAndLeaveTheFlag) {
    // The pad is a uinput device on this system: whether or not a change is said to run,
    // both commands answer the same and touch nothing.
    Shell shell;
    const auto commands = program_driver_commands(shell, app_, DriverRelease{});
    // The flag is set by the test before each call and must hold the same value after it, so a
    // command that sets or clears it on the way out is caught in one of the two rounds.
    for (const bool busy : {false, true}) {
        for (const bool install : {true, false}) {
            SCOPED_TRACE(std::string(install ? "install" : "uninstall") + (busy ? " while busy" : ""));
            app_->driver_busy.store(busy);
            std::promise<CommandReply> answered;
            ReplySlot slot([&answered](CommandReply reply) { answered.set_value(std::move(reply)); });
            if (install) {
                commands->install_gamepad_driver(std::move(slot));
            } else {
                commands->uninstall_gamepad_driver(std::move(slot));
            }
            auto future = answered.get_future();
            // The limit turns a reply that never comes into a failure; get() alone would block for
            // ever.
            ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const CommandReply reply = future.get();
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), translate("error.driver.not_needed"));
            EXPECT_EQ(app_->driver_busy.load(), busy);
        }
    }
}

}  // namespace
}  // namespace mirevo
