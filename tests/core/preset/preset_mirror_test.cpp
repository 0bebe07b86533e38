// One phone's mirror: frame headers and chunk reassembly, the keeping rule, interactions
// that only move forward, the catalogue that outlives snapshots, the desktop's watch
// changes and what they clear, and the editor views written from the mirror.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/preset/preset_mirror.hpp"
#include "core/preset/record_json.hpp"

namespace mirevo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the five-byte header in front of the text: the generation with its highest byte first, then
// the type. Each cast keeps the low eight bits of its shift, so generation 7 with type 3 starts 0,
// 0, 0, 7, 3. The text follows with no length field or terminator.
Bytes frame(std::uint32_t generation, std::uint8_t type, std::string_view text) {
  Bytes out{static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
            static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation), type};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The type byte of a frame. Types 0 to 2 are pieces of a longer text, 3 is a snapshot that fits in
// one frame, and 4 carries an interaction, which takes no part in the collecting of chunks.
constexpr std::uint8_t middle = 0, first = 1, last = 2, whole = 3, interaction = 4;

// The id is pasted in unescaped, so it must not hold quotes or backslashes.
std::string document_text(const std::string& id, std::uint64_t revision) {
  return R"({"id":")" + id + R"(","revision":)" + std::to_string(revision) + R"(,"columns":4,"rows":2,"widgets":[]})";
}

// Both arguments are raw JSON. The default document is therefore the literal null, not a string,
// and `extra` is one or more members without a leading comma, since the comma is added here only
// when there is something to add.
std::string snapshot_text(const std::string& document = "null", const std::string& extra = "") {
  return R"({"library":[{"id":"a","name":"A","icon":null,"picture":null}],"document":)" + document +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Leaves out the ghost and the selection; the reader accepts a record without them, while `valid`
// and `from_mac` have to be there.
std::string interaction_text(std::uint64_t revision, const std::string& hovered = "w1") {
  return R"({"revision":)" + std::to_string(revision) + R"(,"valid":true,"from_mac":false,"hovered":")" + hovered +
         R"("})";
}

// Starts each test with a phone that is watched for preset "a" at generation 7, so frames sent
// through the short `apply` count unless the test moves the watch.
class Mirror : public ::testing::Test {
 public:
  // Stores the watch directly instead of going through update_preset_watch. That pins the
  // generation to a known number and leaves `dark` unset, which the tests on dark below build on.
  Mirror() {
    PresetWatch watch;
    watch.watching = true;
    watch.preset_id = "a";
    watch.generation = generation;
    mirror().watch_channel.store(watch);
  }

  PresetMirror& mirror() { return *made_.mirror; }
  MirrorChange apply(const Bytes& payload) { return apply_mirror_frame(mirror(), payload); }
  // Stamps the fixture's generation 7 on the frame, whatever the watch says by then. Once a test
  // has moved the watch to another generation, frames sent this way are old ones.
  MirrorChange apply(std::uint8_t type, std::string_view text) { return apply(frame(generation, type, text)); }

  // Sends `text` in chunks of `size`, as the phone does: first, middles, last.
  MirrorChange apply_chunked(const std::string& text, std::size_t size) {
    // With 25 bytes and a size of 10 this sends a first of 10, a middle of 10 and a last of 5.
    // With 20 bytes the loop does not run and the last carries 10. The last is never empty,
    // because the loop stops while there is still something left. The size must be above zero, or
    // the position would never advance.
    if (text.size() <= size) return apply(whole, text);
    EXPECT_EQ(apply(first, std::string_view(text).substr(0, size)), MirrorChange::none);
    std::size_t at = size;
    for (; text.size() - at > size; at += size) {
      EXPECT_EQ(apply(middle, std::string_view(text).substr(at, size)), MirrorChange::none);
    }
    return apply(last, std::string_view(text).substr(at));
  }

  // Changes the ids but keeps the generation and everything the mirror holds, unlike
  // update_preset_watch. A frame refused after this call is refused for its document id, not for
  // its generation.
  void set_watch(std::optional<std::string> preset_id, std::optional<std::string> preview_id) {
    PresetWatch watch = *mirror().watch_channel.read();
    watch.preset_id = std::move(preset_id);
    watch.preview_id = std::move(preview_id);
    mirror().watch_channel.store(watch);
  }

