// The preset mirror's part of a session task: which sessions mirror, kind 76 frames read
// with no lock held and kept only after the checks are made again, the pacing of preset
// events on the server's clock, and the watch and edit sources.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/server/preset_link.hpp"
#include "core/server/session_presets.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/preset_fixture.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

// Plays the part of a session task by calling SessionPresets directly: it is made from the hello,
// gives its mirror to the session table entry, and is then fed frames and asked for due events,
// watch messages and edits. Its calls also take the session number, which ties them to one entry
// even when the same phone connects again. Watches and edits enter on the server's side and come
// out of the presets object, while frames go the other way and show up as views and broadcast
// events. Time moves only when a test advances the fake clock, so pacing is exact.
const std::string phone_a = std::string(31, 'a') + "1";
const std::string phone_b = std::string(31, 'a') + "2";

// Meets both of the hello's conditions for mirroring, so a test changes just the one it is about.
HelloDetails mirroring_hello(std::string os = "android") {
    HelloDetails hello;
    hello.os = std::move(os);
    hello.preset_mirror = true;
    return hello;
}

TEST(SessionPresetsFor, OnlyAQualifyingSessionMirrors) {
    struct Case {
        const char* name;
        bool enabled_on_server;
        bool asked;
        const char* os;
        bool mirrors;
    };
    // Two rows qualify, and each of the others breaks a single condition. The system name is
    // matched exactly: "ios" mirrors but "iOS" does not.
    const std::vector<Case> cases{
        {"android", true, true, "android", true},
        {"ios", true, true, "ios", true},
        {"ios_in_capitals", true, true, "iOS", false},
        {"windows", true, true, "windows", false},
        {"not_asked", true, false, "android", false},
        {"off_on_server", false, true, "android", false},
    };
    for (const Case& c : cases) {
        ServerConfig config = test_config();
        // Declared inside the loop and before the server, so each row gets a fresh folder that
        // outlives the server using it.
        ScratchFolder folder;
        auto channel = make_input_channel();
        auto server = create_server(config, PhoneStore{folder.path(), {}, std::make_shared<platform::FakeSealer>()},
                                    std::move(channel.sender), std::make_shared<platform::FakeClock>());
        ASSERT_TRUE(server);
        (*server)->preset_mirror_enabled = c.enabled_on_server;
        // The server's switch is already set at this point, because for_session decides from the
        // server and the hello together.
        HelloDetails hello = mirroring_hello(c.os);
        hello.preset_mirror = c.asked;
        SessionPresets presets = SessionPresets::for_session(**server, hello);
        EXPECT_EQ(presets.enabled(), c.mirrors) << c.name;
        // A session that does not mirror has nothing to put in its table entry, so take_mirror
        // gives null.
        EXPECT_EQ(presets.take_mirror() != nullptr, c.mirrors) << c.name;
    }
}

class SessionPresetsTest : public PresetFixture {
protected:
    void SetUp() override {
        PresetFixture::SetUp();
        // Has to come after the base SetUp, which creates the server, and before attach, which
        // would otherwise get a disabled object and fail its assertion.
        server_->preset_mirror_enabled = true;
        attach(phone_a);
        (void)take_events();
    }

    // As the session's attach and announce do it.
    void attach(const std::string& phone_id) {
        presets_ = SessionPresets::for_session(*server_, mirroring_hello());
        ASSERT_TRUE(presets_.enabled());
        // The receiver is kept as a member so that the entry's control channel has a live
        // receiving end for the whole test.
        control_ = insert_session(phone_id, true);
        auto state = server_->state.lock();
        Session& entry = state->sessions.at(phone_id);
        // The entry gets the mirror and this fixture keeps presets_, the same split as in a
        // running session.
        entry.mirror = presets_.take_mirror();
        number_ = entry.number;
    }

