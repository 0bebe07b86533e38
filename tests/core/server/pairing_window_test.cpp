// The pairing window and the limits around it, driven by a fake clock: opening and its
// refusals, expiry, the secret and generation renewed at every transition, the attempt
// counts per window and per address, the one waiting code confirmation, the pairing
// guards and the per-address back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/server/pairing_window.hpp"
#include "tests/core/server/server_fixture.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

ServerEvent opened() { return ServerEvent{ServerEvent::PairingOpened{}}; }
ServerEvent changed() { return ServerEvent{ServerEvent::Changed{}}; }
// The method stays empty for results that end a window ("closed", "expired", "limit"). Results
// that end a pairing guard carry "qr" or "code", so comparing whole events also tells the two
// kinds of result apart.
ServerEvent result(std::string reason, std::optional<std::string> method = std::nullopt) {
    return ServerEvent{ServerEvent::PairingResult{std::move(reason), std::move(method)}};
}
ServerEvent sas_ended(std::uint64_t request) { return ServerEvent{ServerEvent::SasEnded{request}}; }

// The 10.0.0.x addresses stay clear of the 10.1.x.x ones that the test of the map's limit builds,
// so address(1) is a new address there.
IpAddress address(std::uint8_t last) { return IpAddress::v4({10, 0, 0, last}); }

// Functions that take the state run under a lock the caller already holds. The tests let their own
// guard go before calling functions such as open_pairing_window that take just the server.
// kept_attempt_ belongs to the derived class, so it is destroyed before the members of
// ServerFixture.
class PairingWindowTest : public ServerFixture {
public:
    // For table cases, which act from outside the fixture.
    std::shared_ptr<Server> shared_server() const { return server_; }
    // An attempt a case leaves running; ended when the test ends.
    std::optional<PairingAttempt> kept_attempt_;

protected:
    // Returns a copy, and the lock is a temporary that is gone when the call returns. A test can
    // therefore keep a "before" window and compare it with a later one, whatever the server has
    // changed in between.
    PairingWindow window() const { return server_->state.lock()->window; }
    // The fake clock moves only when a test advances it, so a deadline can be compared for exact
    // equality with now() + 300s after the call that set it.
    SteadyTime now() const { return clock_->steady_now(); }

    // Opens a window by the user and forgets the events that came with it.
    void open_window() {
        open_pairing_window(*server_, WindowOpener::User);
        // Draining the events matters: the opened and changed pair would otherwise stand in front
        // of whatever the test compares next.
        ASSERT_TRUE(window().deadline.has_value());
        (void)take_events();
    }

    // Puts a code confirmation in the state as the handshake would; returns its receiver.
    OneShotReceiver<bool> wait_for_user(std::uint64_t request) {
        // The sender moves into the state, so the answer can come only from the server's side, and
        // the test keeps the receiver to see it. The receiver is a structured binding, which a
        // return does not move by itself, hence the explicit std::move.
        auto [sender, receiver] = make_oneshot<bool>();
        server_->state.lock()->pending_sas = PendingSas{request, std::move(sender)};
        return std::move(receiver);
    }
};

// --- Opening ---------------------------------------------------------------------------

struct OpenCase {
    const char* name;
    // Runs under the state lock on a fresh fixture with no window open, so a case sets just the
    // field it is about.
    std::function<void(ServerState&)> before;  // what the state holds when open is called
    WindowOpener opener;
    bool opens;
};

class OpenRules : public PairingWindowTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRules, OpensOnlyWhenNothingBlocksIt) {
    const OpenCase& c = GetParam();
    {
        // The inner scope releases the lock before window() and open_pairing_window need the state
        // again.
        auto state = server_->state.lock();
        c.before(*state);
    }
    const PairingWindow before = window();
    // Noted rather than assumed false, because some refused cases start with the flag set, and a
    // refusal has to leave either value alone.
    const bool limit_before = server_->state.lock()->limit;
    open_pairing_window(*server_, c.opener);
    const PairingWindow after = window();