  static constexpr std::uint32_t generation = 7;
  // Holds both ends: the mirror, and the watch side whose take_changed() shows what was stored. It
  // is initialised before the constructor body runs, so mirror() can be used there.
  NewPresetMirror made_ = new_preset_mirror();
};

TEST_F(Mirror, StartsEmptyAndUnwatched) {
  // The fixture's own mirror already has a watch stored in it, so the initial state has to be
  // looked at on a new one.
  NewPresetMirror fresh = new_preset_mirror();
  EXPECT_FALSE(fresh.mirror->snapshot);
  EXPECT_FALSE(fresh.mirror->pending_text);
  EXPECT_FALSE(fresh.mirror->interaction);
  EXPECT_FALSE(fresh.mirror->editor_catalog);
  EXPECT_EQ(*fresh.mirror->watch_channel.read(), PresetWatch{});
  // A phone nobody watches is ignored, whatever it sends.
  EXPECT_EQ(apply_mirror_frame(*fresh.mirror, frame(0, whole, snapshot_text())), MirrorChange::none);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The payload is a complete frame, header included.
struct HeaderCase {
  const char* name;
  Bytes payload;
};

class MirrorHeader : public Mirror, public ::testing::WithParamInterface<HeaderCase> {};

// Looks at the pending text as well as the snapshot, because a first chunk also returns none when
// it is accepted; only the missing pending text tells the two apart.
TEST_P(MirrorHeader, IgnoresFramesThatDoNotFitTheWatch) {
  EXPECT_EQ(apply(GetParam().payload), MirrorChange::none);
  EXPECT_FALSE(mirror().snapshot);
  EXPECT_FALSE(mirror().pending_text);
}

// The four-byte case spells the watched generation 7 but stops before the type byte. Generations 6
// and 8 are both refused, so a frame has to match the watch exactly and being newer does not help.
// The 4097-byte text is one byte past the largest that is taken.
INSTANTIATE_TEST_SUITE_P(
    Table, MirrorHeader,
    ::testing::Values(HeaderCase{"four_bytes", Bytes{0, 0, 0, 7}},
                      HeaderCase{"old_generation", frame(6, whole, snapshot_text())},
                      HeaderCase{"newer_generation", frame(8, first, "{")},
                      HeaderCase{"type_5", frame(7, 5, snapshot_text())},
                      HeaderCase{"type_255", frame(7, 255, snapshot_text())},
                      HeaderCase{"4097_bytes_of_text", frame(7, first, std::string(4097, ' '))},
                      // Exactly 5 bytes of type 3: an empty text, which does not read.
                      HeaderCase{"empty_whole", frame(7, whole, "")}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit applies to the text alone: with its five header bytes this frame is 4101 bytes long.
TEST_F(Mirror, TakesTextsOf4096Bytes) {
  std::string text = snapshot_text();
  // The snapshot is far shorter than 4096 bytes, so this only adds spaces after the closing brace,
  // which JSON allows.
  text.resize(4096, ' ');
  EXPECT_EQ(apply(whole, text), MirrorChange::snapshot);
  EXPECT_EQ(mirror().snapshot->library.size(), 1u);
}

TEST_F(Mirror, JoinsFirstMiddleAndLastChunksInOrder) {
  // Cut every 10 bytes, the text breaks in the middle of keys and values. No chunk reads by
  // itself, so a snapshot can only come from joining them in the right order.
  const std::string text = snapshot_text(document_text("a", 3));
  EXPECT_EQ(apply_chunked(text, 10), MirrorChange::snapshot);
  ASSERT_TRUE(mirror().snapshot);
  EXPECT_EQ(mirror().snapshot->document->revision, 3u);
  EXPECT_FALSE(mirror().pending_text);
}

TEST_F(Mirror, ANewFirstChunkDiscardsTheTextBeingCollected) {
  // If this start were still in front of the next text, the joined result would not read, so the
  // snapshot at the end shows that it was dropped.
  EXPECT_EQ(apply(first, "{\"library\":[{\"broken"), MirrorChange::none);
  const std::string text = snapshot_text();
  EXPECT_EQ(apply(first, text.substr(0, 5)), MirrorChange::none);
  EXPECT_EQ(apply(last, text.substr(5)), MirrorChange::snapshot);
}

TEST_F(Mirror, ChunksWithoutAFirstAreIgnored) {
  // The text is a complete snapshot, so it is refused for its type alone: a last needs a
  // collection to end.
  EXPECT_EQ(apply(last, snapshot_text()), MirrorChange::none);
  EXPECT_EQ(apply(whole, snapshot_text()), MirrorChange::snapshot);
  // The collection ended with the whole text: a middle or last after it is ignored.
  EXPECT_EQ(apply(middle, "x"), MirrorChange::none);
  // The middle must not open a collection by itself, or a later last would be joined to its text.
  EXPECT_FALSE(mirror().pending_text);
  EXPECT_EQ(apply(last, snapshot_text()), MirrorChange::none);
}

TEST_F(Mirror, ALastChunkThatDoesNotReadEndsTheCollection) {
  EXPECT_EQ(apply(first, "{\"library\":"), MirrorChange::none);
  EXPECT_EQ(apply(last, "[}"), MirrorChange::none);
  EXPECT_FALSE(mirror().pending_text);
  // Together with the very first chunk this would make {"library":[]}, which reads. Getting none
  // shows that the failed text was thrown away and is not waiting for a better ending.
  EXPECT_EQ(apply(last, "[]}"), MirrorChange::none);
}

TEST_F(Mirror, CollectsUpToTwoMebibytesAndDiscardsBeyond) {
  std::string text = snapshot_text();
  // Fills the text up to exactly the limit, which is still accepted.
  text.resize(mirror_pending_max, ' ');  // white space after the value is allowed
  EXPECT_EQ(apply_chunked(text, mirror_text_max), MirrorChange::snapshot);

  // 2,096,000 bytes pending, then a chunk of 2,000: over the limit.
  text.resize(2'096'000);
  // No last is sent in this part, so the text stays pending and its size can be checked. The first
  // and 510 full middles carry 2,093,056 bytes; the middle after the loop brings the other 2,944.
  EXPECT_EQ(apply(first, std::string_view(text).substr(0, 4096)), MirrorChange::none);
  std::size_t at = 4096;
  for (; at + 4096 <= text.size(); at += 4096) (void)apply(middle, std::string_view(text).substr(at, 4096));
  (void)apply(middle, std::string_view(text).substr(at));
  ASSERT_TRUE(mirror().pending_text);
  EXPECT_EQ(mirror().pending_text->size(), 2'096'000u);
  // 2,096,000 + 2,000 = 2,098,000, which is 848 bytes more than the 2,097,152 of two mebibytes.
  // The whole collection goes, not just the chunk that did not fit.
  EXPECT_EQ(apply(middle, std::string(2000, ' ')), MirrorChange::none);
  EXPECT_FALSE(mirror().pending_text);
  // What had been collected was a complete snapshot followed by spaces, so this last would have
  // finished it had any of it been held.
  EXPECT_EQ(apply(last, "   "), MirrorChange::none);
}

TEST_F(Mirror, OneBadWidgetRefusesTheWholeSnapshotAndTheOldOneStays) {
  ASSERT_EQ(apply(whole, snapshot_text(document_text("a", 1))), MirrorChange::snapshot);
  const Snapshot kept = *mirror().snapshot;
  // Only the second widget is wrong, with a column of -1. The first one and the new revision 2 are
  // fine, so a partial take-over would show in the comparison with the copy.
  const std::string bad_document =
      R"({"id":"a","revision":2,"columns":4,"rows":2,"widgets":[)"
      R"({"id":"w1","label":"L","col":0,"row":0,"cols":1,"rows":1},)"
      R"({"id":"w2","label":"L","col":-1,"row":0,"cols":1,"rows":1}]})";
  EXPECT_EQ(apply(whole, snapshot_text(bad_document)), MirrorChange::none);
  EXPECT_EQ(*mirror().snapshot, kept);
}

TEST_F(Mirror, KeepsOnlySnapshotsOfTheWatchedPresetOrWithoutDocument) {
  // The frame's generation is right and its text reads; it is the document id "b" that does not
  // match the watched "a".
  EXPECT_EQ(apply(whole, snapshot_text(document_text("b", 1))), MirrorChange::none);
  EXPECT_FALSE(mirror().snapshot);
  EXPECT_EQ(apply(whole, snapshot_text()), MirrorChange::snapshot);
  EXPECT_EQ(apply(whole, snapshot_text(document_text("a", 1))), MirrorChange::snapshot);
  EXPECT_EQ(mirror().snapshot->document->id, "a");

  // Browsing "b": the watched id is the preview id.
  set_watch(std::nullopt, "b");
  // Keeping this replaces the snapshot of "a", although the generation is still 7.
  EXPECT_EQ(apply(whole, snapshot_text(document_text("b", 1))), MirrorChange::snapshot);
  // Watched without a preset: a document is never kept.
  set_watch(std::nullopt, std::nullopt);
  EXPECT_EQ(apply(whole, snapshot_text(document_text("b", 2))), MirrorChange::none);
  EXPECT_EQ(apply(whole, snapshot_text()), MirrorChange::snapshot);
}

TEST_F(Mirror, InteractionsOnlyMoveForward) {
  // An interaction is kept when its revision is at least that of the one held: after 7, a 5 is
  // dropped and a second 7 replaces the first. Equal revisions have to pass, since the pointer can
  // move without the document changing.
  EXPECT_EQ(apply(interaction, interaction_text(7, "x")), MirrorChange::interaction);
  EXPECT_EQ(apply(interaction, interaction_text(5, "y")), MirrorChange::none);
  EXPECT_EQ(mirror().interaction->hovered, "x");
  EXPECT_EQ(apply(interaction, interaction_text(7, "z")), MirrorChange::interaction);
  EXPECT_EQ(mirror().interaction->hovered, "z");
  EXPECT_EQ(apply(interaction, R"({"revision":8})"), MirrorChange::none);  // valid and from_mac missing
  // The refused record had the higher revision 8, so a record that does not read must leave the
  // held one as it was.
  EXPECT_EQ(mirror().interaction->revision, 7u);
}

TEST_F(Mirror, AnInteractionBetweenChunksLeavesTheCollectionAlone) {
  const std::string text = snapshot_text(document_text("a", 2));
  // The cut after 12 bytes leaves a text that is useless alone; the interaction sent next must
  // neither be appended to it nor end the collection.
  EXPECT_EQ(apply(first, text.substr(0, 12)), MirrorChange::none);
  EXPECT_EQ(apply(interaction, interaction_text(2)), MirrorChange::interaction);
  EXPECT_EQ(apply(last, text.substr(12)), MirrorChange::snapshot);
  EXPECT_TRUE(mirror().interaction);
}

TEST_F(Mirror, TheCatalogueOutlivesSnapshotsThatCarryNone) {
  EXPECT_EQ(apply(whole, snapshot_text("null", R"("editor_catalog":{"keys":[1,2]})")), MirrorChange::snapshot);
  EXPECT_EQ(mirror().editor_catalog, nlohmann::json::parse(R"({"keys":[1,2]})"));
  // Keeping a snapshot moves its catalogue into the mirror's own field, so that the next snapshot
  // can replace this one without taking the catalogue along.
  EXPECT_FALSE(mirror().snapshot->editor_catalog);
  EXPECT_EQ(apply(whole, snapshot_text()), MirrorChange::snapshot);
  EXPECT_EQ(mirror().editor_catalog, nlohmann::json::parse(R"({"keys":[1,2]})"));
  EXPECT_EQ(apply(whole, snapshot_text("null", R"("editor_catalog":["other"])")), MirrorChange::snapshot);
  EXPECT_EQ(mirror().editor_catalog, nlohmann::json::parse(R"(["other"])"));
  // A snapshot that is not kept takes its catalogue with it.
  EXPECT_EQ(apply(whole, snapshot_text(document_text("b", 1), R"("editor_catalog":3)")), MirrorChange::none);
  // The document "b" is not the watched one. The catalogue may only be taken over after that
  // check, or a refused snapshot would still have changed the mirror.
  EXPECT_EQ(mirror().editor_catalog, nlohmann::json::parse(R"(["other"])"));
}

// The three steps of the session's path, with the watch changing while the text is read.
TEST_F(Mirror, ARecordReadWhileTheWatchMovedOnIsNotKept) {
  // `meanwhile` runs between reading the text and keeping the record, in the gap where the desktop
  // may store another watch.
  struct Case {
    const char* name;
    std::function<void(Mirror&)> meanwhile;
    MirrorChange kept;
  };
  const std::vector<Case> cases{
      {"nothing", [](Mirror&) {}, MirrorChange::snapshot},
      {"dark_only",
       [](Mirror& m) {
         PresetWatch watch = *m.mirror().watch_channel.read();
         watch.dark = true;
         m.mirror().watch_channel.store(watch);
       },
       MirrorChange::snapshot},
      {"new_generation",
       [](Mirror& m) {
         PresetWatch watch = *m.mirror().watch_channel.read();
         watch.generation += 1;
         m.mirror().watch_channel.store(watch);
       },
       MirrorChange::none},
      {"unwatched",
       [](Mirror& m) {
         PresetWatch watch = *m.mirror().watch_channel.read();
         watch.watching = false;
         m.mirror().watch_channel.store(watch);
       },
       MirrorChange::none},
      {"other_preset_same_generation", [](Mirror& m) { m.set_watch("b", std::nullopt); }, MirrorChange::none},
  };
  for (const Case& c : cases) {
    // A new mirror for each case, so that a snapshot kept by an earlier one cannot be mistaken for
    // this one's. The assignment replaces both ends, which is why the watch is stored again below.
    NewPresetMirror fresh = new_preset_mirror();
    made_ = std::move(fresh);
    PresetWatch watch;
    watch.watching = true;
    watch.preset_id = "a";
    watch.generation = generation;
    mirror().watch_channel.store(watch);

    // Taking the text checks the header against the watch as it is now; the reading that follows
    // needs only the text and not the mirror.
    auto text = take_mirror_text(mirror(), frame(generation, whole, snapshot_text(document_text("a", 1))));
    ASSERT_TRUE(text) << c.name;
    auto record = read_mirror_text(*text);
    ASSERT_TRUE(record) << c.name;
    c.meanwhile(*this);
    // Keeping compares with the watch of this moment again. A new generation or an ended watch
    // refuses the record, and so does another preset under the same generation, because the
    // document's id is "a". A change of dark alone refuses nothing.
    EXPECT_EQ(keep_mirror_record(mirror(), std::move(*record)), c.kept) << c.name;
    EXPECT_EQ(mirror().snapshot.has_value(), c.kept == MirrorChange::snapshot) << c.name;
  }
}

// ---- the desktop's watch

class MirrorWatch : public Mirror {
 protected:
  // Fills everything a change of watch might clear: a document with error, result and response, a
  // catalogue, an interaction and a begun collection. The first chunk comes last because a whole
  // text would end the collection. Taking the change at the end uses up the fixture's own watch,
  // so each test sees only what it stored itself.
  MirrorWatch() {
    EXPECT_EQ(apply(whole, snapshot_text(document_text("a", 3),
                                         R"("error":"e","result":"applied","response":9,"editor_catalog":{"k":1})")),
              MirrorChange::snapshot);
    EXPECT_EQ(apply(interaction, interaction_text(3)), MirrorChange::interaction);
    EXPECT_EQ(apply(first, "{"), MirrorChange::none);
    (void)made_.watch.take_changed();
  }
  // With `preview` set the preset is only browsed, and its id ends up in preview_id instead of
  // preset_id.
  static WatchChoice choose(std::optional<std::string> phone, std::optional<std::string> preset,
                            std::optional<bool> dark = std::nullopt, bool preview = false) {
    return WatchChoice{std::move(phone), std::move(preset), dark, preview};
  }
  std::uint32_t watch_generation() { return mirror().watch_channel.read()->generation; }
};

TEST_F(MirrorWatch, DarkAloneKeepsTheGenerationAndTheMirror) {
  // The fixture's watch was set by hand without dark: the same choice with dark differs
  // only in dark.
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("me", "a", true)), WatchUpdate::dark_only);
  EXPECT_EQ(watch_generation(), generation);
  EXPECT_TRUE(mirror().snapshot->document);
  EXPECT_TRUE(mirror().interaction);
  EXPECT_TRUE(mirror().pending_text);
  // Dark still has to reach the phone, so the watch is stored even though its generation stays.
  EXPECT_EQ(made_.watch.take_changed()->dark, true);
  // Frames of this generation still count.
  EXPECT_EQ(apply(last, "}"), MirrorChange::none);
  // Revision 4 follows the kept 3, and the frame still carries generation 7.
  EXPECT_EQ(apply(interaction, interaction_text(4)), MirrorChange::interaction);
}

TEST_F(MirrorWatch, TheSameChoiceTwiceStoresNothing) {
  // An unset dark and a dark of false are different values, so the first call counts as a change.
  // Only the second finds the watch equal to its choice.
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("me", "a", false)), WatchUpdate::dark_only);
  (void)made_.watch.take_changed();
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("me", "a", false)), WatchUpdate::unchanged);
  EXPECT_EQ(made_.watch.take_changed(), std::nullopt);
}