    // Sends as phone_a under its current watch generation unless one is given. Without an explicit
    // generation phone_a must have a watch, since the result of watch_of is dereferenced.
    void frame(std::uint8_t type, std::string_view text, std::optional<std::uint32_t> generation = std::nullopt) {
        const std::uint32_t gen = generation ? *generation : watch_of(phone_a)->generation;
        presets_.handle_frame(*server_, phone_a, number_, mirror_frame(gen, type, text));
    }

    // Empties the queue while counting, so events of other kinds are lost and a second call sees
    // only what was sent in between.
    std::size_t count(ServerEventKind kind) {
        std::size_t n = 0;
        for (const ServerEvent& event : take_events()) n += event.kind() == kind ? 1 : 0;
        return n;
    }

    // Takes the state lock itself, so the caller must not be holding it.
    void close_session(const std::string& phone_id) {
        auto state = server_->state.lock();
        close_phone_session(*server_, *state, phone_id, CloseCode::Other, "quit");
    }

    SessionPresets presets_;
    ControlReceiver control_;
    std::uint64_t number_ = 0;
};

TEST_F(SessionPresetsTest, KeptFramesRaiseTheirEvent) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    (void)take_events();
    frame(chunk_whole, preset_snapshot(preset_document("p1", 2)));
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ServerEvent{ServerEvent::PresetsChanged{}}});
    // No time has passed since the snapshot's event, yet this one goes out at once: the two kinds
    // of event are paced separately.
    frame(interaction_frame, preset_interaction(2));
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{ServerEvent{ServerEvent::PresetInteraction{}}});
    // Ignored frames raise nothing: another preset, a stale generation, a first chunk.
    clock_->advance(1s);
    frame(chunk_whole, preset_snapshot(preset_document("p2", 2)));
    frame(chunk_whole, preset_snapshot(), 0);
    frame(chunk_first, "{");
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{});
    EXPECT_EQ(snapshot_view(*server_, phone_a).value()["document"]["id"], "p1");
}

TEST_F(SessionPresetsTest, FramesOfAnotherSessionNumberOrAnUnannouncedEntryAreIgnored) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    // Read now and passed explicitly later, so the second frame is right in every respect except
    // that its entry is unannounced.
    const std::uint32_t generation = watch_of(phone_a)->generation;
    presets_.handle_frame(*server_, phone_a, number_ + 100, mirror_frame(generation, chunk_whole, preset_snapshot()));
    EXPECT_EQ(snapshot_view(*server_, phone_a), std::nullopt);
    // The temporary lock is released at the end of the statement, so handle_frame can take it on
    // the next line.
    server_->state.lock()->sessions.at(phone_a).announced = false;
    frame(chunk_whole, preset_snapshot(), generation);
    // Announced again before the view is read, so an empty view shows that the frame was not kept,
    // whatever the view does with unannounced entries.
    server_->state.lock()->sessions.at(phone_a).announced = true;
    EXPECT_EQ(snapshot_view(*server_, phone_a), std::nullopt);
}

// The read of a completed text must not hold the state lock: another thread takes it
// while the read runs. (Were it held, that thread would wait and the check fail.)
TEST_F(SessionPresetsTest, ASnapshotIsReadWithTheStateLockFree) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    int reads = 0;
    bool lock_was_free = false;
    // Wraps the real reader: it counts the calls and tries the lock, then returns what
    // read_mirror_text gives, so the snapshot is still kept.
    presets_.set_text_reader_for_tests([&](const MirrorText& text) {
        ++reads;
        auto other = std::async(std::launch::async, [this] {
            auto state = server_->state.lock();
            return state->sessions.size();
        });
        lock_was_free = other.wait_for(5s) == std::future_status::ready;
        return read_mirror_text(text);
    });
    // A text of 2 MiB in 512 chunks: read once, when the last chunk arrives.
    std::string text = preset_snapshot(preset_document("p1", 1));
    // Padding with spaces reaches the size limit and keeps the text valid, as JSON allows trailing
    // whitespace.
    text.resize(mirror_pending_max, ' ');
    frame(chunk_first, std::string_view(text).substr(0, mirror_text_max));
    // The condition stops short of the final chunk: with 4096-byte chunks this sends 510 middle
    // ones, which with the first and the last make 512.
    for (std::size_t at = mirror_text_max; at + mirror_text_max < text.size(); at += mirror_text_max) {
        frame(chunk_middle, std::string_view(text).substr(at, mirror_text_max));
    }
    EXPECT_EQ(reads, 0);
    frame(chunk_last, std::string_view(text).substr(text.size() - mirror_text_max));
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(lock_was_free);
    EXPECT_EQ(count(ServerEventKind::PresetsChanged), 1u);
}

