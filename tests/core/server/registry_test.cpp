// The registry operations and server queries: the PC name rules, forgetting and
// disconnecting against the sessions table, registry changes rolled back when the save
// fails, the update claim and the Bluetooth test that feeds the refusal notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/server/registry_saver.hpp"
#include "tests/core/server/server_fixture.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

// Events are compared whole, so a test that expects this value pins both the phone id and the
// reason text.
ServerEvent ended(const std::string& id, const std::string& reason) {
    return ServerEvent{ServerEvent::SessionEnded{id, reason}};
}

// --- PC name -------------------------------------------------------------------------

struct PcNameCase {
    // Becomes the last part of the test's name, so it has to be unique within its table and made
    // of letters, digits and underscores.
    const char* label;
    std::string input;
    std::string stored;
};

// Counts units, not bytes: repeat("\xc3\xa9", 70) is 140 bytes but 70 characters, which lets the
// table tell a limit in characters from one in bytes.
std::string repeat(std::string_view unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

class StorePcName : public ServerFixture, public ::testing::WithParamInterface<PcNameCase> {};

TEST_P(StorePcName, StoresTheCleanedNameAndAnnouncesIt) {
    const PcNameCase& c = GetParam();
    EXPECT_EQ(store_pc_name(*server_, c.input), c.stored);
    EXPECT_EQ(pc_name(*server_), c.stored);
    // The list must match exactly, so one Changed is expected for each case, also when the input
    // is thrown away and the fallback name is stored.
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ServerEvent{ServerEvent::Changed{}}});
}