TEST_F(MirrorWatch, BrowsingTheSamePresetIsANewTarget) {
  // The id "a" is the same but moves from preset_id to preview_id, which is enough for a new
  // generation and a cleared mirror.
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("me", "a", std::nullopt, true)), WatchUpdate::new_target);
  const PresetWatch watch = *mirror().watch_channel.read();
  EXPECT_EQ(watch.generation, generation + 1);
  EXPECT_EQ(watch.preset_id, std::nullopt);
  EXPECT_EQ(watch.preview_id, "a");
  ASSERT_TRUE(mirror().snapshot);
  // The snapshot is stripped and not removed: what belonged to the old target goes, while the
  // library describes the phone and can still be shown.
  EXPECT_FALSE(mirror().snapshot->document);
  EXPECT_FALSE(mirror().snapshot->error);
  EXPECT_FALSE(mirror().snapshot->result);
  EXPECT_EQ(mirror().snapshot->response, 0u);
  EXPECT_EQ(mirror().snapshot->library.size(), 1u);
  EXPECT_FALSE(mirror().interaction);
  EXPECT_FALSE(mirror().pending_text);
  EXPECT_TRUE(mirror().editor_catalog);
  EXPECT_EQ(made_.watch.take_changed(), watch);
  // Frames of the old generation are ignored until the phone answers the new watch.
  EXPECT_EQ(apply(whole, snapshot_text(document_text("a", 4))), MirrorChange::none);
  // Built by hand, since the short `apply` would stamp the old 7 on it. The document "a" is
  // accepted through the preview id.
  EXPECT_EQ(apply_mirror_frame(mirror(), frame(generation + 1, whole, snapshot_text(document_text("a", 4)))),
            MirrorChange::snapshot);
}