// Declared ahead because the two types need each other: the actions take the fixture by reference,
// and the fixture is parameterised by the struct.
class SessionPresetsRecheck;

// What may happen while the text is read, and whether the record is kept after it.
struct Meanwhile {
    const char* name;
    std::function<void(SessionPresetsRecheck&)> act;
    bool kept;
};

// The actions are lambdas outside the class, so the protected helpers they call are made public
// here.
class SessionPresetsRecheck : public SessionPresetsTest, public ::testing::WithParamInterface<Meanwhile> {
public:
    using SessionPresetsTest::attach;
    using SessionPresetsTest::close_session;
    Server& server() { return *server_; }
    Mirrored insert_other(const std::string& id) { return insert_mirrored(id); }
    // Holds what insert_other returned until the test ends, so the replacement session's ends are
    // not destroyed as soon as the action returns.
    Mirrored other_;
};

TEST_P(SessionPresetsRecheck, KeepsTheRecordOnlyWhenEverythingStillHolds) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    (void)take_events();
    // The action runs inside the read, after the frame was first accepted and before its result is
    // stored, which is the gap the second check has to cover. The state lock is free there, so
    // actions may take it.
    presets_.set_text_reader_for_tests([this](const MirrorText& text) {
        GetParam().act(*this);
        return read_mirror_text(text);
    });
    frame(chunk_whole, preset_snapshot(preset_document("p1", 1)));

    const bool kept = snapshot_view(*server_, phone_a).has_value();
    EXPECT_EQ(kept, GetParam().kept);
    // The event follows the record: a discarded snapshot must not announce a change.
    EXPECT_EQ(count(ServerEventKind::PresetsChanged), GetParam().kept ? 1u : 0u);
}