// The rows fix the order of the steps: control characters are dropped, the rest is cut to 64
// characters, and then white space is trimmed. So 64 spaces and "abc" are cut to 64 spaces,
// trimmed to nothing and stored as "Desk", while ten controls before 64 letters b cost none of the
// 64 places. Literals such as "A\xff" "B" are split because a hex escape would otherwise take the
// B as another digit.
INSTANTIATE_TEST_SUITE_P(
    Rules, StorePcName,
    ::testing::Values(
        PcNameCase{"plain", "Study PC", "Study PC"},
        PcNameCase{"seventy_visible_keep_64", std::string(70, 'a'), std::string(64, 'a')},
        PcNameCase{"trimmed_spaces", "  Study PC  ", "Study PC"},
        PcNameCase{"only_controls_fall_back", "\x01\x02\x7f\x1f", "Desk"},
        PcNameCase{"only_spaces_fall_back", "    ", "Desk"},
        PcNameCase{"empty_falls_back", "", "Desk"},
        PcNameCase{"tab_between_words_joins", "Work\tStation", "WorkStation"},
        PcNameCase{"letters_beyond_64_spaces_ignored", std::string(64, ' ') + "abc", "Desk"},
        PcNameCase{"unicode_white_space_trimmed", "\xc2\xa0Name\xe3\x80\x80\xe2\x80\x82", "Name"},
        PcNameCase{"inner_white_space_kept", "A\xc2\xa0" "B", "A\xc2\xa0" "B"},
        PcNameCase{"characters_not_bytes", repeat("\xc3\xa9", 70), repeat("\xc3\xa9", 64)},
        PcNameCase{"four_byte_characters", repeat("\xf0\x9f\x98\x80", 65), repeat("\xf0\x9f\x98\x80", 64)},
        PcNameCase{"dropped_controls_do_not_count", std::string(10, '\x01') + std::string(64, 'b') + "c",
                   std::string(64, 'b')},
        PcNameCase{"c1_controls_dropped", "A\xc2\x85\xc2\x9f" "B", "AB"},
        PcNameCase{"invalid_byte_is_replacement_char", "A\xff" "B", "A\xef\xbf\xbd" "B"},
        PcNameCase{"zero_width_space_is_not_white_space", "\xe2\x80\x8bX", "\xe2\x80\x8bX"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- forget_phone and disconnect_by_host against the sessions table ---------------------

class ForgetAndDisconnect : public ServerFixture {
protected:
    // The registry is put on disk first so that the tests have a file to compare with. The clock
    // is then set to a time that differs from the phones' own last_seen, so a stamp can be told
    // from the old value.
    void SetUp() override {
        start({make_phone(1), make_phone(2), make_phone(3)});
        save_registry();
        clock_->set_unix(1'700'000'500);
    }
    // The phone between two others: removing it must leave 1 and 3 in order, and a removal that is
    // undone must put it back in second place.
    const std::string middle_ = make_phone(2).id;
};

TEST_F(ForgetAndDisconnect, ForgetRemovesSavesAndRevokesTheSession) {
    ControlReceiver task = insert_session(middle_, /*announced=*/true);
    // The gate and the number are fetched while the session is still in the table, because
    // forgetting the phone takes the entry away and both are needed for the checks afterwards.
    const auto gate = session_gate(middle_);
    const std::uint64_t number = session_number(middle_);

    ASSERT_TRUE(forget_phone(*server_, middle_).has_value());

    const std::vector<Phone> expected{make_phone(1), make_phone(3)};
    EXPECT_EQ(memory_phones(), expected);
    EXPECT_EQ(saved_phones(), expected);
    EXPECT_EQ(task.poll(), CloseCode::Revoked);
    EXPECT_FALSE(gate->active());
    // The input side is told by session number, not by phone id, and exactly once.
    EXPECT_EQ(take_input_session_ends(), std::vector<std::uint64_t>{number});
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ended(middle_, "revoked")});
    EXPECT_FALSE(session_is_current(*server_, number));
}

// The removal has to reach the disk before the session is closed. When the write fails, the phone
// is back at its old position and the session goes on as if nothing had been asked: no close code,
// no event and no end for the input side.
TEST_F(ForgetAndDisconnect, ForgetWhoseSaveFailsKeepsThePhoneInPlaceAndItsSession) {
    ControlReceiver task = insert_session(middle_, /*announced=*/true);
    const std::uint64_t number = session_number(middle_);
    // Kept as raw bytes, so the later comparison also notices a file that was rewritten with the
    // same phones.
    const std::string file_before = read_file(folder_.path() / "phones.bin");
    sealer_->set_fail_seal(true);

    auto result = forget_phone(*server_, middle_);

    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
    // The order matters here: a phone put back at the end would give 1, 3, 2 and fail the
    // comparison.
    const std::vector<Phone> all{make_phone(1), make_phone(2), make_phone(3)};
    EXPECT_EQ(memory_phones(), all);
    EXPECT_EQ(read_file(folder_.path() / "phones.bin"), file_before);
    EXPECT_EQ(task.poll(), std::nullopt);
    EXPECT_TRUE(session_is_current(*server_, number));
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(take_input_session_ends().empty());
}

// A session can exist for a phone that the registry does not hold. Forgetting such an id changes
// no record, so it costs no write, but the session is still revoked and its end announced.
TEST_F(ForgetAndDisconnect, ForgetOfAnUnknownIdSucceedsAndStillClosesItsSession) {
    const std::string stranger = make_phone(7).id;
    ControlReceiver task = insert_session(stranger, /*announced=*/true);
    // Setting up has already sealed at least the identity, so the test compares with this count
    // instead of with zero.
    const int seals = sealer_->seal_calls();

    ASSERT_TRUE(forget_phone(*server_, stranger).has_value());

    EXPECT_EQ(sealer_->seal_calls(), seals);  // nothing to save
    EXPECT_EQ(memory_phones().size(), 3u);
    EXPECT_EQ(task.poll(), CloseCode::Revoked);
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ended(stranger, "revoked")});
}