TEST_F(MirrorWatch, APhoneThatIsNotTheTargetLosesItsSnapshotButNotItsCatalogue) {
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("other", "a", true)), WatchUpdate::new_target);
  const PresetWatch watch = *mirror().watch_channel.read();
  // The choice's preset and dark were meant for the other phone, so neither appears in this one's
  // watch; only the generation moves on, from 7 to 8.
  EXPECT_EQ(watch, (PresetWatch{std::nullopt, std::nullopt, generation + 1, false, std::nullopt}));
  EXPECT_FALSE(mirror().snapshot);
  EXPECT_FALSE(mirror().interaction);
  EXPECT_TRUE(mirror().editor_catalog);
  // Nobody chosen: already unwatched, nothing changes.
  EXPECT_EQ(update_preset_watch(mirror(), "me", WatchChoice{}), WatchUpdate::unchanged);
  // The second update stored nothing, so this is still the watch of the first.
  EXPECT_EQ(watch_message_text(*made_.watch.take_changed()),
            R"({"watch":{"dark":null,"generation":8,"preset_id":null,"watching":false}})");
}

TEST_F(MirrorWatch, WatchedWithoutAPresetAndWithAnEmptyId) {
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("me", std::nullopt)), WatchUpdate::new_target);
  // Being watched and having a watched preset are separate: the phone goes on sending its library
  // while no document is asked for.
  EXPECT_EQ(mirror().watch_channel.read()->watched_id(), std::nullopt);
  EXPECT_TRUE(mirror().watch_channel.read()->watching);
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("me", "")), WatchUpdate::new_target);
  // An empty id is an id and not the same as none, so this was a second new target and the
  // generation rose twice, from 7 to 9.
  EXPECT_EQ(mirror().watch_channel.read()->preset_id, "");
  EXPECT_EQ(watch_generation(), generation + 2);
}