// Changing only the dark flag leaves the generation and the watched preset as they were, so the
// record stays. Browsing "p1" instead of editing it discards the record even though the id is the
// same.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionPresetsRecheck,
    ::testing::Values(
        Meanwhile{"nothing", [](SessionPresetsRecheck&) {}, true},
        Meanwhile{"dark_only",
                  [](SessionPresetsRecheck& t) { set_preset_watch(t.server(), editing(phone_a, "p1", true)); }, true},
        Meanwhile{"other_preset", [](SessionPresetsRecheck& t) { set_preset_watch(t.server(), editing(phone_a, "p2")); },
                  false},
        Meanwhile{"browsing_instead",
                  [](SessionPresetsRecheck& t) { set_preset_watch(t.server(), browsing(phone_a, "p1")); }, false},
        Meanwhile{"unwatched", [](SessionPresetsRecheck& t) { set_preset_watch(t.server(), WatchChoice{}); }, false},
        Meanwhile{"session_closed", [](SessionPresetsRecheck& t) { t.close_session(phone_a); }, false},
        Meanwhile{"session_unannounced",
                  [](SessionPresetsRecheck& t) { t.server().state.lock()->sessions.at(phone_a).announced = false; },
                  false},
        // A new session of the same phone, watched again: its generation is 1 again and
        // its watched id the same, but the record belongs to the old session.
        Meanwhile{"session_replaced",
                  [](SessionPresetsRecheck& t) {
                      // The old entry is closed first, so the new one takes a free place under the
                      // same phone id and gets a number of its own.
                      t.close_session(phone_a);
                      t.other_ = t.insert_other(phone_a);
                      set_preset_watch(t.server(), editing(phone_a, "p1"));
                  },
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionPresetsTest, AStreamOfInteractionsBecomesOneEventPer50Milliseconds) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    frame(chunk_whole, preset_snapshot(preset_document("p1", 1)));
    (void)take_events();

    // All 20 arrive at the same fake time: the first raises its event at once, and the other 19
    // share a single held one.
    for (int i = 0; i < 20; ++i) frame(interaction_frame, preset_interaction(1, "w" + std::to_string(i)));
    EXPECT_EQ(count(ServerEventKind::PresetInteraction), 1u);
    // The latest interaction is kept at once; only its event waits.
    EXPECT_EQ(interaction_view(*server_, phone_a).value()["hovered"], "w19");

    const auto real_now = std::chrono::steady_clock::now();
    // The remaining wait is measured on the server's clock and added to the caller's time, so a
    // real timer can be set from it: 50 ms left now, 1 ms left after the clock moves by 49.
    EXPECT_EQ(presets_.events_wake(*server_, real_now), real_now + 50ms);
    presets_.flush_events(*server_, number_);
    EXPECT_EQ(count(ServerEventKind::PresetInteraction), 0u);
    clock_->advance(49ms);
    presets_.flush_events(*server_, number_);
    EXPECT_EQ(count(ServerEventKind::PresetInteraction), 0u);
    EXPECT_EQ(presets_.events_wake(*server_, real_now), real_now + 1ms);
    clock_->advance(1ms);
    // Exactly 50 ms after the first event the held one is due; the limit itself counts as elapsed.
    presets_.flush_events(*server_, number_);
    EXPECT_EQ(count(ServerEventKind::PresetInteraction), 1u);
    // With nothing held there is no wake time, so the task need not set a timer.
    EXPECT_EQ(presets_.events_wake(*server_, real_now), std::nullopt);
}

TEST_F(SessionPresetsTest, AFloodOfPresetFramesCannotCrowdOutOtherEvents) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    frame(chunk_whole, preset_snapshot(preset_document("p1", 1)));
    (void)take_events();
    // Sent first, so it is the oldest in the queue and the first to be lost if preset events
    // overflowed it.
    broadcast(*server_, ServerEvent{ServerEvent::SessionEnded{"other", "timeout"}});
    // One second of frames, one per millisecond, alternating snapshots and interactions.
    for (int ms = 0; ms < 1000; ++ms) {
        presets_.flush_events(*server_, number_);
        if (ms % 2 == 0) {
            frame(interaction_frame, preset_interaction(1));
        } else {
            frame(chunk_whole, preset_snapshot(preset_document("p1", 1)));
        }
        clock_->advance(1ms);
    }
    const std::vector<ServerEvent> events = take_events();  // fails on a lag
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (ServerEvent{ServerEvent::SessionEnded{"other", "timeout"}}));
    // One second holds 20 intervals of 50 ms, plus the event at the start, so at most 21 per kind.
    // Two kinds and the marker make 43, below the 64 events a receiver can fall behind.
    EXPECT_LE(events.size(), 1u + 2u * 21u);
}

TEST_F(SessionPresetsTest, HeldEventsOfASessionThatEndedAreDropped) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    frame(chunk_whole, preset_snapshot(preset_document("p1", 1)));
    // Comes at the same fake time as the first snapshot, so its event is held back, and only one
    // is counted below.
    frame(chunk_whole, preset_snapshot(preset_document("p1", 2)));
    EXPECT_EQ(count(ServerEventKind::PresetsChanged), 1u);
    close_session(phone_a);
    (void)take_events();
    // Long enough for the held event to be due, so its absence comes from the session having
    // ended.
    clock_->advance(1s);
    presets_.flush_events(*server_, number_);
    EXPECT_EQ(take_events(), std::vector<ServerEvent>{});
    EXPECT_EQ(presets_.events_wake(*server_, std::chrono::steady_clock::now()), std::nullopt);
}