TEST_F(ForgetAndDisconnect, DisconnectClosesWithHostDisconnectedAndStampsLastSeen) {
    ControlReceiver task = insert_session(middle_, /*announced=*/true);

    disconnect_by_host(*server_, middle_);

    EXPECT_EQ(task.poll(), CloseCode::HostDisconnected);
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ended(middle_, "host_disconnected")});
    // Index 1 is middle_, as the registry keeps the order given to start(). The stamp is the time
    // the fixture set on the clock.
    EXPECT_EQ(memory_phones()[1].last_seen, 1'700'000'500u);
    EXPECT_EQ(saved_phones()->at(1).last_seen, 1'700'000'500u);
    EXPECT_TRUE(connected_phone_ids(*server_).empty());
}

// The other phone's session is there to show that the call looks up the given id and does not
// close whichever session it finds.
TEST_F(ForgetAndDisconnect, DisconnectWithoutASessionDoesNothing) {
    ControlReceiver other = insert_session(make_phone(1).id, /*announced=*/true);
    disconnect_by_host(*server_, middle_);
    EXPECT_EQ(other.poll(), std::nullopt);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(connected_phone_ids(*server_), std::vector<std::string>{make_phone(1).id});
}

// --- close_phone_session ------------------------------------------------------------

struct CloseCase {
    const char* label;
    // Says whether the session was made known before it closed. It decides the event and, together
    // with the code, the stamp.
    bool announced;
    CloseCode code;
    // Goes into the SessionEnded event, while the code goes to the session's task. Several reasons
    // share CloseCode::Other, so the code alone does not tell them apart.
    std::string reason;
    bool stamps_last_seen;
};

class ClosePhoneSession : public ServerFixture, public ::testing::WithParamInterface<CloseCase> {
protected:
    void SetUp() override {
        start({make_phone(1), make_phone(2)});
        save_registry();
        clock_->set_unix(1'700'000'900);
    }
};

// Taking the session out of the table, shutting its gate, telling the input side and handing the
// code to the task happen for announced and unannounced sessions alike. Only the event and the
// last_seen stamp depend on the case.
TEST_P(ClosePhoneSession, DeregistersTellsThePumpAndTheTaskAndAnnouncesOnlyAnnouncedSessions) {
    const CloseCase& c = GetParam();
    const std::string id = make_phone(1).id;
    ControlReceiver task = insert_session(id, c.announced);
    const auto gate = session_gate(id);
    const std::uint64_t number = session_number(id);

    {
        // close_phone_session works on a state that its caller has already locked. It changes the
        // stamp in memory only, and the inner block ends the lock before the write is asked for.
        auto state = server_->state.lock();
        close_phone_session(*server_, *state, id, c.code, c.reason);
    }
    save_registry_soon(*server_);  // as every caller does once it let go of the lock

    EXPECT_TRUE(connected_phone_ids(*server_).empty());
    EXPECT_FALSE(gate->active());
    EXPECT_EQ(take_input_session_ends(), std::vector<std::uint64_t>{number});
    EXPECT_EQ(task.poll(), c.code);
    // With the taken_over row this is the clock's 1'700'000'900. The revoked row and the
    // unannounced rows keep the time that make_phone gave, in memory and on disk.
    const std::uint64_t expected_seen = c.stamps_last_seen ? 1'700'000'900u : make_phone(1).last_seen;
    EXPECT_EQ(memory_phones()[0].last_seen, expected_seen);
    EXPECT_EQ(saved_phones()->at(0).last_seen, expected_seen);
    if (c.announced) {
        EXPECT_EQ(take_events(), std::vector<ServerEvent>{ended(id, c.reason)});
    } else {
        EXPECT_TRUE(take_events().empty());
    }
}

// A revoked session is announced but not stamped. An unannounced one is neither, even with
// TakenOver, a code that does stamp an announced session.
INSTANTIATE_TEST_SUITE_P(
    Codes, ClosePhoneSession,
    ::testing::Values(CloseCase{"taken_over", true, CloseCode::TakenOver, "taken_over", true},
                      CloseCase{"host_disconnected", true, CloseCode::HostDisconnected, "host_disconnected", true},
                      CloseCase{"revoked_not_stamped", true, CloseCode::Revoked, "revoked", false},
                      CloseCase{"quit", true, CloseCode::Other, "quit", true},
                      CloseCase{"input_busy", true, CloseCode::Other, "input_busy", true},
                      CloseCase{"unannounced_is_silent", false, CloseCode::TakenOver, "taken_over", false},
                      CloseCase{"unannounced_write_failed", false, CloseCode::Other, "write_failed", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ForgetAndDisconnect, CloseDropsOnlyThatPhonesBluetoothEntriesAndClearsTheBlockedAppWithTheLast) {
    const std::string first = make_phone(1).id;
    ControlReceiver a = insert_session(first, true);
    ControlReceiver b = insert_session(middle_, true);
    // Both phones get entries in both maps, so the checks can see that closing one session leaves
    // the other phone's entries alone.
    for (const std::string& id : {first, middle_}) {
        (*server_->bt_carries.lock())[id] = {"keys"};
        (*server_->bt_linked.lock())[id] = true;
    }
    // There is one blocked app for the whole server, not one per phone. It therefore outlives the
    // first close and is cleared only when the last session goes.
    set_blocked_app(*server_, "Task Manager");

    disconnect_by_host(*server_, first);
    EXPECT_EQ(server_->bt_carries.lock()->count(first), 0u);
    EXPECT_EQ(server_->bt_linked.lock()->count(first), 0u);
    EXPECT_EQ(server_->bt_carries.lock()->count(middle_), 1u);
    EXPECT_EQ(server_->bt_linked.lock()->count(middle_), 1u);
    EXPECT_TRUE(has_blocked_app(*server_));  // another session is still there

    disconnect_by_host(*server_, middle_);
    EXPECT_FALSE(has_blocked_app(*server_));
    EXPECT_TRUE(server_->bt_carries.lock()->empty());
    EXPECT_TRUE(server_->bt_linked.lock()->empty());
}

// Unlike forgetting a phone, closing a session does not depend on the write. The stamp
// 1'700'000'500 is undone in memory so that it agrees with the file, yet the session has ended,
// and its task and the listeners are told so.
TEST_F(ForgetAndDisconnect, CloseWhoseLastSeenSaveFailsRollsTheStampBackAndStillAnnounces) {
    ControlReceiver task = insert_session(middle_, true);
    sealer_->set_fail_seal(true);

    disconnect_by_host(*server_, middle_);

    EXPECT_EQ(memory_phones()[1].last_seen, make_phone(2).last_seen);
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ended(middle_, "host_disconnected")});
    EXPECT_EQ(task.poll(), CloseCode::HostDisconnected);
}

// The receiver is destroyed at the end of the inner block, so nobody is left to take the close
// code. The table entry must go and the event must come all the same.
TEST_F(ForgetAndDisconnect, CloseAfterTheTaskLetGoOfItsReceiverStillDeregisters) {
    { ControlReceiver gone = insert_session(middle_, true); }
    disconnect_by_host(*server_, middle_);
    EXPECT_TRUE(connected_phone_ids(*server_).empty());
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ended(middle_, "host_disconnected")});
}