TEST_F(MirrorWatch, TheGenerationWraps) {
  PresetWatch watch = *mirror().watch_channel.read();
  // The largest 32-bit value, so the next new target wraps to 0. That does no harm to the frames,
  // whose generation is compared for equality and not for order.
  watch.generation = 4294967295u;
  mirror().watch_channel.store(watch);
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("me", "b")), WatchUpdate::new_target);
  EXPECT_EQ(watch_generation(), 0u);
}

TEST_F(MirrorWatch, PhoneIdsCompareByteForByte) {
  EXPECT_EQ(update_preset_watch(mirror(), "me", choose("ME", "a")), WatchUpdate::new_target);
  EXPECT_FALSE(mirror().watch_channel.read()->watching);
}

// ---- the views

TEST_F(Mirror, ViewsGiveNothingUntilSomethingIsMirrored) {
  // Nothing is the absence of a view, not a JSON null or an empty object.
  EXPECT_EQ(mirror_snapshot_view(mirror()), std::nullopt);
  EXPECT_EQ(mirror_interaction_view(mirror()), std::nullopt);
  EXPECT_EQ(mirror_editor_catalog_view(mirror()), std::nullopt);
  // An interaction alone is not current: there is no document.
  EXPECT_EQ(apply(interaction, interaction_text(1)), MirrorChange::interaction);
  EXPECT_EQ(mirror_interaction_view(mirror()), std::nullopt);
}