TEST_F(SessionPresetsTest, TheWatchSourceHandsOutTheLatestWatchWhileCurrent) {
    EXPECT_FALSE(presets_.watch_ready());  // the initial watch is no change
    set_preset_watch(*server_, editing(phone_a, "p1"));
    // Set before the first watch was taken: the two are not queued, and one message carries the
    // latest state. The generation is still 1, as only the dark flag differs.
    set_preset_watch(*server_, editing(phone_a, "p1", true));
    ASSERT_TRUE(presets_.watch_ready());
    EXPECT_EQ(presets_.take_watch_message(*server_, number_),
              R"({"watch":{"dark":true,"generation":1,"preset_id":"p1","watching":true}})");
    EXPECT_FALSE(presets_.watch_ready());

    set_preset_watch(*server_, editing(phone_b, "p1"));  // A stops being watched
    close_session(phone_a);
    ASSERT_TRUE(presets_.watch_ready());
    // Ready means only that there is something to take. Whether it may be sent is decided when it
    // is taken, and this session number no longer has an entry.
    EXPECT_EQ(presets_.take_watch_message(*server_, number_), std::nullopt);  // no longer current
}

TEST_F(SessionPresetsTest, TheEditSourceHandsOutQueuedEditsInOrderWhileCurrent) {
    set_preset_watch(*server_, editing(phone_a, "p1"));
    // The phone's document is at revision 4, the revision both edits name.
    frame(chunk_whole, preset_snapshot(preset_document("p1", 4)));
    Operation undo;
    undo.kind = "undo";
    undo.revision = 4;
    for (std::uint64_t request : {1u, 2u}) {
        undo.request = request;
        ASSERT_TRUE(submit_preset_edit(*server_, phone_a, undo));
    }
    ASSERT_TRUE(presets_.edit_ready());
    // One call takes one edit, so request 1 comes out here and request 2 stays queued. Unused
    // fields are written as null.
    EXPECT_EQ(presets_.take_edit_message(*server_, number_),
              R"({"operation":{"action":null,"col":null,"cols":null,"details":null,"field":null,"generation":1,)"
              R"("kind":"undo","picture":null,"request":1,"revision":4,"row":null,"rows":null,"value":null,)"
              R"("widget_id":null,"widget_type":null}})");
    close_session(phone_a);
    // Closing the session does not empty the queue; the take below removes the second edit and
    // returns no message for it.
    ASSERT_TRUE(presets_.edit_ready());
    EXPECT_EQ(presets_.take_edit_message(*server_, number_), std::nullopt);  // dropped unsent
    EXPECT_FALSE(presets_.edit_ready());
}

TEST_F(SessionPresetsTest, OneWaitCoversTheWatchAndTheEdits) {
    int wakes = 0;
    presets_.on_ready([&] { ++wakes; });
    set_preset_watch(*server_, editing(phone_a, "p1"));
    // At least one, because the callback may run more than once for a single change.
    EXPECT_GE(wakes, 1);
    (void)presets_.watch_ready();
    (void)presets_.take_watch_message(*server_, number_);

    frame(chunk_whole, preset_snapshot(preset_document("p1", 4)));
    wakes = 0;
    // Registered afresh after the watch was taken, so the wake counted below comes from the edit
    // alone.
    presets_.on_ready([&] { ++wakes; });
    Operation redo;
    redo.kind = "redo";
    redo.revision = 4;
    ASSERT_TRUE(submit_preset_edit(*server_, phone_a, redo));
    EXPECT_GE(wakes, 1);

    // A default-constructed object stands for a session that does not mirror: it accepts the
    // callback but never has anything ready, so callers need no special case.
    SessionPresets disabled;
    int never = 0;
    disabled.on_ready([&] { ++never; });
    EXPECT_EQ(never, 0);
    EXPECT_FALSE(disabled.watch_ready());
    EXPECT_FALSE(disabled.edit_ready());
}

}  // namespace
}  // namespace mirevo::test
