// The server's preset operations and commands: which phones a watch choice reaches and
// how it changes them, the window and length gates, edits onto a phone's queue of 8,
// the views through the server, and the commands' argument errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/preset/record_json.hpp"
#include "core/server/preset_commands.hpp"
#include "core/server/preset_link.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/preset_fixture.hpp"

namespace mirevo {

// GoogleTest finds PrintTo through the argument's namespace, so this has to stand in mirevo beside
// EditRefusal and not in test. With it a failed comparison prints the refusal's name.
inline void PrintTo(EditRefusal refusal, std::ostream* os) { *os << edit_refusal_name(refusal); }

namespace test {
namespace {

using json = nlohmann::json;

// The four ids are 32 characters long and differ in the last one alone, so a lookup that compared
// less than the whole id would mix the phones up.
const std::string phone_a = std::string(31, 'a') + "1";
const std::string phone_b = std::string(31, 'a') + "2";
const std::string phone_c = std::string(31, 'a') + "3";
const std::string phone_d = std::string(31, 'a') + "4";

// Four sessions for one choice to act on: A and B announced with a mirror, C with a mirror but not
// announced, D announced without one. Each test starts with all of them unwatched at generation 0.
class PresetWatchChoice : public PresetFixture {
protected:
    void SetUp() override {
        PresetFixture::SetUp();
        a_ = insert_mirrored(phone_a);
        b_ = insert_mirrored(phone_b);
        c_ = insert_mirrored(phone_c, /*announced=*/false);
        // With D in the table, every choice made in these tests also meets a session whose mirror
        // is null.
        d_control_ = insert_session(phone_d, true);  // no mirror
    }
    // The receiving ends are held as members so that the channels keep a reader through the whole
    // test body.
    Mirrored a_, b_, c_;
    ControlReceiver d_control_;
};

TEST_F(PresetWatchChoice, ReachesEveryAnnouncedMirrorAndNoOther) {
    set_preset_watch(*server_, editing(phone_a, "p1", true));
    // The fields are the edited preset, the previewed preset, the generation, whether the phone is
    // watched, and dark. Going from unwatched to "p1" is a change of target, so the generation
    // goes from 0 to 1.
    EXPECT_EQ(a_.watch.take_changed(), (PresetWatch{"p1", std::nullopt, 1, true, true}));
    // B was unwatched and stays so: nothing stored, nothing to tell it.
    EXPECT_EQ(b_.watch.take_changed(), std::nullopt);
    // take_changed tells what the session task would send, watch_of what the server has stored.
    // Checking both shows that B's watch was neither announced nor altered.
    EXPECT_EQ(watch_of(phone_b)->generation, 0u);
    // A session not yet announced is left alone, even when named.
    set_preset_watch(*server_, editing(phone_c, "p1"));
    EXPECT_EQ(c_.watch.take_changed(), std::nullopt);
    EXPECT_EQ(*watch_of(phone_c), PresetWatch{});
}

// Generations count per phone, not per server: mirror_document brings A to 1, the move then takes
// A to 2 and B from 0 to 1.
TEST_F(PresetWatchChoice, MovingToAnotherPhoneTellsBothWithTheirOwnNextGeneration) {
    mirror_document(phone_a, "p1", 3);
    set_preset_watch(*server_, editing(phone_b, "p2"));  // B from 0, A from 1
    EXPECT_EQ(watch_of(phone_a), (PresetWatch{std::nullopt, std::nullopt, 2, false, std::nullopt}));
    EXPECT_EQ(watch_of(phone_b), (PresetWatch{"p2", std::nullopt, 1, true, std::nullopt}));
    EXPECT_EQ(snapshot_view(*server_, phone_a), std::nullopt);  // A's whole snapshot went
    // A's receiver was not read after the first watch, yet one take gives generation 2: the
    // channel holds the latest value, not a queue of them. The text is compared exactly, so key
    // order counts, and preview_id is left out when there is none.
    EXPECT_EQ(watch_message_text(*a_.watch.take_changed()),
              R"({"watch":{"dark":null,"generation":2,"preset_id":null,"watching":false}})");
    EXPECT_EQ(watch_message_text(*b_.watch.take_changed()),
              R"({"watch":{"dark":null,"generation":1,"preset_id":"p2","watching":true}})");
}

TEST_F(PresetWatchChoice, TheWindowAndThePresetIdLengthGateTheChoice) {
    struct Case {
        const char* name;
        MainWindow window;
        std::size_t preset_id_bytes;
        bool watched;
    };
    // The limit is on bytes and includes 256. The hidden case has a short id, so the window alone
    // must be what refuses it.
    const std::vector<Case> cases{
        {"visible_256", MainWindow::visible, 256, true},
        {"visible_257", MainWindow::visible, 257, false},
        {"hidden_short", MainWindow::hidden, 2, false},
    };
    for (const Case& c : cases) {
        // Watching A first gives each round something to lose, and clears the watch on B that an
        // accepted round left behind.
        set_preset_watch(*server_, editing(phone_a, "p1"));
        apply_preset_watch(*server_, c.window, editing(phone_b, std::string(c.preset_id_bytes, 'p')));
        EXPECT_EQ(watch_of(phone_b)->watching, c.watched) << c.name;
        // A refused choice does not leave the old one standing: A loses its watch whether or not B
        // gains one.
        EXPECT_FALSE(watch_of(phone_a)->watching) << c.name;
    }
}

TEST_F(PresetWatchChoice, AnUnknownPhoneLeavesEveryPhoneUnwatched) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    // The choice passes both gates and simply matches no session, so it acts like moving the watch
    // away from A.
    apply_preset_watch(*server_, MainWindow::visible, editing("nobody", "p1"));
    EXPECT_FALSE(watch_of(phone_a)->watching);
    EXPECT_FALSE(watch_of(phone_b)->watching);
}

// ---- edits

class PresetEdits : public PresetFixture {
protected:
    void SetUp() override {
        PresetFixture::SetUp();
        a_ = insert_mirrored(phone_a);
        // Leaves A watched at generation 1 with "p1" at revision 12 mirrored, which is what undo's
        // default revision matches. If the helper's ASSERT fails, GoogleTest skips the test body.
        mirror_document(phone_a, "p1", 12);
    }
    static Operation undo(std::uint64_t request = 1, std::uint64_t revision = 12) {
        Operation operation;
        operation.kind = "undo";
        operation.request = request;
        operation.revision = revision;
        return operation;
    }
    Mirrored a_;
};

TEST_F(PresetEdits, AcceptedEditsWaitOnTheQueueStampedWithTheGeneration) {
    ASSERT_TRUE(try_submit_preset_edit(*server_, phone_a, undo(7)));
    auto request = a_.edits.try_receive();
    ASSERT_TRUE(request);
    // undo() sets no generation; the server adds it from A's current watch, which the fixture
    // brought to 1. The request number passes through as given.
    EXPECT_EQ(request->members["generation"], 1);
    EXPECT_EQ(request->members["request"], 7);
}

TEST_F(PresetEdits, TheQueueHoldsEightAndTheNinthIsRefusedUntilOneIsTaken) {
    for (std::uint64_t i = 1; i <= 8; ++i) EXPECT_TRUE(submit_preset_edit(*server_, phone_a, undo(i))) << i;
    // try_submit_preset_edit names the reason for a refusal, where the calls around it are checked
    // just for success. Request 9 is dropped, not kept for later, so the freed place goes to
    // request 10.
    EXPECT_EQ(try_submit_preset_edit(*server_, phone_a, undo(9)).error(), EditRefusal::queue_full);
    ASSERT_TRUE(a_.edits.try_receive());
    EXPECT_TRUE(submit_preset_edit(*server_, phone_a, undo(10)));
}

TEST_F(PresetEdits, RefusedWithoutAnAnnouncedMirroredSessionOrAReader) {
    Mirrored hidden = insert_mirrored(phone_b, /*announced=*/false);
    ControlReceiver plain = insert_session(phone_c, true);
    // An unknown phone, a session not yet announced and a session without a mirror all get the
    // same refusal.
    EXPECT_EQ(try_submit_preset_edit(*server_, "nobody", undo()).error(), EditRefusal::no_session);
    EXPECT_EQ(try_submit_preset_edit(*server_, phone_b, undo()).error(), EditRefusal::no_session);
    EXPECT_EQ(try_submit_preset_edit(*server_, phone_c, undo()).error(), EditRefusal::no_session);
    // A's mirrored document is at revision 12, so an edit made against 11 is refused.
    EXPECT_EQ(try_submit_preset_edit(*server_, phone_a, undo(1, 11)).error(), EditRefusal::stale_revision);
    // The session task let go of its end: the queue is closed.
    { EditReceiver gone = std::move(a_.edits); }
    // A closed queue is reported with the same refusal as a full one. This check comes last
    // because A's receiver is gone from here on.
    EXPECT_EQ(try_submit_preset_edit(*server_, phone_a, undo()).error(), EditRefusal::queue_full);
}

TEST_F(PresetEdits, AnEndedSessionTakesItsQueueWithIt) {
    ASSERT_TRUE(submit_preset_edit(*server_, phone_a, undo()));
    {
        // close_phone_session works on the state already locked by its caller. The block releases
        // that lock before the next edit call goes to the same server.
        auto state = server_->state.lock();
        close_phone_session(*server_, *state, phone_a, CloseCode::Other, "quit");
    }
    EXPECT_EQ(try_submit_preset_edit(*server_, phone_a, undo()).error(), EditRefusal::no_session);
    // The session's removal drops the sending end, but the edit already queued can still be taken;
    // after that the queue reports that it is closed.
    EXPECT_TRUE(a_.edits.try_receive());  // what waited is still there for the ending task
    EXPECT_TRUE(a_.edits.closed());
}

// ---- the commands

json operation_json(const std::string& kind = "undo", std::uint64_t revision = 12) {
    return json{{"kind", kind}, {"request", 5}, {"revision", revision}};
}

// Two kinds of failure are kept apart: unreadable arguments give an error naming the argument,
// while a readable edit that cannot be delivered is answered with false.
TEST_F(PresetEdits, EditPresetReadsItsArgumentsBeforeTheWindowTest) {
    struct Case {
        const char* name;
        json arguments;
        MainWindow window;
        std::optional<std::string> error_key;  // none: answered
        bool answer = false;
    };
    // "no_request" is the case that proves the order: the window is hidden, yet the answer is an
    // error and not false. Faults inside the operation are reported under "operation", not under
    // the inner member. "array_form" gives the 14 members by position, starting with kind, request
    // and revision.
    const std::vector<Case> cases{
        {"queued", {{"phoneId", phone_a}, {"operation", operation_json()}}, MainWindow::visible, {}, true},
        {"hidden_window", {{"phoneId", phone_a}, {"operation", operation_json()}}, MainWindow::hidden, {}, false},
        {"stale_revision", {{"phoneId", phone_a}, {"operation", operation_json("undo", 11)}}, MainWindow::visible, {},
         false},
        {"unknown_phone", {{"phoneId", "x"}, {"operation", operation_json()}}, MainWindow::visible, {}, false},
        {"extra_member",
         {{"phoneId", phone_a}, {"operation", {{"kind", "redo"}, {"request", 1}, {"revision", 12}, {"x", {1, 2}}}}},
         MainWindow::visible, {}, true},
        {"array_form",
         {{"phoneId", phone_a},
          {"operation", json::array({"select", 0, 12, "w1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr})}},
         MainWindow::visible, {}, true},
        {"no_phone_id", {{"operation", operation_json()}}, MainWindow::visible, "phoneId"},
        {"phone_id_number", {{"phoneId", 5}, {"operation", operation_json()}}, MainWindow::visible, "phoneId"},
        {"no_operation", {{"phoneId", phone_a}}, MainWindow::visible, "operation"},
        {"no_request", {{"phoneId", phone_a}, {"operation", {{"kind", "undo"}, {"revision", 12}}}},
         MainWindow::hidden, "operation"},
        {"fractional_request",
         {{"phoneId", phone_a}, {"operation", {{"kind", "undo"}, {"request", 1.5}, {"revision", 12}}}},
         MainWindow::visible, "operation"},
        {"negative_revision",
         {{"phoneId", phone_a}, {"operation", {{"kind", "undo"}, {"request", 1}, {"revision", -12}}}},
         MainWindow::visible, "operation"},
        {"operation_string", {{"phoneId", phone_a}, {"operation", "undo"}}, MainWindow::visible, "operation"},
    };
    for (const Case& c : cases) {
        const auto answer = edit_preset(*server_, c.window, c.arguments);
        if (c.error_key) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error().key, *c.error_key) << c.name;
        } else {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().key;
            EXPECT_EQ(*answer, json(c.answer)) << c.name;
        }
        // Empties the queue so that no case's answer depends on how many edits earlier cases left
        // waiting.
        while (a_.edits.try_receive()) {
        }
    }
}

TEST_F(PresetWatchChoice, WatchPresetsReadsOptionalArgumentsAndRefusesWrongTypes) {
    struct Case {
        const char* name;
        json arguments;
        std::optional<std::string> error_key;
        std::optional<PresetWatch> a_watch;  // A's watch afterwards, when answered
    };
    // The cases build on each other: every answered one changes A's target, so the generations run
    // 1, 2, 3, 4 and a case added or moved among them shifts the later numbers. Nulls count as
    // absent, and a phoneId alone still watches the phone, with no preset. Without a phoneId
    // nobody is watched.
    const std::vector<Case> cases{
        {"editing", {{"phoneId", phone_a}, {"presetId", "p1"}, {"dark", true}}, {},
         PresetWatch{"p1", std::nullopt, 1, true, true}},
        {"browsing", {{"phoneId", phone_a}, {"presetId", "p1"}, {"previewOnly", true}}, {},
         PresetWatch{std::nullopt, "p1", 2, true, std::nullopt}},
        {"nulls", {{"phoneId", phone_a}, {"presetId", nullptr}, {"dark", nullptr}, {"previewOnly", nullptr}}, {},
         PresetWatch{std::nullopt, std::nullopt, 3, true, std::nullopt}},
        {"empty", json::object(), {}, PresetWatch{std::nullopt, std::nullopt, 4, false, std::nullopt}},
        {"phone_id_number", {{"phoneId", 1}}, "phoneId", {}},
        {"preset_id_bool", {{"phoneId", phone_a}, {"presetId", true}}, "presetId", {}},
        {"dark_string", {{"phoneId", phone_a}, {"dark", "yes"}}, "dark", {}},
        {"preview_only_number", {{"phoneId", phone_a}, {"previewOnly", 1}}, "previewOnly", {}},
    };
    for (const Case& c : cases) {
        const PresetWatch before = *watch_of(phone_a);
        const auto answer = watch_presets(*server_, MainWindow::visible, c.arguments);
        if (c.error_key) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error().key, *c.error_key) << c.name;
            EXPECT_EQ(*watch_of(phone_a), before) << c.name << ": nothing may change";
        } else {
            ASSERT_TRUE(answer) << c.name;
            // Success is answered with null, so the effect has to be read from A's watch.
            EXPECT_TRUE(answer->is_null()) << c.name;
            EXPECT_EQ(*watch_of(phone_a), *c.a_watch) << c.name;
        }
    }
}

TEST_F(PresetEdits, ViewCommandsAnswerNullWhileTheWindowIsHiddenOrNothingIsMirrored) {
    Mirrored empty = insert_mirrored(phone_b);
    Mirrored hidden = insert_mirrored(phone_c, /*announced=*/false);
    const json a_args{{"phoneId", phone_a}};
    ASSERT_EQ(feed(phone_a, interaction_frame, preset_interaction(12)), MirrorChange::interaction);

    // The fixture's text builders have the same names and hide these commands from ordinary
    // lookup; the calls reach them through the namespace of their argument types.
    EXPECT_EQ(preset_snapshot(*server_, MainWindow::visible, a_args), snapshot_view(*server_, phone_a).value());
    EXPECT_EQ((*preset_snapshot(*server_, MainWindow::visible, a_args))["interaction"]["revision"], 12);
    EXPECT_EQ((*preset_interaction(*server_, MainWindow::visible, a_args))["hovered"], "w1");
    EXPECT_EQ(*preset_snapshot(*server_, MainWindow::hidden, a_args), json(nullptr));
    EXPECT_EQ(*preset_interaction(*server_, MainWindow::hidden, a_args), json(nullptr));

    // In turn: a mirror that has received nothing, a session not announced, and no session at all.
    // None of them is an error.
    for (const std::string& id : {phone_b, phone_c, std::string("nobody")}) {
        const json args{{"phoneId", id}};
        EXPECT_EQ(*preset_snapshot(*server_, MainWindow::visible, args), json(nullptr)) << id;
        EXPECT_EQ(*preset_interaction(*server_, MainWindow::visible, args), json(nullptr)) << id;
        EXPECT_EQ(*preset_editor_catalog(*server_, MainWindow::visible, args), json(nullptr)) << id;
    }
    EXPECT_EQ(preset_snapshot(*server_, MainWindow::visible, json{{"phoneId", 3}}).error().key, "phoneId");
    // The window is hidden here, yet the missing phoneId is still an error: arguments are read
    // first for the views too.
    EXPECT_EQ(preset_editor_catalog(*server_, MainWindow::hidden, json::object()).error().key, "phoneId");
}

TEST_F(PresetEdits, TheCatalogueViewNeedsTheWatchTheSnapshotViewDoesNot) {
    ASSERT_EQ(feed(phone_a, chunk_whole, preset_snapshot(preset_document("p1", 13), R"("editor_catalog":{"k":1})")),
              MirrorChange::snapshot);
    const json args{{"phoneId", phone_a}};
    EXPECT_EQ(*preset_editor_catalog(*server_, MainWindow::visible, args), json::parse(R"({"k":1})"));
    // The catalogue is taken out of the snapshot and kept apart from it, so the snapshot view does
    // not carry it.
    EXPECT_FALSE(snapshot_view(*server_, phone_a)->contains("editor_catalog"));
    EXPECT_EQ(*preset_editor_catalog(*server_, MainWindow::hidden, args), json(nullptr));
    // The phone stops being watched but keeps its session: its catalogue goes from view
    // (and its snapshot with the change of target); watched again, the kept catalogue is
    // shown again.
    Mirrored b = insert_mirrored(phone_b);
    set_preset_watch(*server_, editing(phone_b, "p1"));
    EXPECT_EQ(*preset_editor_catalog(*server_, MainWindow::visible, args), json(nullptr));
    EXPECT_EQ(snapshot_view(*server_, phone_a), std::nullopt);  // not the target: discarded
    set_preset_watch(*server_, editing(phone_a, "p1"));
    // No frame was fed since the watch came back, so this can only be the catalogue kept from
    // revision 13's snapshot.
    EXPECT_EQ(*preset_editor_catalog(*server_, MainWindow::visible, args), json::parse(R"({"k":1})"));
}

}  // namespace
}  // namespace test
}  // namespace mirevo