TEST_F(Mirror, SnapshotViewWritesEveryFieldWithNullsInKeyOrder) {
  // The members are given in reverse key order and the blocked area as a bare array, so the order
  // and names in the result come from the writer. [0,1,4,1] reads as col, row, cols, rows.
  const std::string widget = R"({"rows":1,"cols":2,"row":0,"col":1,"label":"L","id":"w1"})";
  const std::string document =
      R"({"id":"a","revision":5,"columns":4,"rows":2,"widgets":[)" + widget + R"(],"blocked":[[0,1,4,1]]})";
  ASSERT_EQ(apply(whole, snapshot_text(document, R"("action_icons":{"z":"1","b":"2"},"editor_catalog":{})")),
            MirrorChange::snapshot);
  ASSERT_EQ(apply(interaction, interaction_text(5)), MirrorChange::interaction);

  // Both the document and the interaction are at revision 5, so the view includes the interaction.
  // The catalogue was sent too but has a view of its own and is missing from this text.
  const auto view = mirror_snapshot_view(mirror());
  ASSERT_TRUE(view);
  EXPECT_EQ(
      write_json_text(*view),
      R"({"action_icons":{"b":"2","z":"1"},"action_palette":[],"active_id":null,"browse_supported":false,)"
      R"("can_save":false,"copied_id":null,"document":{"blocked":[{"col":0,"cols":4,"row":1,"rows":1}],)"
      R"("can_redo":false,"can_reset":false,"can_undo":false,"canvas_artwork_version":null,"canvas_background":null,)"
      R"("canvas_dark":null,"canvas_preview":null,"columns":4,"dirty":false,"feedback":null,"id":"a",)"
      R"("preset_settings":null,"revision":5,"rows":2,"widgets":[{"can_delete":null,"can_duplicate":null,)"
      R"("can_rotate":null,"caption":null,"col":1,"cols":2,"fill_rgb":null,"glyphs":[],"icon":null,"id":"w1",)"
      R"("ink_rgb":null,"key":null,"label":"L","min_cols":null,"min_rows":null,"mouse_buttons":null,)"
      R"("picture":null,"row":0,"rows":1,"tools":[],"type":null}]},"editing_id":null,"error":null,"fills":[],)"
      R"("interaction":{"from_mac":false,"ghost":null,"hovered":"w1","revision":5,"selected":null,"valid":true},)"
      R"("library":[{"icon":null,"id":"a","name":"A","picture":null}],"macros":[],"palette":[],"response":0,)"
      R"("result":null})");
  EXPECT_EQ(mirror_interaction_view(mirror()), interaction_json(*mirror().interaction));
  EXPECT_EQ(mirror_editor_catalog_view(mirror()), nlohmann::json::object());
}

