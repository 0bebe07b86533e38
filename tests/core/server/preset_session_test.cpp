// The preset mirror end to end over loopback with the test phone: the watch messages a
// phone receives when the desktop's choice changes, the chunks it sends back and what
// the desktop keeps of them, edits on their way to the phone, and the pacing of the
// preset events.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/preset/preset_event_gate.hpp"
#include "core/server/preset_commands.hpp"
#include "core/server/preset_link.hpp"
#include "tests/core/server/link_fixture.hpp"
#include "tests/core/server/preset_fixture.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::uint8_t preset_kind = 76;

class PresetSession : public LinkFixture {
protected:
    void SetUp() override {
        start_link({make_phone(1), make_phone(2), make_phone(3)});
        server_->preset_mirror_enabled = true;
    }

    // A paired phone whose session is announced, mirroring unless told otherwise.
    std::unique_ptr<TestPhone> connect(int n, std::string os = "android", bool mirror = true) {
        const Phone phone = make_phone(n);
        PhoneOptions options = phone_options(phone.id, phone.token);
        options.os = std::move(os);
        options.preset_mirror = mirror;
        auto connected = std::make_unique<TestPhone>(options);
        auto session = connected->connect_paired();
        EXPECT_TRUE(session.has_value()) << session.error();
        if (!session) return nullptr;
        status_ = session->status;
        EXPECT_TRUE(next_event<ServerEvent::SessionStarted>(
                        [&](const ServerEvent::SessionStarted& e) { return e.id == phone.id; })
                        .has_value());
        return connected;
    }

    static std::string id(int n) { return make_phone(n).id; }

    // The next {"watch": ...} the phone receives.
    static json next_watch(TestPhone& phone) {
        auto frame = phone.wait_for_frame(preset_kind);
        EXPECT_TRUE(frame.has_value()) << frame.error();
        if (!frame) return nullptr;
        auto message = frame->json();
        EXPECT_TRUE(message.has_value());
        if (!message || !message->contains("watch")) return nullptr;
        return (*message)["watch"];
    }

    // Whether a kind 76 arrives within `wait` (reading past other kinds).
    static bool receives_preset_frame(TestPhone& phone, Millis wait) {
        return phone.wait_for_frame(preset_kind, wait).has_value();
    }

    static void send(TestPhone& phone, std::uint32_t generation, std::uint8_t type, std::string_view text) {
        auto sent = phone.send_frame(preset_kind, mirror_frame(generation, type, text));
        ASSERT_TRUE(sent.has_value()) << sent.error();
    }

    // The text as the phone sends a snapshot: one frame, or first, middles and last.
    static void send_snapshot(TestPhone& phone, std::uint32_t generation, const std::string& text) {
        if (text.size() <= mirror_text_max) return send(phone, generation, chunk_whole, text);
        send(phone, generation, chunk_first, std::string_view(text).substr(0, mirror_text_max));
        std::size_t at = mirror_text_max;
        for (; text.size() - at > mirror_text_max; at += mirror_text_max) {
            send(phone, generation, chunk_middle, std::string_view(text).substr(at, mirror_text_max));
        }
        send(phone, generation, chunk_last, std::string_view(text).substr(at));
    }

    // Every frame sent before it has been handled once the ping is answered.
    static void sync(TestPhone& phone) {
        auto answered = phone.ping("sync");
        ASSERT_TRUE(answered.has_value()) << answered.error();
    }

    // The next PresetsChanged. The server's clock first moves past the events' pacing
    // interval, as real time does between two snapshots; it stands still otherwise.
    bool presets_changed(Millis timeout = Millis(4000)) {
        clock_->advance(preset_event_interval);
        return next_event<ServerEvent::PresetsChanged>(timeout).has_value();
    }

    std::optional<json> document_of(int n) {
        auto view = snapshot_view(*server_, id(n));
        if (!view) return std::nullopt;
        return (*view)["document"];
    }

    json status_;
};

