// The pairing availability rule and the add panel.
#include <gtest/gtest.h>

#include "app/commands/availability.hpp"
#include "tests/app/phone_commands/desktop_fixture.hpp"

namespace mirevo::test {
namespace {

// Checks when pairing a phone is possible and what opening or closing the add panel does. Table
// rows describe a starting state; the fixture turns it into application flags, a listener state
// and fake network adapters, and the code under test is then called once. Outcomes are read back
// from the recorded telemetry, interface events, notices and pairing results, so set-up must leave
// nothing behind in them. The single tests at the end cover repeated calls and the time limits of
// the pairing window.
enum class Net { none, private_network, public_network, domain_network, unknown_category };

// The defaults let pairing go ahead, so a row with {} is the case without a block. Rows fill the
// fields by position, so reordering them silently changes what each row means.
struct Conditions {
    bool add_open = true;
    bool shown = true;
    // The one flag with the opposite sense: true blocks pairing.
    bool minimised = false;
    bool listening = true;
    bool asked = true;
    Net net = Net::private_network;
};

struct BlockCase {
    const char* name;
    Conditions conditions;
    // Empty means pairing is possible.
    std::optional<PairingBlock> expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace;
// without it a failing case is printed as raw bytes.
void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

class BlockReasonTest : public DesktopFixture, public ::testing::WithParamInterface<BlockCase> {
protected:
    void arrange(const Conditions& c) {
        app_->add_open.store(c.add_open);
        app_->main_shown.store(c.shown);
        app_->main_minimised.store(c.minimised);
        server_->listening.store(c.listening);
        app_->network_asked.store(c.asked);
        switch (c.net) {
            case Net::none:
                no_adapters();
                break;
            case Net::private_network:
                use_wifi(platform::network_category_private);
                break;
            case Net::public_network:
                use_wifi(platform::network_category_public);
                break;
            case Net::domain_network:
                use_wifi(platform::network_category_domain);
                break;
            case Net::unknown_category:
                // An adapter with an address but no known category, which differs from having no
                // adapter: the first allows pairing, the second gives no_address.
                use_wifi(std::nullopt);
                break;
        }
    }
};

// Each row breaks one condition and every condition after it, so a reason is only right
// when the ones before it are tested first.
const BlockCase block_cases[] = {
    {"AllHold", {}, std::nullopt},
    {"PanelClosedComesFirst", {false, false, true, false, false, Net::none}, PairingBlock::window_hidden},
    {"MainHidden", {true, false, false, false, false, Net::public_network}, PairingBlock::window_hidden},
    {"MainMinimised", {true, true, true, false, false, Net::none}, PairingBlock::window_hidden},
    {"NotListening", {true, true, false, false, false, Net::none}, PairingBlock::listener_unavailable},
    {"NetworkStepNotDone", {true, true, false, true, false, Net::public_network}, PairingBlock::network_permission_step},
    {"NoAdapter", {true, true, false, true, true, Net::none}, PairingBlock::no_address},
    {"PublicNetwork", {true, true, false, true, true, Net::public_network}, PairingBlock::network_public},
    {"DomainNetworkIsFine", {true, true, false, true, true, Net::domain_network}, std::nullopt},
    {"UnknownCategoryIsFine", {true, true, false, true, true, Net::unknown_category}, std::nullopt},
};

// For example, NetworkStepNotDone also has a public network, yet the expected answer is
// network_permission_step; testing the network first would give network_public and fail the row.
TEST_P(BlockReasonTest, FirstFailingConditionIsTheReason) {
    arrange(GetParam().conditions);
    const auto reason = pairing_block_reason(*app_, *network_);
    // Must be an ASSERT: it ends the test on a mismatch, so the expected value below is not
    // dereferenced when it is empty.
    ASSERT_EQ(reason.has_value(), GetParam().expected.has_value());
    if (reason) {
        EXPECT_EQ(pairing_block_text(*reason), pairing_block_text(*GetParam().expected));
    }
    // Asking for the reason is a pure query. Counting a refusal and announcing a change are left
    // to apply_add_open.
    EXPECT_TRUE(telemetry_->take().empty());
    EXPECT_TRUE(events_->take().empty());
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Order, BlockReasonTest, ::testing::ValuesIn(block_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// These texts are sent as the "reason" of desktop_refused events, so changing one changes the
// reported data.
TEST(PairingBlockText, NamesEveryReasonAsTelemetryDoes) {
    EXPECT_EQ(pairing_block_text(PairingBlock::window_hidden), "window_hidden");
    EXPECT_EQ(pairing_block_text(PairingBlock::listener_unavailable), "listener_unavailable");
    EXPECT_EQ(pairing_block_text(PairingBlock::network_permission_step), "network_permission_step");
    EXPECT_EQ(pairing_block_text(PairingBlock::no_address), "no_address");
    EXPECT_EQ(pairing_block_text(PairingBlock::network_public), "network_public");
}

// What one apply_add_open call does, from a starting state.
struct PanelCase {
    const char* name;
    bool panel_before;
    Net net;
    bool window_before;
    // Empty means no notice is set beforehand.
    std::optional<std::string> notice_before;
    bool open;
    // Expected:
    bool panel_after;
    // Can be false while panel_after is true: the panel opens even when pairing is refused, just
    // without a window.
    bool window_after;
    // Each entry is the event name, a space and its properties as compact JSON with sorted keys.
    std::vector<std::string> telemetry;
    std::optional<std::string> notice_after;
    std::vector<std::string> pairing_results;
};
void PrintTo(const PanelCase& c, std::ostream* out) { *out << c.name; }

class AddPanelTest : public DesktopFixture, public ::testing::WithParamInterface<PanelCase> {};

const PanelCase panel_cases[] = {
    {"OpenOpensAWindow", false, Net::private_network, false, std::nullopt, true, true, true, {}, std::nullopt, {}},
    {"OpenOnPublicNetworkIsCountedOnce", false, Net::public_network, false, std::nullopt, true, true, false,
     {R"(desktop_refused {"reason":"network_public","stage":"open_pairing"})"}, std::nullopt, {}},
    {"OpenAgainWhileRefusedCountsNothing", true, Net::public_network, false, std::nullopt, true, true, false, {},
     std::nullopt, {}},
    {"OpenWithoutAdapter", false, Net::none, false, std::nullopt, true, true, false,
     {R"(desktop_refused {"reason":"no_address","stage":"open_pairing"})"}, std::nullopt, {}},
    {"OpenClearsPairingClosedNoticeEvenWhenRefused", false, Net::public_network, false, "pairing_closed", true, true,
     false, {R"(desktop_refused {"reason":"network_public","stage":"open_pairing"})"}, std::nullopt, {}},
    {"OpenClearsNotPairedNotice", false, Net::private_network, false, "not_paired", true, true, true, {}, std::nullopt,
     {}},
    {"OpenKeepsOtherNotices", false, Net::private_network, false, "input_blocked", true, true, true, {},
     "input_blocked", {}},
    {"CloseEndsTheWindow", true, Net::private_network, true, std::nullopt, false, false, false, {}, std::nullopt,
     {"closed"}},
    {"CloseWithoutWindowOnlyAnnounces", true, Net::private_network, false, std::nullopt, false, false, false, {},
     std::nullopt, {}},
    {"CloseKeepsNotices", true, Net::private_network, false, "pairing_closed", false, false, false, {},
     "pairing_closed", {}},
};

// A refusal counts only when the panel goes from closed to open. On a public network a closed
// panel gives one desktop_refused event, while the same call with the panel already open gives
// none.
TEST_P(AddPanelTest, EffectsOfOneCall) {
    const PanelCase& c = GetParam();
    switch (c.net) {
        case Net::none:
            no_adapters();
            break;
        case Net::public_network:
            use_wifi(platform::network_category_public);
            break;
        default:
            use_wifi(platform::network_category_private);
            break;
    }
    // With the main window hidden, each refusal would be window_hidden and the network rows could
    // not show their own reasons.
    app_->main_shown.store(true);
    // Stored directly, not through apply_add_open, which would add its own telemetry and "changed"
    // event to the results.
    app_->add_open.store(c.panel_before);
    if (c.window_before) open_pairing_window(*server_, WindowOpener::User);
    if (c.notice_before) set_notice(*app_, *c.notice_before);
    (void)take_pairing_results();

    // Pairing results from set-up were taken just above, so those read below come from this call
    // alone.
    apply_add_open(*app_, *network_, *events_, c.open);

    EXPECT_EQ(app_->add_open.load(), c.panel_after);
    EXPECT_EQ(window_open(), c.window_after);
    EXPECT_EQ(telemetry_->take(), c.telemetry);
    EXPECT_EQ(notice_kind(), c.notice_after);
    EXPECT_EQ(take_pairing_results(), c.pairing_results);
    // One announcement whatever the outcome, including a refusal or a close with no window to end.
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

INSTANTIATE_TEST_SUITE_P(Effects, AddPanelTest, ::testing::ValuesIn(panel_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first call moves the panel from closed to open and is counted; the second finds it open
// already. Both still announce a change.
TEST_F(DesktopFixture, OpeningTwiceWhileRefusedSendsOneRefusal) {
    use_wifi(platform::network_category_public);
    app_->main_shown.store(true);
    apply_add_open(*app_, *network_, *events_, true);
    apply_add_open(*app_, *network_, *events_, true);
    EXPECT_EQ(telemetry_->take().size(), 1u);
    EXPECT_EQ(events_->take(), (std::vector<std::string>{"changed", "changed"}));
}

TEST_F(DesktopFixture, OpeningKeepsAnOpenUnexpiredWindow) {
    make_pairing_usable();
    // Makes the call below a real closed-to-open step, whatever state the helper left.
    app_->add_open.store(false);
    open_pairing_window(*server_, WindowOpener::User);
    const auto secret = window_secret();
    // The state is locked only for this statement, and the deadline is copied out, so the later
    // calls can take the lock themselves.
    const auto deadline = server_->state.lock()->window.deadline;
    // Has to stay below the window's lifetime. A renewed window would then have a deadline 100 s
    // later and fail the comparison.
    clock_->advance(std::chrono::seconds(100));
    apply_add_open(*app_, *network_, *events_, true);
    EXPECT_EQ(window_secret(), secret);
    EXPECT_EQ(server_->state.lock()->window.deadline, deadline);
}

TEST_F(DesktopFixture, OpeningIsTheUsersRequestSoItOpensAfterALimitEnd) {
    make_pairing_usable();
    app_->add_open.store(false);
    // Set by hand to stand for a window that ended at its limit; the flag must not stop an opening
    // that the user asks for.
    server_->state.lock()->limit = true;
    apply_add_open(*app_, *network_, *events_, true);
    EXPECT_TRUE(window_open());
}

TEST_F(DesktopFixture, ClosingAWindowPastItsDeadlineEndsItExpired) {
    make_pairing_usable();
    open_pairing_window(*server_, WindowOpener::User);
    (void)take_pairing_results();
    // Exactly the lifetime, so the deadline itself already counts as past. Closing then reports
    // "expired", where closing a window that is still running reports "closed".
    clock_->advance(pairing_window_lifetime);
    apply_add_open(*app_, *network_, *events_, false);
    EXPECT_EQ(take_pairing_results(), std::vector<std::string>{"expired"});
}

}  // namespace
}  // namespace mirevo::test