// A task that ends late knows only its own session number. Closing by phone id at that point would
// hit the newer session of the same phone, so the lookup has to go by number.
TEST_F(ForgetAndDisconnect, CloseBySessionNumberNeverRemovesASuccessor) {
    ControlReceiver old_task = insert_session(middle_, true);
    const std::uint64_t old_number = session_number(middle_);
    {
        // A newer session of the same phone attaches: the old one is taken over.
        auto state = server_->state.lock();
        close_phone_session(*server_, *state, middle_, CloseCode::TakenOver, "taken_over");
    }
    ControlReceiver new_task = insert_session(middle_, true);
    const std::uint64_t new_number = session_number(middle_);
    // Numbers grow from session to session and are not reused for the same phone, which is what
    // makes an old number harmless.
    ASSERT_GT(new_number, old_number);
    // Drops the event of the takeover, so that the check for no events below sees only what the
    // late close did.
    take_events();

    close_session_by_number(*server_, old_number, "read_failed");  // the old task ends
    EXPECT_TRUE(session_is_current(*server_, new_number));
    EXPECT_EQ(new_task.poll(), std::nullopt);
    EXPECT_TRUE(take_events().empty());

    close_session_by_number(*server_, new_number, "phone_closed");
    EXPECT_FALSE(session_is_current(*server_, new_number));
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ended(middle_, "phone_closed")});
}

TEST_F(ForgetAndDisconnect, SessionQueriesFollowTheTable) {
    ControlReceiver a = insert_session(make_phone(3).id, true);
    // An unannounced session counts as connected and as current too: the queries look at the
    // table, not at the announcement.
    ControlReceiver b = insert_session(make_phone(1).id, false);
    const std::uint64_t na = session_number(make_phone(3).id);
    const std::uint64_t nb = session_number(make_phone(1).id);

    auto ids = connected_phone_ids(*server_);
    // Sorted because the order in which the table yields its ids is not part of what is tested.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{make_phone(1).id, make_phone(3).id}));
    EXPECT_TRUE(session_is_current(*server_, na));
    EXPECT_TRUE(session_is_current(*server_, nb));
    // Zero stands for no session, and nb + 1 is a number that has not been given out yet. Neither
    // may match an entry.
    EXPECT_FALSE(session_is_current(*server_, 0));
    EXPECT_FALSE(session_is_current(*server_, nb + 1));
    // The helpers below read the table directly and find_session_entry returns a pointer into it,
    // so the lock is held for as long as that pointer is used.
    auto state = server_->state.lock();
    EXPECT_EQ(collect_session_ids(state->sessions).size(), 2u);
    ASSERT_NE(find_session_entry(state->sessions, na), nullptr);
    EXPECT_EQ(find_session_entry(state->sessions, na)->phone_id, make_phone(3).id);
    EXPECT_EQ(find_session_entry(state->sessions, 99), nullptr);
}

// --- registry changes and their rollback ----------------------------------------------

struct BluetoothCase {
    const char* label;
    std::string stored_name;
    // Has three distinct values: nullopt is not the same as false, so going from one to the other
    // counts as a change and is written.
    std::optional<bool> stored_bonded;
    std::string new_name;
    std::optional<bool> new_bonded;
    bool save_fails;
    // expected: nullopt = changed, but the write failed; else the changed flag
    std::optional<bool> result;
};