TEST_F(PresetSession, OnlyAQualifyingPhoneMirrorsAndSaysSo) {
    struct Case {
        const char* os;
        bool asks;
        bool mirrors;
    };
    for (const Case& c : {Case{"android", true, true}, Case{"ios", true, true}, Case{"iOS", true, false},
                          Case{"android", false, false}}) {
        SCOPED_TRACE(std::string(c.os) + (c.asks ? " asking" : " not asking"));
        auto phone = connect(1, c.os, c.asks);
        ASSERT_NE(phone, nullptr);
        const auto& caps = status_["caps"];
        EXPECT_EQ(std::find(caps.begin(), caps.end(), "preset_mirror_v1") != caps.end(), c.mirrors);
        EXPECT_EQ(server_->state.lock()->sessions.at(id(1)).mirror != nullptr, c.mirrors);
        phone->drop();
        ASSERT_TRUE(next_event<ServerEvent::SessionEnded>().has_value());
    }
}

TEST_F(PresetSession, TheWatchedPhoneIsToldAndItsSnapshotKept) {
    auto phone = connect(1);
    ASSERT_NE(phone, nullptr);
    ASSERT_TRUE(watch_presets(*server_, MainWindow::visible,
                              json{{"phoneId", id(1)}, {"presetId", "p1"}, {"dark", true}}));
    EXPECT_EQ(next_watch(*phone), json::parse(R"({"dark":true,"generation":1,"preset_id":"p1","watching":true})"));

    // A snapshot of about 12 KiB: first, middles and last chunk.
    std::string text = preset_snapshot(preset_document("p1", 5), R"("editor_catalog":{"icons":["a","b"]})");
    text.append(12'000, ' ');
    send_snapshot(*phone, 1, text);
    ASSERT_TRUE(presets_changed());
    EXPECT_EQ((*document_of(1))["revision"], 5);
    EXPECT_EQ(editor_catalog_view(*server_, id(1)), json::parse(R"({"icons":["a","b"]})"));

    // The catalogue stays across a snapshot that carries none.
    send_snapshot(*phone, 1, preset_snapshot(preset_document("p1", 6)));
    ASSERT_TRUE(presets_changed());
    EXPECT_EQ((*document_of(1))["revision"], 6);
    EXPECT_EQ(editor_catalog_view(*server_, id(1)), json::parse(R"({"icons":["a","b"]})"));

    // A snapshot of another preset is not kept.
    send_snapshot(*phone, 1, preset_snapshot(preset_document("p2", 7)));
    sync(*phone);
    EXPECT_EQ((*document_of(1))["id"], "p1");
    EXPECT_EQ((*document_of(1))["revision"], 6);
}

TEST_F(PresetSession, DarkAloneKeepsTheGenerationAndTheDocument) {
    auto phone = connect(1);
    ASSERT_NE(phone, nullptr);
    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1", false));
    EXPECT_EQ(next_watch(*phone)["generation"], 1);
    send_snapshot(*phone, 1, preset_snapshot(preset_document("p1", 3)));
    ASSERT_TRUE(presets_changed());

    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1", true));
    EXPECT_EQ(next_watch(*phone), json::parse(R"({"dark":true,"generation":1,"preset_id":"p1","watching":true})"));
    EXPECT_EQ((*document_of(1))["revision"], 3);
    // The same choice again sends nothing.
    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1", true));
    EXPECT_FALSE(receives_preset_frame(*phone, 300ms));
}

TEST_F(PresetSession, ANewTargetRaisesTheGenerationAndStaleFramesAreIgnored) {
    auto phone = connect(1);
    ASSERT_NE(phone, nullptr);
    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1"));
    EXPECT_EQ(next_watch(*phone)["generation"], 1);
    send_snapshot(*phone, 1, preset_snapshot(preset_document("p1", 3), R"("result":"applied","response":4)"));
    ASSERT_TRUE(presets_changed());

    apply_preset_watch(*server_, MainWindow::visible, browsing(id(1), "p1"));
    EXPECT_EQ(next_watch(*phone),
              json::parse(R"({"dark":null,"generation":2,"preset_id":null,"preview_id":"p1","watching":true})"));
    // The library stays; what belonged to the edited preset goes.
    const json view = *snapshot_view(*server_, id(1));
    EXPECT_TRUE(view["document"].is_null());
    EXPECT_TRUE(view["result"].is_null());
    EXPECT_EQ(view["response"], 0);
    EXPECT_EQ(view["library"].size(), 2u);

    // Produced under the old watch: ignored until the phone answers the new one.
    send_snapshot(*phone, 1, preset_snapshot(preset_document("p1", 4)));
    sync(*phone);
    EXPECT_TRUE(document_of(1)->is_null());
    send_snapshot(*phone, 2, preset_snapshot(preset_document("p1", 4)));
    ASSERT_TRUE(presets_changed());
    EXPECT_EQ((*document_of(1))["revision"], 4);
}

TEST_F(PresetSession, MovingTheWatchToAnotherPhoneTellsBoth) {
    auto a = connect(1);
    auto b = connect(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1"));
    EXPECT_EQ(next_watch(*a)["generation"], 1);
    send_snapshot(*a, 1, preset_snapshot(preset_document("p1", 1)));
    ASSERT_TRUE(presets_changed());

    apply_preset_watch(*server_, MainWindow::visible, editing(id(2), "p2"));
    EXPECT_EQ(next_watch(*a), json::parse(R"({"dark":null,"generation":2,"preset_id":null,"watching":false})"));
    EXPECT_EQ(next_watch(*b), json::parse(R"({"dark":null,"generation":1,"preset_id":"p2","watching":true})"));
    EXPECT_EQ(snapshot_view(*server_, id(1)), std::nullopt);

    // An unwatched phone's frames are ignored, whatever their generation.
    send_snapshot(*a, 2, preset_snapshot());
    sync(*a);
    EXPECT_EQ(snapshot_view(*server_, id(1)), std::nullopt);

    // The main window hidden: every phone stops being watched.
    apply_preset_watch(*server_, MainWindow::hidden, editing(id(2), "p2"));
    EXPECT_EQ(next_watch(*b)["watching"], false);
    EXPECT_FALSE(receives_preset_frame(*a, 200ms));  // A was unwatched already
}

TEST_F(PresetSession, ChunksBeyondTwoMebibytesAreDiscarded) {
    auto phone = connect(1);
    ASSERT_NE(phone, nullptr);
    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1"));
    EXPECT_EQ(next_watch(*phone)["generation"], 1);

    // Exactly 2 MiB is taken.
    std::string text = preset_snapshot(preset_document("p1", 1));
    text.resize(mirror_pending_max, ' ');
    send_snapshot(*phone, 1, text);
    ASSERT_TRUE(presets_changed(10'000ms));
    sync(*phone);  // kind 76 frames do not keep the session alive

    // One byte more: the collection is dropped at the chunk that passes the limit, and
    // the last chunk after it finds nothing to end.
    text.push_back(' ');
    text.replace(text.find("\"revision\":1"), 12, "\"revision\":2");
    send_snapshot(*phone, 1, text);
    sync(*phone);
    EXPECT_EQ((*document_of(1))["revision"], 1);
    EXPECT_FALSE(server_->state.lock()->sessions.at(id(1)).mirror->pending_text.has_value());
}

TEST_F(PresetSession, EditsReachThePhoneAsOperationMessages) {
    auto phone = connect(1);
    ASSERT_NE(phone, nullptr);
    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1"));
    EXPECT_EQ(next_watch(*phone)["generation"], 1);
    send_snapshot(*phone, 1, preset_snapshot(preset_document("p1", 12)));
    ASSERT_TRUE(presets_changed());

    const json operation{{"widget_id", "w1"}, {"kind", "select"}, {"request", 0}, {"revision", 12}};
    auto answer = edit_preset(*server_, MainWindow::visible, json{{"phoneId", id(1)}, {"operation", operation}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json(true));
    auto frame = phone->wait_for_frame(preset_kind);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->text(),
              R"({"operation":{"action":null,"col":null,"cols":null,"details":null,"field":null,"generation":1,)"
              R"("kind":"select","picture":null,"request":0,"revision":12,"row":null,"rows":null,"value":null,)"
              R"("widget_id":"w1","widget_type":null}})");

    // Against another revision, or while the window is hidden: refused, nothing sent.
    EXPECT_EQ(*edit_preset(*server_, MainWindow::visible,
                           json{{"phoneId", id(1)}, {"operation", {{"kind", "undo"}, {"request", 1}, {"revision", 11}}}}),
              json(false));
    EXPECT_EQ(*edit_preset(*server_, MainWindow::hidden, json{{"phoneId", id(1)}, {"operation", operation}}),
              json(false));
    EXPECT_FALSE(receives_preset_frame(*phone, 300ms));
}

TEST_F(PresetSession, InteractionEventsArePacedAndTheLastOneStillAnnounced) {
    auto phone = connect(1);
    ASSERT_NE(phone, nullptr);
    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1"));
    EXPECT_EQ(next_watch(*phone)["generation"], 1);
    send_snapshot(*phone, 1, preset_snapshot(preset_document("p1", 2)));
    ASSERT_TRUE(presets_changed());

    // The server's clock stands still: twenty hovers raise one event at once.
    for (int i = 0; i < 20; ++i) send(*phone, 1, interaction_frame, preset_interaction(2, "w" + std::to_string(i)));
    sync(*phone);
    EXPECT_EQ((*interaction_view(*server_, id(1)))["hovered"], "w19");
    ASSERT_TRUE(next_event<ServerEvent::PresetInteraction>().has_value());
    EXPECT_FALSE(next_event<ServerEvent::PresetInteraction>(300ms).has_value());
    EXPECT_EQ(count_of<ServerEvent::PresetInteraction>(), 1u);

    // Once 50 ms have passed on it, the held event goes out.
    clock_->advance(50ms);
    ASSERT_TRUE(next_event<ServerEvent::PresetInteraction>().has_value());
    EXPECT_EQ(count_of<ServerEvent::PresetInteraction>(), 2u);
}

TEST_F(PresetSession, ANewSessionOfTheWatchedPhoneIsWatchedAtOnceWithNothingMirrored) {
    auto phone = connect(1);
    ASSERT_NE(phone, nullptr);
    apply_preset_watch(*server_, MainWindow::visible, editing(id(1), "p1", true));
    EXPECT_EQ(next_watch(*phone)["generation"], 1);
    send_snapshot(*phone, 1, preset_snapshot(preset_document("p1", 2), R"("editor_catalog":{})"));
    ASSERT_TRUE(presets_changed());

    // A take-over: the new session starts with nothing mirrored, and is told the watch
    // without the window asking again (the window's choice has not changed, so it would
    // never ask).
    auto again = connect(1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(snapshot_view(*server_, id(1)), std::nullopt);
    EXPECT_EQ(editor_catalog_view(*server_, id(1)), std::nullopt);
    EXPECT_EQ(next_watch(*again), json::parse(R"({"dark":true,"generation":1,"preset_id":"p1","watching":true})"));
    send_snapshot(*again, 1, preset_snapshot(preset_document("p1", 3)));
    ASSERT_TRUE(presets_changed());
    ASSERT_TRUE(document_of(1).has_value());
    EXPECT_EQ((*document_of(1))["revision"], 3);

    // A return after a gap: the same.
    again->drop();
    ASSERT_TRUE(next_event<ServerEvent::SessionEnded>().has_value());
    auto back = connect(1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(next_watch(*back)["watching"], true);

    // Another phone is not watched for it, and the choice it had is kept for it.
    auto other = connect(2);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(receives_preset_frame(*other, 200ms));

    // Once the window stops watching, a new session stays unwatched.
    apply_preset_watch(*server_, MainWindow::hidden, editing(id(1), "p1"));
    EXPECT_EQ(next_watch(*back)["watching"], false);
    back->drop();
    ASSERT_TRUE(next_event<ServerEvent::SessionEnded>().has_value());
    auto later = connect(1);
    ASSERT_NE(later, nullptr);
    EXPECT_FALSE(receives_preset_frame(*later, 200ms));
    send_snapshot(*later, 1, preset_snapshot(preset_document("p1", 4)));
    sync(*later);
    EXPECT_EQ(snapshot_view(*server_, id(1)), std::nullopt);
}

}  // namespace
}  // namespace mirevo::test