TEST_F(Mirror, SnapshotViewReadsBackAsTheKeptSnapshot) {
  // Fills the optional fields with values that are easy to lose on the way, such as false, 0, an
  // empty string and an empty glyph, which must not come back as unset.
  const std::string widget =
      R"({"id":"k","label":"Key","col":0,"row":1,"cols":2,"rows":1,"type":"KEY","caption":"c","icon":"i",)"
      R"("picture":"p","glyphs":[{"icon":"g","text":null},{}],"fill_rgb":16777215,"ink_rgb":0,)"
      R"("mouse_buttons":["left"],"can_delete":false,"can_duplicate":true,"can_rotate":false,)"
      R"("key":{"label":"A","shortcut":"Ctrl+A","usages":[224,4],"consumer_usage":65535,)"
      R"("action":{"target":"m","kind":"macro"},"keyboard":true,"icon":"","fill":"f","show_label":true},)"
      R"("min_cols":1,"min_rows":1,"tools":[{"id":"t","label":"T","icon":"x","enabled":true,"active":false,"locked":true}]})";
  // The revision is the largest 64-bit value and the columns the largest 32-bit one; a detour
  // through a signed or floating-point number would change them.
  const std::string document =
      R"({"id":"a","revision":18446744073709551615,"columns":4294967295,"rows":2,"widgets":[)" + widget +
      R"(],"canvas_preview":"data:","canvas_background":255,"canvas_dark":true,"canvas_artwork_version":3,)"
      R"("preset_settings":{"name":"N","nested":[1,2.5,null]},"can_undo":true,"feedback":[true],"dirty":true})";
  const std::string text = snapshot_text(
      document,
      R"("macros":[{"id":"m","name":"M"}],"error":"e","can_save":true,"browse_supported":true,"result":"applied",)"
      R"("response":42,"active_id":"a","editing_id":"a","copied_id":null,)"
      R"("palette":[{"type":"KEY","label":"K","icon":"i","cols":1,"rows":null,"action":null}],)"
      R"("action_palette":[{"type":"KEY","label":"M","icon":"i","cols":null,"rows":null,"action":"macro"}],)"
      R"("fills":["f","g"],"action_icons":{"m":"data:x"})");
  ASSERT_EQ(apply_chunked(text, 100), MirrorChange::snapshot);

  auto view = mirror_snapshot_view(mirror());
  ASSERT_TRUE(view);
  EXPECT_TRUE((*view)["interaction"].is_null());
  EXPECT_FALSE(view->contains("editor_catalog"));
  // The view adds the interaction beside the snapshot's own fields, so it is taken out before the
  // rest is read back.
  view->erase("interaction");
  auto again = read_snapshot(write_json_text(*view));
  ASSERT_TRUE(again) << again.error().what;
  EXPECT_EQ(*again, *mirror().snapshot);
}