    if (c.opens) {
        // The opened event comes before the general change, and an open sends exactly these two.
        // Vector equality checks the order as well as the content.
        EXPECT_EQ(take_events(), (std::vector<ServerEvent>{opened(), changed()}));
        ASSERT_TRUE(after.deadline.has_value());
        EXPECT_EQ(*after.deadline, now() + 300s);
        EXPECT_EQ(after.generation, before.generation + 1);
        // A closed window still holds a secret and a generation. Opening replaces both, so nothing
        // noted before the open matches the new window.
        EXPECT_NE(after.secret, before.secret);
        EXPECT_EQ(after.attempts, 0u);
        EXPECT_EQ(after.in_flight, 0u);
        EXPECT_TRUE(after.attempts_by_address.empty());
        EXPECT_FALSE(server_->state.lock()->limit);
    } else {
        // A refusal is silent: no event, no new secret or generation, and the limit flag keeps its
        // value.
        EXPECT_TRUE(take_events().empty());
        EXPECT_FALSE(after.deadline.has_value());
        EXPECT_EQ(after.generation, before.generation);
        EXPECT_EQ(after.secret, before.secret);
        EXPECT_EQ(server_->state.lock()->limit, limit_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRules,
    ::testing::Values(
        OpenCase{"UserOpensAClosedWindow", [](ServerState&) {}, WindowOpener::User, true},
        OpenCase{"AutomaticOpensAClosedWindow", [](ServerState&) {}, WindowOpener::Automatic, true},
        // Stale counts of an earlier window do not survive an open.
        OpenCase{"OpeningClearsLeftoverCounts",
                 [](ServerState& s) {
                     s.window.attempts = 4;
                     s.window.in_flight = 2;
                     s.window.attempts_by_address[address(1)] = 2;
                 },
                 WindowOpener::User, true},
        OpenCase{"UserOpensAfterTheLimitAndClearsIt", [](ServerState& s) { s.limit = true; }, WindowOpener::User,
                 true},
        OpenCase{"AutomaticAfterTheLimitDoesNothing", [](ServerState& s) { s.limit = true; },
                 WindowOpener::Automatic, false},
        OpenCase{"QuittingRefuses", [](ServerState& s) { s.closed = true; }, WindowOpener::User, false},
        OpenCase{"UpdatingRefuses", [](ServerState& s) { s.updating = true; }, WindowOpener::User, false},
        OpenCase{"APairingInProgressRefuses", [](ServerState& s) { s.pairings_in_progress = 1; },
                 WindowOpener::User, false},
        // A refused open leaves the limit flag as it was, even for the user.
        OpenCase{"QuittingKeepsTheLimitFlag",
                 [](ServerState& s) {
                     s.closed = true;
                     s.limit = true;
                 },
                 WindowOpener::User, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingWindowTest, OpeningAnOpenWindowChangesNothing) {
    open_window();
    const PairingWindow first = window();
    // One second is left at this point. Had the second open renewed the window, the deadline would
    // move from 300 s to 599 s after the first open; it has to stay at 300 s, with the secret
    // already shown still in force.
    clock_->advance(299s);
    open_pairing_window(*server_, WindowOpener::User);
    EXPECT_TRUE(take_events().empty());
    const PairingWindow again = window();
    EXPECT_EQ(again.deadline, first.deadline);
    EXPECT_EQ(again.secret, first.secret);
    EXPECT_EQ(again.generation, first.generation);
}

TEST_F(PairingWindowTest, OpeningAfterTheDeadlineEndsTheOldWindowExpiredFirst) {
    open_window();
    const PairingWindow first = window();
    // Exactly 300 s counts as passed. The stale window is still recorded as open here, because
    // nothing has looked at it since, so the open call has to end it before it can start a new
    // one.
    clock_->advance(300s);
    open_pairing_window(*server_, WindowOpener::User);
    EXPECT_EQ(take_events(), (std::vector<ServerEvent>{result("expired"), changed(), opened(), changed()}));
    const PairingWindow second = window();
    EXPECT_EQ(second.deadline, now() + 300s);
    // Ended (+1) and opened (+1).
    EXPECT_EQ(second.generation, first.generation + 2);
    EXPECT_NE(second.secret, first.secret);
}

// --- Deadline, close and the open query -----------------------------------------------

struct DeadlineCase {
    const char* name;
    // Both tests of this suite use the same rows. A window lasts for 300,000 ms with the end
    // excluded: at 299,999 ms it is open, at 300,000 ms it has expired.
    std::chrono::milliseconds after_open;
    bool open;                // pairing_window_open
    const char* close_reason;  // what close_pairing_window ends it with
};

class WindowDeadline : public PairingWindowTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(WindowDeadline, TheOpenQueryEndsAPassedWindowExpired) {
    const DeadlineCase& c = GetParam();
    open_window();
    // Noted before the clock moves, so the test can tell a plain look at the window (same
    // generation) from one that ended it (generation + 1).
    const std::uint64_t generation = window().generation;
    clock_->advance(c.after_open);
    // The query is not read-only: finding the deadline passed, it ends the window itself and
    // broadcasts the result. Moving the clock alone produces nothing.
    EXPECT_EQ(pairing_window_open(*server_), c.open);
    if (c.open) {
        EXPECT_TRUE(take_events().empty());
        EXPECT_EQ(window().generation, generation);
    } else {
        EXPECT_EQ(take_events(), (std::vector<ServerEvent>{result("expired"), changed()}));
        EXPECT_FALSE(window().deadline.has_value());
        EXPECT_EQ(window().generation, generation + 1);
        // Expiry does not set the limit flag, so an automatic open remains possible afterwards.
        // Only the end for "limit" reserves the next open for the user.
        EXPECT_FALSE(server_->state.lock()->limit);
    }
}

TEST_P(WindowDeadline, CloseEndsClosedBeforeTheDeadlineAndExpiredFromIt) {
    const DeadlineCase& c = GetParam();
    open_window();
    const PairingWindow before = window();
    clock_->advance(c.after_open);
    // The reason depends on the clock at the moment of the call, not on whether somebody had
    // already noticed the expiry. A close that comes at or after the deadline reports "expired".
    close_pairing_window(*server_);
    EXPECT_EQ(take_events(), (std::vector<ServerEvent>{result(c.close_reason), changed()}));
    const PairingWindow after = window();
    EXPECT_FALSE(after.deadline.has_value());
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_NE(after.secret, before.secret);
    // A second close finds no window.
    close_pairing_window(*server_);
    EXPECT_TRUE(take_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowDeadline,
                         ::testing::Values(DeadlineCase{"JustOpened", 0ms, true, "closed"},
                                           DeadlineCase{"OneMillisecondLeft", 299'999ms, true, "closed"},
                                           DeadlineCase{"AtTheDeadline", 300'000ms, false, "expired"},
                                           DeadlineCase{"LongPast", 3'600'000ms, false, "expired"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window here has never been opened, so its deadline is empty. Neither the query nor the close
// may treat that as an expired window, which would send a result and renew the secret.
TEST_F(PairingWindowTest, WithoutAWindowTheQueriesAndCloseDoNothing) {
    const PairingWindow before = window();
    EXPECT_FALSE(pairing_window_open(*server_));
    close_pairing_window(*server_);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(window().generation, before.generation);
    EXPECT_EQ(window().secret, before.secret);
}

TEST_F(PairingWindowTest, WindowUnchangedHoldsOnlyForTheSameOpenWindow) {
    open_window();
    const std::uint64_t generation = window().generation;
    {
        auto state = server_->state.lock();
        // Three things have to hold together: a window is open, its generation is the noted one,
        // and the given instant is before the deadline. The instant is a parameter, so the last
        // check can look 300 s ahead without moving the clock.
        EXPECT_TRUE(window_unchanged(*state, generation, now()));
        EXPECT_FALSE(window_unchanged(*state, generation - 1, now()));
        EXPECT_FALSE(window_unchanged(*state, generation, now() + 300s));
    }
    // Close and open each add one to the generation, so the new window is two past the noted
    // value. Looking at the deadline alone would take it for the old window.
    close_pairing_window(*server_);
    open_pairing_window(*server_, WindowOpener::User);
    // Open again, but not the window the generation was noted for.
    EXPECT_FALSE(window_unchanged(*server_->state.lock(), generation, now()));
}

// --- Code-pairing attempts ------------------------------------------------------------

struct AttemptCase {
    const char* name;
    // Runs parallel to expected: entry i of one belongs to entry i of the other. The test asserts
    // equal lengths before it indexes both.
    std::vector<std::uint8_t> from;     // the address of each attempt, in order
    std::vector<std::string> expected;  // "" for admitted, else the refusal
};

class AttemptAdmission : public PairingWindowTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(AttemptAdmission, TenPerWindowAndThreePerAddress) {
    const AttemptCase& c = GetParam();
    ASSERT_EQ(c.from.size(), c.expected.size());
    open_window();
    std::uint32_t admitted = 0;
    for (std::size_t i = 0; i < c.from.size(); ++i) {
        // The lock is taken afresh for each attempt and released at the end of the loop body, so
        // window() can read the state after the loop.
        auto state = server_->state.lock();
        const auto got = admit_pairing_attempt(*state, address(c.from[i]));
        // An admitted attempt is mapped to an empty string, which lets one comparison cover both
        // outcomes. In the third case address 7 gets three admissions and one refusal, seven other
        // addresses fill the window to ten, and address 9 is the first to see "pairing_limit".
        EXPECT_EQ(got ? std::string() : got.error(), c.expected[i]) << "attempt " << i + 1;
        if (got) ++admitted;
    }
    const PairingWindow after = window();
    // Only admissions count towards the window's ten. Nothing finishes in this test, so the
    // running count equals the admitted count.
    EXPECT_EQ(after.attempts, admitted);
    EXPECT_EQ(after.in_flight, admitted);
    // Refusals are not counted against the address either.
    for (const auto& [who, count] : after.attempts_by_address) EXPECT_LE(count, 3u) << who.to_string();
}

const std::vector<std::string> ten_admitted(10, "");

// Both vectors are taken by value, so appending to head leaves the shared ten_admitted as it is
// for the other cases.
std::vector<std::string> then(std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptAdmission,
    ::testing::Values(
        AttemptCase{"TheEleventhOfAWindowIsPairingLimit",
                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                    then(ten_admitted, {"pairing_limit"})},
        AttemptCase{"TheFourthFromOneAddressIsRateLimited", {7, 7, 7, 7}, {"", "", "", "rate_limited"}},
        // A rate-limited attempt takes no room: seven more from elsewhere still fit.
        AttemptCase{"ARateLimitedAttemptLeavesTheWindowItsRoom",
                    {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 8, 9},
                    {"", "", "", "rate_limited", "", "", "", "", "", "", "", "pairing_limit"}},
        // The window's limit is looked at before the address's.
        AttemptCase{"AFullWindowSaysPairingLimitEvenToARateLimitedAddress",
                    {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 1},
                    then(ten_admitted, {"pairing_limit"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingWindowTest, AReopenedWindowForgetsTheAddressCounts) {
    open_window();
    // Three admissions use up the share of address 7. Without the counts being cleared on
    // reopening, the fourth below would be "rate_limited".
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(admit_pairing_attempt(*server_->state.lock(), address(7)).has_value());
    close_pairing_window(*server_);
    open_pairing_window(*server_, WindowOpener::User);
    EXPECT_TRUE(admit_pairing_attempt(*server_->state.lock(), address(7)).has_value());
}

struct FinishCase {
    const char* name;
    int admitted;
    // May be less than admitted, which leaves attempts running; the test then expects in_flight to
    // equal the difference, for example 10 - 9 = 1.
    int finished;                       // how many of them finish, with the current generation
    std::chrono::seconds before_finish;  // clock moved before the last finish
    bool ends_with_limit;
};

class FinishAttempts : public PairingWindowTest, public ::testing::WithParamInterface<FinishCase> {};

// Two conditions have to meet: ten attempts were admitted and none is still running. Nine admitted
// and finished leave room for a tenth, and ten admitted with nine finished leave one that may
// still succeed, so in both cases the window stays.
TEST_P(FinishAttempts, TheWindowEndsWithLimitOnlyWhenTheLastRunningAttemptOfTenFinishes) {
    const FinishCase& c = GetParam();
    open_window();
    const std::uint64_t generation = window().generation;
    // Spreading the attempts keeps the per-address limit out of the way: ten attempts fall on
    // addresses 0 to 3 as 3, 3, 3 and 1.
    for (int i = 0; i < c.admitted; ++i) {
        // Three per address: addresses 0, 0, 0, 1, 1, 1, ...
        ASSERT_TRUE(admit_pairing_attempt(*server_->state.lock(), address(static_cast<std::uint8_t>(i / 3))));
    }
    for (int i = 0; i < c.finished; ++i) {
        // The clock moves only before the last finish, so the earlier ones happen in a window that
        // is still running and the last one alone meets the passed deadline.
        if (i == c.finished - 1) clock_->advance(c.before_finish);
        finish_pairing_attempt(*server_, generation);
        if (i < c.finished - 1) {
            EXPECT_TRUE(take_events().empty()) << "finish " << i + 1;
        }
    }
    if (c.ends_with_limit) {
        // This end goes through the same steps as a close or an expiry, with its own reason, and
        // in addition sets the limit flag that blocks the automatic opener.
        EXPECT_EQ(take_events(), (std::vector<ServerEvent>{result("limit"), changed()}));
        EXPECT_FALSE(window().deadline.has_value());
        EXPECT_TRUE(server_->state.lock()->limit);
        // Only the user can open the next one.
        open_pairing_window(*server_, WindowOpener::Automatic);
        EXPECT_FALSE(window().deadline.has_value());
    } else {
        EXPECT_TRUE(take_events().empty());
        // Covers the passed window too: the last finish lowers the running count to 0 but leaves
        // the generation as it was, so the later "expired" result is still to come.
        EXPECT_EQ(window().generation, generation);
        EXPECT_EQ(window().in_flight, static_cast<std::uint32_t>(c.admitted - c.finished));
        EXPECT_FALSE(server_->state.lock()->limit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinishAttempts,
    ::testing::Values(FinishCase{"TenAdmittedAllFinished", 10, 10, 0s, true},
                      FinishCase{"OneOfTenStillRunning", 10, 9, 0s, false},
                      FinishCase{"FewerThanTenAllFinished", 9, 9, 0s, false},
                      // A passed window is not ended with "limit"; expiry is noticed elsewhere.
                      FinishCase{"TenFinishedAfterTheDeadline", 10, 10, 300s, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingWindowTest, AnAttemptOfAnEarlierWindowChangesNothing) {
    open_window();
    // An attempt has to remember the generation it was admitted under, since that is all
    // finish_pairing_attempt has to tell its window from a later one.
    const std::uint64_t old_generation = window().generation;
    ASSERT_TRUE(admit_pairing_attempt(*server_->state.lock(), address(1)));
    close_pairing_window(*server_);
    open_pairing_window(*server_, WindowOpener::User);
    // Fills the new window with ten running attempts from addresses 10 to 13. If the ten stale
    // finishes below were counted, in_flight would fall from 10 to 0 and the window would end with
    // "limit".
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(admit_pairing_attempt(*server_->state.lock(), address(static_cast<std::uint8_t>(10 + i / 3))));
    }
    (void)take_events();
    // The old attempt would otherwise look like the tenth one finishing.
    for (int i = 0; i < 10; ++i) finish_pairing_attempt(*server_, old_generation);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(window().in_flight, 10u);
}

TEST_F(PairingWindowTest, ExtraFinishesNeverTakeTheRunningCountBelowZero) {
    open_window();
    const std::uint64_t generation = window().generation;
    ASSERT_TRUE(admit_pairing_attempt(*server_->state.lock(), address(1)));
    finish_pairing_attempt(*server_, generation);
    // The count is already 0 here. Taking one more from an unsigned count would wrap round to a
    // huge number, and the window would seem to have attempts running for good.
    finish_pairing_attempt(*server_, generation);
    EXPECT_EQ(window().in_flight, 0u);
    // Finishing lowers in_flight only. The attempt still counts against the ten of this window, so
    // a finished attempt does not give its place back.
    EXPECT_EQ(window().attempts, 1u);
}

// --- The waiting code confirmation ------------------------------------------------------

TEST_F(PairingWindowTest, ResolveSasAnswersOnlyThePendingRequest) {
    open_window();
    auto answer = wait_for_user(42);
    // An answer for another request has to leave the waiting one in place. Otherwise a late tap on
    // an old prompt could accept or decline a newer confirmation.
    resolve_sas(*server_, 41, true);
    EXPECT_FALSE(answer.poll().has_value());
    EXPECT_TRUE(server_->state.lock()->pending_sas.has_value());

    resolve_sas(*server_, 42, true);
    const auto got = answer.poll();
    ASSERT_TRUE(got.has_value());
    // poll gives an empty optional while nothing has arrived. What does arrive is a variant, so
    // the test checks that it holds a bool before reading it.
    ASSERT_TRUE(std::holds_alternative<bool>(*got));
    EXPECT_TRUE(std::get<bool>(*got));
    EXPECT_FALSE(server_->state.lock()->pending_sas.has_value());
    // The handshake broadcasts SasEnded when its wait ends, not resolve_sas.
    EXPECT_TRUE(take_events().empty());
    // A second answer to the same request finds nothing.
    resolve_sas(*server_, 42, false);
    EXPECT_TRUE(take_events().empty());
}

// A decline arrives as a real answer of false. It is not the same as no answer, which poll would
// report as an empty optional.
TEST_F(PairingWindowTest, ResolveSasCarriesADecline) {
    open_window();
    auto answer = wait_for_user(3);
    resolve_sas(*server_, 3, false);
    const auto got = answer.poll();
    ASSERT_TRUE(got.has_value() && std::holds_alternative<bool>(*got));
    EXPECT_FALSE(std::get<bool>(*got));
}

struct CancelCase {
    const char* name;
    // The actions are written outside the class and cannot reach its protected members, so they
    // are handed the fixture, the server and the clock.
    std::function<void(PairingWindowTest&, Server&, platform::FakeClock&)> act;
    std::vector<ServerEvent> events;  // after SasEnded
};

class SasCancellation : public PairingWindowTest, public ::testing::WithParamInterface<CancelCase> {};

// A confirmation must not outlive the window it belongs to. Whoever ends or claims the window
// answers false, clears pending_sas and broadcasts SasEnded ahead of the window's own events; an
// answer through resolve_sas sends no such event.
TEST_P(SasCancellation, EveryWindowEndAndEveryClaimDeclinesTheWaitingConfirmation) {
    const CancelCase& c = GetParam();
    open_window();
    auto answer = wait_for_user(9);
    c.act(*this, *server_, *clock_);
    const auto got = answer.poll();
    ASSERT_TRUE(got.has_value() && std::holds_alternative<bool>(*got));
    EXPECT_FALSE(std::get<bool>(*got));
    EXPECT_FALSE(server_->state.lock()->pending_sas.has_value());
    std::vector<ServerEvent> expected{sas_ended(9)};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(take_events(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SasCancellation,
    ::testing::Values(
        CancelCase{"CloseBeforeTheDeadline", [](auto&, Server& s, auto&) { close_pairing_window(s); },
                   {result("closed"), changed()}},
        CancelCase{"ExpiryNoticedByTheOpenQuery",
                   [](auto&, Server& s, platform::FakeClock& clock) {
                       clock.advance(300s);
                       (void)pairing_window_open(s);
                   },
                   {result("expired"), changed()}},
        CancelCase{"TheQuitSequenceEndingTheWindow",
                   [](auto&, Server& s, auto&) {
                       // end_pairing_window works on a state that is already locked, so the caller
                       // can end the window together with other changes under one lock.
                       auto state = s.state.lock();
                       end_pairing_window(s, *state, WindowEnd::Closed);
                   },
                   {result("closed"), changed()}},
        // A QR pairing of another phone claims the window: no window result, only the decline.
        CancelCase{"AClaimByAnotherPhone",
                   [](PairingWindowTest& t, Server&, auto&) {
                       // begin_pairing wants the shared pointer, not just a reference. The local
                       // copy is declared before the lock guard and is therefore destroyed after
                       // it.
                       const auto server = t.shared_server();
                       auto state = server->state.lock();
                       // Its end (the session's business) stays out of this case's events.
                       t.kept_attempt_.emplace(begin_pairing(server, *state, PairingMethod::Qr));
                   },
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Pairing guards -------------------------------------------------------------------

TEST_F(PairingWindowTest, AClaimClosesTheWindowWithoutAResultAndCountsAPairingInProgress) {
    open_window();
    {
        auto state = server_->state.lock();
        // Set by hand while the window is open, to show the difference from a user's open, which
        // clears the flag.
        state->limit = true;  // untouched by a claim
    }
    const PairingWindow before = window();
    // The optional lets the guard be created under the lock and live on after the lock is
    // released.
    std::optional<PairingAttempt> slot;
    {
        auto state = server_->state.lock();
        slot.emplace(begin_pairing(server_, *state, PairingMethod::Code));
    }
    const PairingWindow after = window();
    EXPECT_FALSE(after.deadline.has_value());
    // The claim renews the generation and the secret just as a close does, so another phone
    // holding the old ones cannot use them any more. Only the events are missing.
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_NE(after.secret, before.secret);
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(server_->state.lock()->limit);
    EXPECT_EQ(server_->state.lock()->pairings_in_progress, 1u);
    // No window opens while a pairing is in progress.
    open_pairing_window(*server_, WindowOpener::User);
    EXPECT_FALSE(window().deadline.has_value());
    // Ends the claim here, with no lock held. The destructor counts as an end, so it lowers
    // pairings_in_progress.
    slot.reset();
}

struct AttemptEndCase {
    const char* name;
    PairingMethod method;
    // Decides the reason: "paired" if the guard was marked before its end, "refused" if not. A
    // pairing dropped half-way therefore reports a refusal without any code having to say so.
    bool mark_paired;
    bool end_explicitly;  // end_pairing_attempt, or the guard's destructor
    const char* reason;
    const char* method_text;
};

class AttemptEnd : public PairingWindowTest, public ::testing::WithParamInterface<AttemptEndCase> {};

TEST_P(AttemptEnd, EndsExactlyOnceWithItsResultAndMethod) {
    const AttemptEndCase& c = GetParam();
    {
        // The scope makes the destructors run before the events are checked, so the cases without
        // an explicit end have sent their result by then.
        std::optional<PairingAttempt> slot;
        {
            auto state = server_->state.lock();
            slot.emplace(begin_pairing(server_, *state, c.method));
        }
        if (c.mark_paired) slot->mark_paired();
        // Moving the guard hands its one end on; the moved-from guard has none.
        PairingAttempt moved(std::move(*slot));
        // Destroys the moved-from guard first. If it still counted as live, a result would show up
        // here and the number of pairings in progress would drop to 0 while the moved guard is
        // still running.
        slot.reset();
        EXPECT_TRUE(take_events().empty());
        EXPECT_EQ(server_->state.lock()->pairings_in_progress, 1u);
        if (c.end_explicitly) {
            end_pairing_attempt(moved);
            // An ended guard is no longer live, so the second call and the destructor that follows
            // both do nothing. Without that rule the count would be lowered more than once for a
            // single pairing.
            EXPECT_FALSE(moved.live());
            end_pairing_attempt(moved);
        }
    }
    EXPECT_EQ(take_events(), (std::vector<ServerEvent>{result(c.reason, std::string(c.method_text))}));
    EXPECT_EQ(server_->state.lock()->pairings_in_progress, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptEnd,
    ::testing::Values(AttemptEndCase{"QrPaired", PairingMethod::Qr, true, true, "paired", "qr"},
                      AttemptEndCase{"QrRefused", PairingMethod::Qr, false, true, "refused", "qr"},
                      AttemptEndCase{"CodePairedByTheDestructor", PairingMethod::Code, true, false, "paired", "code"},
                      AttemptEndCase{"CodeDroppedByTheDestructor", PairingMethod::Code, false, false, "refused",
                                     "code"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingWindowTest, AssigningOverALiveGuardEndsIt) {
    // The lambda holds the lock only while the guard is made. With no lock left, the guards can be
    // assigned over and ended freely below. Two pairings then run side by side, so the count is 2.
    PairingAttempt first = [&] {
        auto state = server_->state.lock();
        return begin_pairing(server_, *state, PairingMethod::Qr);
    }();
    PairingAttempt second = [&] {
        auto state = server_->state.lock();
        return begin_pairing(server_, *state, PairingMethod::Code);
    }();
    second.mark_paired();
    // The assignment first ends the Qr pairing that first was holding, unmarked and so "refused",
    // which takes the count from 2 to 1. It then takes over the Code pairing along with its paired
    // mark.
    first = std::move(second);
    EXPECT_EQ(take_events(), (std::vector<ServerEvent>{result("refused", std::string("qr"))}));
    EXPECT_EQ(server_->state.lock()->pairings_in_progress, 1u);
    end_pairing_attempt(first);
    EXPECT_EQ(take_events(), (std::vector<ServerEvent>{result("paired", std::string("code"))}));
    EXPECT_EQ(server_->state.lock()->pairings_in_progress, 0u);
}

// --- Back-off ---------------------------------------------------------------------------

TEST_F(PairingWindowTest, FailuresFromOneAddressWaitOneSecondDoublingToFiveMinutes) {
    // The wait doubles from 1 s: the ninth failure gives 256 s, and the tenth would give 512 s but
    // is held at 300 s, as are those after it.
    const std::vector<int> waits{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        auto state = server_->state.lock();
        record_pairing_failure(*state, address(1), now());
        const auto entry = find_backoff(*state, address(1));
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->backoff, std::chrono::seconds(waits[i])) << "failure " << i + 1;
        EXPECT_EQ(entry->next_allowed, now() + std::chrono::seconds(waits[i]));
        // Each failure comes right when the last wait is over.
        clock_->advance(std::chrono::seconds(waits[i]));
    }
}

TEST_F(PairingWindowTest, ABackoffHoldsUntilItsNextAllowedInstant) {
    {
        auto state = server_->state.lock();
        record_pairing_failure(*state, address(1), now());
        // The second failure comes at the same instant as the first and still doubles the wait,
        // from 1 s to 2 s. The instant itself is no longer part of the wait: at 1,999 ms the
        // address waits, at 2,000 ms it may try again.
        record_pairing_failure(*state, address(1), now());  // 2 s
    }
    const std::vector<std::pair<std::chrono::milliseconds, bool>> table{
        {0ms, true}, {1'999ms, true}, {2'000ms, false}, {10'000ms, false}};
    for (const auto& [after, waiting] : table) {
        auto state = server_->state.lock();
        EXPECT_EQ(in_backoff(*state, address(1), now() + after), waiting) << after.count() << " ms";
        // An address that has never failed has no entry and is not held up by the failures of
        // another.
        EXPECT_FALSE(in_backoff(*state, address(2), now() + after));
    }
}

struct PurgeCase {
    const char* name;
    // Counted from the end of the wait, not from the failure itself. With a wait of 2 s, an offset
    // of 300,000 ms means 302 s after the last failure.
    std::chrono::milliseconds after_wait_ended;  // when the other address fails
    bool kept;
};

class BackoffPurge : public PairingWindowTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(BackoffPurge, AnEntryFiveMinutesPastItsWaitIsForgottenAtTheNextFailure) {
    const PurgeCase& c = GetParam();
    auto state = server_->state.lock();
    record_pairing_failure(*state, address(1), now());
    record_pairing_failure(*state, address(1), now());  // waits 2 s from now
    const SteadyTime later = now() + 2s + c.after_wait_ended;
    // A failure from a different address triggers the clean-up, so the entry of address 1 is
    // tested without its own next failure touching it first.
    record_pairing_failure(*state, address(2), later);
    EXPECT_EQ(find_backoff(*state, address(1)).has_value(), c.kept);
    // Its next failure then starts over at 1 s, or doubles on.
    record_pairing_failure(*state, address(1), later);
    // A kept entry goes on from 2 s to 4 s. A forgotten one starts again at 1 s, as if the address
    // had never failed.
    EXPECT_EQ(find_backoff(*state, address(1))->backoff, c.kept ? std::chrono::seconds(4) : std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, BackoffPurge,
                         ::testing::Values(PurgeCase{"JustUnderFiveMinutes", 299'999ms, true},
                                           PurgeCase{"ExactlyFiveMinutes", 300'000ms, false},
                                           PurgeCase{"AnHourLater", 3'600'000ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingWindowTest, ClearingTheBackoffStartsTheNextFailureOverAtOneSecond) {
    auto state = server_->state.lock();
    // The clock stands still here: the wait grows with the number of failures, whether or not the
    // earlier waits were served. The cap is reached at the tenth failure and the last two stay on
    // it.
    for (int i = 0; i < 12; ++i) record_pairing_failure(*state, address(1), now());
    EXPECT_EQ(find_backoff(*state, address(1))->backoff, std::chrono::seconds(300));
    clear_backoff(*state, address(1));
    EXPECT_FALSE(find_backoff(*state, address(1)).has_value());
    record_pairing_failure(*state, address(1), now());
    EXPECT_EQ(find_backoff(*state, address(1))->backoff, std::chrono::seconds(1));
}

TEST_F(PairingWindowTest, BeyondTheMapsLimitTheAddressWhoseWaitEndsFirstIsDropped) {
    auto state = server_->state.lock();
    // Later addresses fail earlier, so the earliest wait is not the first in any address order.
    const auto nth = [](int n) { return IpAddress::v4({10, 1, static_cast<std::uint8_t>(n / 256),
                                                       static_cast<std::uint8_t>(n % 256)}); };
    for (int n = 0; n < 1024; ++n) {
        // Each first failure waits 1 s, so nth(0) waits until 2,024 ms from now and nth(1023), the
        // last one added, only until 1,001 ms. All waits differ, which leaves no tie over the
        // entry to drop.
        record_pairing_failure(*state, nth(n), now() + std::chrono::milliseconds(1024 - n));
    }
    ASSERT_EQ(state->failures.size(), 1024u);
    // The 1025th address. Its own wait ends at 3 s, and no entry is old enough to be forgotten for
    // its age, so one has to go for lack of room: nth(1023), whose wait ends first.
    record_pairing_failure(*state, address(1), now() + 2s);
    EXPECT_EQ(state->failures.size(), 1024u);
    EXPECT_FALSE(find_backoff(*state, nth(1023)).has_value());
    EXPECT_TRUE(find_backoff(*state, nth(1022)).has_value());
    EXPECT_TRUE(find_backoff(*state, nth(0)).has_value());
    EXPECT_TRUE(find_backoff(*state, address(1)).has_value());
    // A known address failing again does not grow the map.
    record_pairing_failure(*state, nth(0), now() + 2s);
    EXPECT_EQ(state->failures.size(), 1024u);
}

TEST_F(PairingWindowTest, TheBackoffOutlivesTheWindow) {
    open_window();
    {
        auto state = server_->state.lock();
        // The failures are kept in the state beside the window, not in it. The admission counts
        // per address start afresh with a new window, but closing and reopening must not let an
        // address skip its wait.
        record_pairing_failure(*state, address(1), now());
    }
    close_pairing_window(*server_);
    open_pairing_window(*server_, WindowOpener::User);
    EXPECT_TRUE(find_backoff(*server_->state.lock(), address(1)).has_value());
}

}  // namespace
}  // namespace mirevo::test