class SetPhoneBluetooth : public ServerFixture, public ::testing::WithParamInterface<BluetoothCase> {};

// The setter changes memory at once and reports whether anything changed; the flush then writes
// it. If that write fails, the change is undone. The returned flag thus stays true for a change
// that was later rolled back.
TEST_P(SetPhoneBluetooth, ChangesAndIsWrittenOrRolledBack) {
    const BluetoothCase& c = GetParam();
    Phone phone = make_phone(4);
    phone.bt_name = c.stored_name;
    phone.bt_bonded = c.stored_bonded;
    start({make_phone(1), phone});
    save_registry();
    const std::string file_before = read_file(folder_.path() / "phones.bin");
    const int seals = sealer_->seal_calls();
    // Set after the first save, which has to succeed so that there is an old file to fall back to.
    sealer_->set_fail_seal(c.save_fails);

    bool changed = false;
    {
        auto state = server_->state.lock();
        changed = set_phone_bluetooth(state->store, phone.id, c.new_name, c.new_bonded);
    }
    // Called after the inner block has let go of the state lock. With nothing changed it finds
    // nothing to write and does not seal.
    server_->registry_saver->flush();

    Phone expected = phone;
    // Compared with a full optional because the three outcomes must stay apart: testing c.result
    // by itself would be true for an optional that holds false.
    if (c.result == std::optional<bool>(true)) {
        EXPECT_TRUE(changed);
        expected.bt_name = c.new_name;
        expected.bt_bonded = c.new_bonded;
        EXPECT_EQ(saved_phones()->at(1), expected);
    } else if (c.result == std::optional<bool>(false)) {
        EXPECT_FALSE(changed);
        EXPECT_EQ(sealer_->seal_calls(), seals);  // unchanged: nothing saved
    } else {
        // The failed row sets "Other" and false in memory, and the flush puts "Pixel" and true
        // back. expected was left equal to the stored phone for this reason.
        EXPECT_TRUE(changed);
        EXPECT_EQ(read_file(folder_.path() / "phones.bin"), file_before);
    }
    EXPECT_EQ(memory_phones()[1], expected);
    EXPECT_EQ(memory_phones()[0], make_phone(1));
}

