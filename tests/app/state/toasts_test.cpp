// Toasts as one built value, the notifications-off marker, the picture's file URI and the
// per-kind notice limit against a fake clock.
#include "app/state/toasts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "tests/app/state/named_case.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using platform::Notification;
using platform::NotificationAction;
using test::PrintTo;

struct BuildCase {
    std::string name;
    std::optional<ToastAction> action;
    ToastNotice notice;
    // Whether the settings carry a picture path at all; it does not say that the toast will show
    // the picture.
    bool image_written;
    Notification expected;
};

class BuildToastTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildToastTest, CarriesTextsButtonTagAndPictureAsGiven) {
    const auto& c = GetParam();
    // The /data paths are only values here. The expected picture URI follows from the path alone,
    // and an empty image stands for a picture that could not be written.
    const ToastSettings settings{
        .notifications_off = "/data/notifications-off",
        .image = c.image_written ? std::optional<std::filesystem::path>("/data/warning.png") : std::nullopt,
    };
    EXPECT_EQ(build_toast(settings, "Title & <b>", "It's \"on\"", c.action, c.notice), c.expected);
}

// Repeats the title and body that the test passes to build_toast, so the two places must change
// together. A row states only the four parts that vary.
Notification toast(std::optional<NotificationAction> action, std::optional<std::string> tag, bool sticky,
                   std::optional<std::string> image) {
    return {.title = "Title & <b>",
            .body = "It's \"on\"",
            .action = std::move(action),
            .tag = std::move(tag),
            .sticky = sticky,
            .image_uri = std::move(image)};
}

// The same button in two types: ToastAction is what the caller hands in, NotificationAction is
// what must arrive in the notification.
const ToastAction open_settings{"Open settings", "settings:network"};
const NotificationAction open_settings_button{"Open settings", "settings:network"};

// The picture needs both a sticky notice and a written image. "plain" and "tag_without_sticky"
// have the image but are not sticky, and "sticky_without_written_picture" is sticky but has no
// image; none of them gets a URI.
INSTANTIATE_TEST_SUITE_P(
    Notices, BuildToastTest,
    ::testing::Values(
        // Texts go as they are: the notifier escapes the body where the service reads markup.
        BuildCase{"plain", std::nullopt, {}, true, toast(std::nullopt, std::nullopt, false, std::nullopt)},
        BuildCase{"button_without_sticky_has_no_picture", open_settings, {}, true,
                  toast(open_settings_button, std::nullopt, false, std::nullopt)},
        BuildCase{"sticky_warning_has_the_picture", std::nullopt, {"blocked", true}, true,
                  toast(std::nullopt, "blocked", true, "file:///data/warning.png")},
        BuildCase{"sticky_without_written_picture", open_settings, {"public", true}, false,
                  toast(open_settings_button, "public", true, std::nullopt)},
        BuildCase{"tag_without_sticky", std::nullopt, {"public", false}, true,
                  toast(std::nullopt, "public", false, std::nullopt)}),
    [](const auto& info) { return info.param.name; });