TEST_F(Mirror, TheInteractionIsShownOnlyForTheDocumentsRevision) {
  ASSERT_EQ(apply(whole, snapshot_text(document_text("a", 5))), MirrorChange::snapshot);
  ASSERT_EQ(apply(interaction, interaction_text(4)), MirrorChange::interaction);
  // The interaction of revision 4 is kept, as the line above shows, but the document is at 5, so
  // it is hidden until one for 5 arrives.
  EXPECT_TRUE((*mirror_snapshot_view(mirror()))["interaction"].is_null());
  EXPECT_EQ(mirror_interaction_view(mirror()), std::nullopt);
  ASSERT_EQ(apply(interaction, interaction_text(5)), MirrorChange::interaction);
  EXPECT_FALSE((*mirror_snapshot_view(mirror()))["interaction"].is_null());
  // A snapshot without a document shows no interaction, whatever is kept.
  ASSERT_EQ(apply(whole, snapshot_text()), MirrorChange::snapshot);
  EXPECT_TRUE((*mirror_snapshot_view(mirror()))["interaction"].is_null());
  EXPECT_EQ(mirror_interaction_view(mirror()), std::nullopt);
}

TEST_F(Mirror, TheCatalogueIsShownOnlyWhileThePhoneIsWatched) {
  ASSERT_EQ(apply(whole, snapshot_text("null", R"("editor_catalog":{"k":[1]})")), MirrorChange::snapshot);
  EXPECT_EQ(mirror_editor_catalog_view(mirror()), nlohmann::json::parse(R"({"k":[1]})"));
  (void)update_preset_watch(mirror(), "me", WatchChoice{});
  // The catalogue is still in the mirror, so it is the ended watch that hides it and not a missing
  // value.
  EXPECT_EQ(mirror_editor_catalog_view(mirror()), std::nullopt);
  EXPECT_TRUE(mirror().editor_catalog);
}

}  // namespace
}  // namespace mirevo