// The last two values of a row are save_fails and result. In the last row sealing would fail, but
// equal values never get that far, so the outcome is false (unchanged) and not nullopt (write
// failed).
INSTANTIATE_TEST_SUITE_P(
    Cases, SetPhoneBluetooth,
    ::testing::Values(
        BluetoothCase{"same_name_none_over_none", "Pixel", std::nullopt, "Pixel", std::nullopt, false, false},
        BluetoothCase{"same_name_true_over_true", "Pixel", true, "Pixel", true, false, false},
        BluetoothCase{"empty_over_empty", "", std::nullopt, "", std::nullopt, false, false},
        BluetoothCase{"name_changes", "Pixel", true, "Pixel 8", true, false, true},
        BluetoothCase{"name_case_matters", "pixel", true, "Pixel", true, false, true},
        BluetoothCase{"bonded_none_to_false", "Pixel", std::nullopt, "Pixel", false, false, true},
        BluetoothCase{"bonded_true_to_none", "Pixel", true, "Pixel", std::nullopt, false, true},
        BluetoothCase{"failed_save_keeps_both_old_values", "Pixel", true, "Other", false, true, std::nullopt},
        BluetoothCase{"unchanged_never_saves_even_when_saving_fails", "Pixel", false, "Pixel", false, true,
                      false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerFixture, SetPhoneBluetoothOfAnUnknownPhoneIsNoChange) {
    start({make_phone(1)});
    auto state = server_->state.lock();
    EXPECT_FALSE(set_phone_bluetooth(state->store, make_phone(9).id, "Pixel", true));
    // An id that is not in the registry must not leave an entry behind for a later write to carry.
    EXPECT_TRUE(state->store.unsaved.empty());
    EXPECT_EQ(sealer_->seal_calls(), 1);  // the identity's, at start
}

struct FlagCase {
    const char* label;
    bool stored;
    bool save_fails;
    bool result;  // changed
    bool after;   // once written
};

class SetPhoneTellsLink : public ServerFixture, public ::testing::WithParamInterface<FlagCase> {};

// The setter can only turn the flag on. A second call on a phone that already has it reports no
// change, and a failed write turns it off again.
TEST_P(SetPhoneTellsLink, SetsOnlyOnceAndRollsBack) {
    const FlagCase& c = GetParam();
    Phone phone = make_phone(2);
    phone.bt_tells_link = c.stored;
    start({phone});
    // Armed only after start(), which needs a working sealer for the identity.
    sealer_->set_fail_seal(c.save_fails);
    bool changed = false;
    {
        auto state = server_->state.lock();
        changed = set_phone_tells_link(state->store, phone.id);
    }
    server_->registry_saver->flush();
    // This is the setter's own answer, given before the write. In the failing row it is true
    // although the flag ends up false.
    EXPECT_EQ(changed, c.result);
    EXPECT_EQ(memory_phones()[0].bt_tells_link, c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetPhoneTellsLink,
                         ::testing::Values(FlagCase{"false_to_true", false, false, true, true},
                                           FlagCase{"already_true_no_save", true, true, false, true},
                                           FlagCase{"failed_save_puts_false_back", false, true, true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct LastSeenCase {
    const char* label;
    std::uint64_t new_time;
    bool save_fails;
    bool changed;
    std::uint64_t after;  // once written
    // Whether a seal was attempted, not whether it worked: the row whose write fails has true
    // here.
    bool saves;
};

class SetPhoneLastSeen : public ServerFixture, public ::testing::WithParamInterface<LastSeenCase> {};

// A time equal to the stored one is no change and causes no write. A new one is stamped in memory
// first and, when the write fails, replaced by the old 1'650'000'005.
TEST_P(SetPhoneLastSeen, StampsAndIsWrittenOrRolledBack) {
    const LastSeenCase& c = GetParam();
    start({make_phone(5)});  // last_seen 1'650'000'005
    sealer_->set_fail_seal(c.save_fails);
    // Read after start(), so the identity's seal is not mistaken for one caused by the stamp.
    const int seals = sealer_->seal_calls();
    bool changed = false;
    {
        auto state = server_->state.lock();
        changed = set_phone_last_seen(state->store, make_phone(5).id, c.new_time);
    }
    server_->registry_saver->flush();
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(memory_phones()[0].last_seen, c.after);
    EXPECT_EQ(sealer_->seal_calls() > seals, c.saves);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetPhoneLastSeen,
    ::testing::Values(LastSeenCase{"equal_time_no_save", 1'650'000'005, false, false, 1'650'000'005, false},
                      LastSeenCase{"new_time_saved", 1'700'000'000, false, true, 1'700'000'000, true},
                      LastSeenCase{"failed_save_keeps_old", 1'700'000'000, true, true, 1'650'000'005, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerFixture, ASessionEndingByItselfSavesItsStampAfterTheStateLock) {
    // The seal of the stamp's save runs with the state lock free: another thread takes the
    // lock meanwhile without waiting for the save.
    start({make_phone(1)});
    save_registry();
    clock_->set_unix(1'700'000'900);
    ControlReceiver task = insert_session(make_phone(1).id, /*announced=*/true);
    const std::uint64_t number = session_number(make_phone(1).id);
    bool lock_free_during_seal = false;
    sealer_->set_seal_hook([&](std::string_view) {
        // The lock is taken from another thread because the question is whether somebody else
        // could get it during the seal. The time limit turns a lock that is held into a false
        // result for the check below.
        auto other = std::async(std::launch::async, [&] { return server_->state.lock()->sessions.size(); });
        lock_free_during_seal = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    close_session_by_number(*server_, number, "phone_closed");
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    sealer_->set_seal_hook({});
    EXPECT_TRUE(lock_free_during_seal);
    EXPECT_EQ(memory_phones()[0].last_seen, 1'700'000'900u);
    EXPECT_EQ(saved_phones()->at(0).last_seen, 1'700'000'900u);
}

TEST_F(ServerFixture, PhonesSnapshotIsADeepCopyInRegistryOrder) {
    // An order that is not sorted by number, so a snapshot that sorted the phones would be
    // noticed.
    start({make_phone(3), make_phone(1), make_phone(2)});
    std::vector<Phone> copy = phones_snapshot(*server_);
    ASSERT_EQ(copy, (std::vector<Phone>{make_phone(3), make_phone(1), make_phone(2)}));
    // Writing to the copy must not reach the registry, which the second snapshot shows by still
    // having the old name.
    copy[0].name = "changed";
    EXPECT_EQ(phones_snapshot(*server_)[0].name, make_phone(3).name);
}

TEST_F(ServerFixture, FindPhoneMatchesIdsByteForByte) {
    std::vector<Phone> phones{make_phone(1), make_phone(2)};
    std::string upper = make_phone(2).id;
    upper[0] = 'A';
    // The result points into the vector that was passed in, not to a copy, so it is valid only
    // while that vector keeps its elements in place.
    EXPECT_EQ(find_phone(phones, make_phone(2).id), &phones[1]);
    EXPECT_EQ(find_phone(phones, upper), nullptr);
    // An id without its first character is a true suffix of the stored one; a partial match is not
    // enough.
    EXPECT_EQ(find_phone(phones, make_phone(2).id.substr(1)), nullptr);
    EXPECT_EQ(find_phone(phones, ""), nullptr);
}

// Whether an app is blocked depends on a value being present, not on its text: an empty name still
// counts, and only nullopt clears the record.
TEST_F(ServerFixture, BlockedAppRecordCountsAnEmptyName) {
    EXPECT_FALSE(has_blocked_app(*server_));
    set_blocked_app(*server_, std::string());
    EXPECT_TRUE(has_blocked_app(*server_));
    set_blocked_app(*server_, "Registry Editor");
    EXPECT_EQ(*server_->blocked_app.lock(), std::optional<std::string>("Registry Editor"));
    set_blocked_app(*server_, std::nullopt);
    EXPECT_FALSE(has_blocked_app(*server_));
}

// --- the update claim -------------------------------------------------------------

struct IdleCase {
    const char* label;
    // Puts the locked state into the condition under test. It gets the test clock's time so that
    // deadlines can be set relative to the moment that the idle test will see.
    std::function<void(ServerState&, SteadyTime now)> arrange;
    bool idle;
};

class UpdateIdle : public ServerFixture, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(UpdateIdle, IdleTestAndClaimAgree) {
    const IdleCase& c = GetParam();
    {
        auto state = server_->state.lock();
        c.arrange(*state, clock_->steady_now());
    }
    // Needed for the already_updating row: the claim is refused there, but the flag was true
    // before and has to stay true. In the other refused rows it must remain false.
    const bool was_updating = server_->state.lock()->updating;
    // The query comes before the claim, since a successful claim sets updating and the server
    // would no longer be idle.
    EXPECT_EQ(is_update_idle(*server_), c.idle);
    EXPECT_EQ(claim_for_update(*server_), c.idle);
    EXPECT_EQ(server_->state.lock()->updating, c.idle || was_updating);
}

// Each refusing row breaks a single condition on an otherwise fresh server. The window rows fix
// the boundary: with the deadline at now + 1ns the window is still open, with the deadline equal
// to now it is over.
INSTANTIATE_TEST_SUITE_P(
    Conditions, UpdateIdle,
    ::testing::Values(
        IdleCase{"fresh_server", [](ServerState&, SteadyTime) {}, true},
        IdleCase{"quitting", [](ServerState& s, SteadyTime) { s.closed = true; }, false},
        IdleCase{"already_updating", [](ServerState& s, SteadyTime) { s.updating = true; }, false},
        IdleCase{"session_attached",
                 [](ServerState& s, SteadyTime) {
                     // The entry is put into the table by hand, because the idle test needs no
                     // more than a session being there.
                     Session entry;
                     entry.phone_id = "p";
                     entry.number = 1;
                     s.sessions.emplace("p", std::move(entry));
                 },
                 false},
        IdleCase{"pairing_in_progress", [](ServerState& s, SteadyTime) { s.pairings_in_progress = 1; }, false},
        IdleCase{"code_confirmation_pending",
                 [](ServerState& s, SteadyTime) { s.pending_sas = PendingSas{7, {}}; }, false},
        IdleCase{"window_open", [](ServerState& s, SteadyTime now) { s.window.deadline = now + 300s; }, false},
        IdleCase{"window_open_one_tick_left",
                 [](ServerState& s, SteadyTime now) { s.window.deadline = now + 1ns; }, false},
        IdleCase{"window_at_its_deadline", [](ServerState& s, SteadyTime now) { s.window.deadline = now; }, true},
        IdleCase{"window_past_its_deadline",
                 [](ServerState& s, SteadyTime now) { s.window.deadline = now - 1s; }, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A claim is exclusive: while it is held, the holder's own second attempt fails as well. Releasing
// it clears the flag and makes the next claim possible.
TEST_F(ServerFixture, UpdateClaimHoldsUntilReleased) {
    ASSERT_TRUE(claim_for_update(*server_));
    EXPECT_FALSE(is_update_idle(*server_));
    EXPECT_FALSE(claim_for_update(*server_));
    release_update_claim(*server_);
    EXPECT_FALSE(server_->state.lock()->updating);
    EXPECT_TRUE(claim_for_update(*server_));
}

TEST_F(ServerFixture, AnExpiredWindowIsNotEndedByTheIdleTest) {
    const SteadyTime deadline = clock_->steady_now() + 300s;
    server_->state.lock()->window.deadline = deadline;
    EXPECT_FALSE(is_update_idle(*server_));
    // Moves the clock exactly onto the deadline, the first moment at which the window no longer
    // counts as open.
    clock_->advance(300s);
    EXPECT_TRUE(is_update_idle(*server_));
    // The idle test only reads: the expired deadline stays where it was and no event is sent, so
    // ending the window is left to other code.
    EXPECT_EQ(server_->state.lock()->window.deadline, deadline);
    EXPECT_TRUE(take_events().empty());
}

// --- connected_phones_have_bt ----------------------------------------------------

struct BtPhone {
    int n;
    std::optional<bool> bonded;
    bool connected;
    // What is put into bt_view for this phone. With nullopt no entry is made at all, which differs
    // from an entry that says paired is false.
    std::optional<nlohmann::json> view;
    // Defaults to true so that rows can leave it out. With false the phone may have a session and
    // a view but no record, and therefore no bonded value to read.
    bool in_registry = true;
};

struct HaveBtCase {
    const char* label;
    std::vector<BtPhone> phones;
    bool expected;
};

class ConnectedPhonesHaveBt : public ServerFixture, public ::testing::WithParamInterface<HaveBtCase> {};

// With no phone connected the answer is false, although a plain test over every phone would hold
// for an empty set. Phones that are not connected are left out, whatever their record or view
// says.
TEST_P(ConnectedPhonesHaveBt, TrueOnlyWhenEveryConnectedPhoneIsBondedAndPaired) {
    const HaveBtCase& c = GetParam();
    std::vector<Phone> registry;
    for (const BtPhone& p : c.phones) {
        if (!p.in_registry) continue;
        Phone phone = make_phone(p.n);
        phone.bt_bonded = p.bonded;
        registry.push_back(phone);
    }
    start(registry);
    // Keeps the receivers alive until the check, so the sessions still have a task's end while the
    // query runs.
    std::vector<ControlReceiver> tasks;
    for (const BtPhone& p : c.phones) {
        if (p.connected) tasks.push_back(insert_session(make_phone(p.n).id, true));
        if (p.view) (*server_->bt_view.lock())[make_phone(p.n).id] = *p.view;
    }
    EXPECT_EQ(connected_phones_have_bt(*server_), c.expected);
}

// Each inner list is a pair that starts with a string, so nlohmann::json builds an object from it
// and not an array.
const nlohmann::json paired = {{"connected", true}, {"paired", true}};
const nlohmann::json unpaired = {{"connected", false}, {"paired", false}};

// The view has to be an object whose paired is the boolean true: the text "true" and an array that
// holds true are both turned down without an error. One connected phone that falls short makes the
// whole answer false, as with phone 2 in one_of_two_bonded_none, while the same phone left
// unconnected does no harm.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectedPhonesHaveBt,
    ::testing::Values(
        HaveBtCase{"no_phone_connected", {{1, true, false, paired}}, false},
        HaveBtCase{"one_bonded_and_paired", {{1, true, true, paired}}, true},
        HaveBtCase{"bonded_none", {{1, std::nullopt, true, paired}}, false},
        HaveBtCase{"bonded_false", {{1, false, true, paired}}, false},
        HaveBtCase{"no_view_entry", {{1, true, true, std::nullopt}}, false},
        HaveBtCase{"view_not_paired", {{1, true, true, unpaired}}, false},
        HaveBtCase{"paired_not_a_boolean", {{1, true, true, nlohmann::json{{"paired", "true"}}}}, false},
        HaveBtCase{"view_not_an_object", {{1, true, true, nlohmann::json::array({true})}}, false},
        HaveBtCase{"connected_only_matters", {{1, true, true, paired}, {2, std::nullopt, false, std::nullopt}}, true},
        HaveBtCase{"one_of_two_bonded_none", {{1, true, true, paired}, {2, std::nullopt, true, paired}}, false},
        HaveBtCase{"both_bonded_and_paired", {{1, true, true, paired}, {2, true, true, paired}}, true},
        HaveBtCase{"connected_but_not_in_registry", {{1, true, true, paired, false}}, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace mirevo::test