// Encoding works on UTF-8 bytes, not on characters: the letter U+00F6 is the two bytes C3 B6 and
// becomes %C3%B6. Slashes stay, since they separate the folders, and so do ~ _ - and the dot.
TEST(FileUri, PercentEncodesEveryByteThatIsNotPlainPath) {
    const struct {
        std::string path;
        std::string uri;
    } cases[] = {
        {"/home/ann/.local/share/app.mirevo.desktop/warning.png",
         "file:///home/ann/.local/share/app.mirevo.desktop/warning.png"},
        // A folder name with "#" or "%" would cut or change the path in an unencoded URI.
        {"/home/a#1/100%/warning.png", "file:///home/a%231/100%25/warning.png"},
        {"/home/my files/?x/warning.png", "file:///home/my%20files/%3Fx/warning.png"},
        {"/home/J\u00f6rg/w.png", "file:///home/J%C3%B6rg/w.png"},
        {"/a/\"<>&'/w.png", "file:///a/%22%3C%3E%26%27/w.png"},
        {"/a/~_-./w.png", "file:///a/~_-./w.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

// App's toast record over a fake notifier and a fake clock, in a temporary app-data folder.
class ToastsFixture : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so folder_, notifier_ and clock_ must
    // stay above toasts_, whose construction uses all three.
    ToastsFixture()
        : toasts_(ToastSettings{folder_ / "notifications-off", folder_ / "warning.png"}, notifier_, clock_) {}

    test::TempFolder folder_;
    // Shared with toasts_, so the tests can look at the same notifier and move the same clock that
    // the code under test uses.
    std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    Toasts toasts_;
};

TEST_F(ToastsFixture, ShowsWhileTheMarkerIsAbsent) {
    show_toast(toasts_, "A", "B", std::nullopt, {"public", true});
    ASSERT_EQ(notifier_->shown().size(), 1u);
    EXPECT_EQ(notifier_->shown()[0], build_toast(toasts_.settings, "A", "B", std::nullopt, {"public", true}));
}

TEST_F(ToastsFixture, TheMarkerInAnyFormSilencesEveryToastAtOnce) {
    // One fixture serves both rounds, so the marker must be removed at the end of each. Otherwise
    // the file from the first round would block creating the folder, and the last toast below
    // would stay silent.
    for (const bool as_folder : {false, true}) {
        const auto marker = folder_ / "notifications-off";
        if (as_folder) {
            std::filesystem::create_directory(marker);
        } else {
            std::ofstream(marker) << "1";
        }
        show_toast(toasts_, "A", "B", std::nullopt, {"public", true});
        EXPECT_TRUE(notifier_->shown().empty()) << (as_folder ? "folder" : "file");
        EXPECT_EQ(notifier_->on_screen("public"), std::nullopt);
        std::filesystem::remove(marker);
    }
    show_toast(toasts_, "A", "B");
    EXPECT_EQ(notifier_->shown().size(), 1u) << "removing the marker applies to the next toast";
}

TEST_F(ToastsFixture, RemoveToastWithdrawsTheTagEvenWhenNothingWasShown) {
    show_toast(toasts_, "A", "B", std::nullopt, {"public", true});
    remove_toast(toasts_, "public");
    // No toast with this tag was shown, yet the withdrawal must still reach the notifier. The
    // record of shown toasts may not cover one that is still on screen from an earlier run.
    remove_toast(toasts_, "blocked");
    EXPECT_EQ(notifier_->withdrawn(), (std::vector<std::string>{"public", "blocked"}));
    EXPECT_EQ(notifier_->on_screen("public"), std::nullopt);
}

TEST_F(ToastsFixture, ANoticeKindPassesOncePer600Seconds) {
    const struct {
        // Measured from the start of the test, not from the previous step; the loop turns it into
        // the difference that the clock needs.
        std::chrono::milliseconds since_start;
        bool passes;
    } steps[] = {
        {0ms, true},                         // first: passes and records t0
        {1ms, false},
        {599s, false},
        {599s + 999ms, false},               // 599 whole seconds
        {600s, true},                        // records t0 + 600 s
        {600s + 1ms, false},
        {1199s + 999ms, false},
        {1200s, true},
    };
    std::chrono::milliseconds at{0};
    for (const auto& step : steps) {
        // For the step at 599 s 999 ms the clock stood at 599 s, so it moves on by 999 ms. The
        // limit ends exactly at 600 s, and the next one counts from there, so 1199 s 999 ms is
        // still refused and 1200 s passes.
        clock_->advance(step.since_start - at);
        at = step.since_start;
        EXPECT_EQ(may_notify(toasts_, "public"), step.passes) << at.count() << " ms";
    }
}

TEST_F(ToastsFixture, KindsAreLimitedApartAndAForgottenKindPassesAtOnce) {
    EXPECT_TRUE(may_notify(toasts_, "public"));
    EXPECT_TRUE(may_notify(toasts_, "input_blocked"));
    clock_->advance(10s);
    EXPECT_FALSE(may_notify(toasts_, "public"));
    // Forgetting clears one kind only: "public" passes again after 10 s, while "input_blocked"
    // stays limited. Forgetting a kind without a record must do no harm.
    forget_notice_time(toasts_, "public");
    forget_notice_time(toasts_, "never_recorded");
    EXPECT_TRUE(may_notify(toasts_, "public"));
    // The pass just before recorded a new instant, so forgetting grants a single notice and does
    // not lift the limit.
    EXPECT_FALSE(may_notify(toasts_, "public"));
    EXPECT_FALSE(may_notify(toasts_, "input_blocked"));
}

TEST_F(ToastsFixture, AFalseAnswerLeavesTheRecordedInstant) {
    EXPECT_TRUE(may_notify(toasts_, "public"));
    clock_->advance(300s);
    EXPECT_FALSE(may_notify(toasts_, "public"));
    // 300 s plus 300 s reach 600 s since the first pass. Had the refusal in between been recorded,
    // only 300 s would have gone by and this call would be refused too.
    clock_->advance(300s);
    EXPECT_TRUE(may_notify(toasts_, "public")) << "600 s after the first, not after the refused one";
}

TEST_F(ToastsFixture, StartedAtIsWhenTheRecordWasBuilt) {
    // Nothing advances the clock after the fixture is built, so the two instants can be compared
    // exactly.
    EXPECT_EQ(toasts_.started_at, clock_->steady_now());
}

}  // namespace
}  // namespace mirevo
