// The checks an edit passes before it goes to the phone: the kind against the watch's
// mode, the byte and UTF-16 limits, pictures, actions, details, the revision and the
// size of the message.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/preset/edit_checks.hpp"

namespace mirevo {

// Builds an edit, a watch and a mirrored snapshot, runs them through prepare_edit and compares the
// verdict with the expected one. In the table-driven suites a case starts from an operation,
// snapshot and watch that pass, then changes what it is about, so a refusal can be traced to that
// change. Further tests pad messages to an exact byte count around the size limits and try the
// helpers for UTF-16 counting and library lookup. PrintTo makes GoogleTest print a refusal by
// name; it stands outside the unnamed namespace because argument-dependent lookup ignores the
// using-directive that namespace implies.
inline void PrintTo(EditRefusal refusal, std::ostream* os) { *os << edit_refusal_name(refusal); }

namespace {

// Shared by the base operation and the mirrored document, so an untouched case has matching
// revisions. The stale case sends 11 against the document's 12.
constexpr std::uint64_t mirrored_revision = 12;

// The byte length is piece.size() * times, not times: repeat(e_acute, 161) gives 322 bytes. Zero
// times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Bytes and UTF-16 units differ for both characters (4 against 2 here, 2 against 1 below), so a
// limit measured in the wrong unit changes the verdict of the cases built from them.
const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
const std::string e_acute = "\xC3\xA9";       // U+00E9: one unit, two bytes
// The prefix is 22 bytes long, and the picture limit counts it: 48'000 - png.size() leaves 47,978
// characters after the comma.
const std::string png = "data:image/png;base64,";

// Returns a fresh snapshot on each call, so a case may change or reset its own copy without
// touching another case. As it stands, it lets the base operation through in editing mode.
Snapshot mirrored() {
  Snapshot snapshot;
  // The 257-byte id really is in the library. A refusal of that id therefore comes from its length
  // and not from a failed comparison.
  snapshot.library = {{"p1", "One", {}, {}}, {"p2", "Two", {}, {}}, {repeat("q", 257), "Long", {}, {}}};
  snapshot.can_save = true;
  snapshot.browse_supported = true;
  // A KEY with a preset action is offered here and nowhere in action_palette. Adding such a key
  // must be refused, which shows that this palette doesn't count for actions.
  snapshot.palette = {{"KEY", "Preset key", "i", {}, {}, "preset"}};
  // TEXT_FIELD is listed with "preset", yet an add of exactly that pair is expected to be refused:
  // a matching item is not enough, the widget type matters too. The two KEY items are what the
  // accepted add cases match.
  snapshot.action_palette = {{"TEXT_FIELD", "Odd", "i", {}, {}, "preset"},
                             {"KEY", "Macro key", "i", {}, {}, "macro"},
                             {"KEY", "Info", "i", {}, {}, "description"}};
  // The document is optional, so it has to be created before its members are set. Without it even
  // an undo is refused as stale_revision, as the no_document case shows.
  snapshot.document.emplace();
  snapshot.document->id = "p1";
  snapshot.document->revision = mirrored_revision;
  return snapshot;
}

enum class Mode { editing, browsing };

// The conditional yields one of the two members itself, so a single id is assigned and the other
// stays unset. That choice is what makes the watch an editing or a browsing one. Generation 4 must
// turn up again in an accepted request.
PresetWatch watch_for(Mode mode) {
  PresetWatch watch;
  watch.watching = true;
  watch.generation = 4;
  (mode == Mode::editing ? watch.preset_id : watch.preview_id) = "p1";
  return watch;
}

// The last two members have defaults, so most rows end at the refusal. Initialisation is
// positional: a row that needs its own mirror step has to spell out the mode first.
struct EditCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold just
  // letters, digits and underscores.
  const char* name;
  std::function<void(Operation&)> edit;
  std::optional<EditRefusal> refusal;  // none: accepted
  Mode mode = Mode::editing;
  // Takes the optional itself and not the Snapshot inside it, so that a case can also remove the
  // snapshot altogether, as nothing_mirrored does.
  std::function<void(std::optional<Snapshot>&)> mirror = [](std::optional<Snapshot>&) {};
};

// An undo that is accepted while editing, with its optional members left unset. Cases that set one
// member, such as value or widget_id, keep this kind and so test that member's limit alone.
Operation base_operation() {
  Operation operation;
  operation.kind = "undo";
  operation.request = 1;
  operation.revision = mirrored_revision;
  return operation;
}

// The closure captures by value here and in the helpers below. It is stored in an EditCase and
// runs long after the helper's arguments are gone, so a reference capture would dangle.
auto kind(std::string k) {
  return [k](Operation& o) { o.kind = k; };
}

// Fills in the kind and widget id a picture edit goes with, leaving the field and the URL as the
// two things a case varies.
auto picture(std::string field, std::string url) {
  return [field, url](Operation& o) {
    o.kind = "update_key";
    o.widget_id = "w";
    o.field = field;
    o.picture = url;
  };
}

// widget_type is optional so that a case can pass std::nullopt and leave the type out, which
// differs from naming a type that isn't offered.
auto add_key(std::optional<std::string> widget_type, KeyAction action) {
  return [widget_type, action](Operation& o) {
    o.kind = "add";
    o.widget_type = widget_type;
    o.action = action;
  };
}

// Sets field to "action", the value an accepted key action carries. A case that wants another
// field must overwrite it after this has run.
auto key_action(KeyAction action) {
  return [action](Operation& o) {
    o.kind = "update_key";
    o.widget_id = "w";
    o.field = "action";
    o.action = action;
  };
}

auto save_details(std::string name, std::string description, std::string glyph) {
  return [name, description, glyph](Operation& o) {
    o.kind = "save";
    o.details = PresetDetailsChange{name, description, glyph};
  };
}

KeyAction macro(std::string target) { return KeyAction{KeyAction::Macro{std::move(target)}}; }
KeyAction preset(std::string target) { return KeyAction{KeyAction::Preset{std::move(target)}}; }
KeyAction description(std::string title, std::string text) {
  return KeyAction{KeyAction::Description{std::move(title), std::move(text)}};
}

// The plain TEST further down shares this suite name but not this fixture. The parameterised runs
// are registered with their table's prefix, as in Modes/EditChecks.
class EditChecks : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditChecks, RefusesExactlyWhatTheRulesRefuse) {
  const EditCase& c = GetParam();
  Operation operation = base_operation();
  c.edit(operation);
  std::optional<Snapshot> snapshot = mirrored();
  c.mirror(snapshot);
  const auto result = prepare_edit(operation, watch_for(c.mode), snapshot);
  // A set refusal must match exactly; being refused for another reason fails the case too. This is
  // how the tables also pin down which check answers when several could.
  if (c.refusal) {
    // Fatal on purpose of order: error() on the next line may be read just when the result holds a
    // refusal.
    ASSERT_FALSE(result) << "accepted";
    EXPECT_EQ(result.error(), *c.refusal);
  } else {
    ASSERT_TRUE(result) << edit_refusal_name(result.error());
    // The base operation sets no generation, so the 4 can have come from the watch alone.
    EXPECT_EQ(result->members["generation"], 4);
  }
}

const std::string too_long_257 = repeat("w", 257);

// undo and activate are tried in both modes and swap verdicts: undo needs the preset id, activate
// the preview id. Kinds are compared exactly, so "Undo" is unknown. A missing snapshot is reported
// as no_snapshot, while a snapshot without a document counts as a stale revision.
INSTANTIATE_TEST_SUITE_P(
    Modes, EditChecks,
    ::testing::Values(
        EditCase{"undo_while_editing", kind("undo"), std::nullopt},
        EditCase{"undo_while_browsing", kind("undo"), EditRefusal::not_editing, Mode::browsing},
        EditCase{"activate_while_editing",
                 [](Operation& o) {
                   // p2 is in the library and browsing is supported, so the mode is the one thing
                   // left to refuse.
                   o.kind = "activate";
                   o.value = "p2";
                 },
                 EditRefusal::not_browsing},
        EditCase{"activate_library_preset",
                 [](Operation& o) {
                   o.kind = "activate";
                   o.value = "p2";
                 },
                 std::nullopt, Mode::browsing},
        EditCase{"activate_unknown_preset",
                 [](Operation& o) {
                   o.kind = "activate";
                   o.value = "p9";
                 },
                 EditRefusal::not_in_library, Mode::browsing},
        EditCase{"activate_257_bytes_even_in_library",
                 [](Operation& o) {
                   // 257 bytes is below the 320 allowed for a value, and the id is in the library.
                   // The expected answer is still not_in_library, not too_long, because ids have
                   // their own limit of 256.
                   o.kind = "activate";
                   o.value = repeat("q", 257);
                 },
                 EditRefusal::not_in_library, Mode::browsing},
        EditCase{"activate_without_value", kind("activate"), EditRefusal::not_in_library, Mode::browsing},
        EditCase{"activate_without_browse_support",
                 [](Operation& o) {
                   // The value and the mode are those of the accepted case above; clearing
                   // browse_supported alone turns the verdict.
                   o.kind = "activate";
                   o.value = "p2";
                 },
                 EditRefusal::browse_unsupported, Mode::browsing,
                 [](std::optional<Snapshot>& s) { s->browse_supported = false; }},
        EditCase{"unknown_kind", kind("frobnicate"), EditRefusal::unknown_kind},
        EditCase{"kind_in_other_case", kind("Undo"), EditRefusal::unknown_kind},
        EditCase{"nothing_mirrored", kind("undo"), EditRefusal::no_snapshot, Mode::editing,
                 [](std::optional<Snapshot>& s) { s.reset(); }},
        EditCase{"no_document", kind("undo"), EditRefusal::stale_revision, Mode::editing,
                 [](std::optional<Snapshot>& s) { s->document.reset(); }},
        EditCase{"revision_one_below", [](Operation& o) { o.revision = mirrored_revision - 1; },
                 EditRefusal::stale_revision},
        EditCase{"select_nothing",
                 [](Operation& o) {
                   // Request number 0 is a valid number, not a sign that the request is missing.
                   o.kind = "select";
                   o.request = 0;
                 },
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The limits are inclusive: 256 bytes for widget_id and 320 for value, field and widget_type, with
// one byte more refused. The operation stays an undo, so the limits hold even for members that
// this kind has no need of.
INSTANTIATE_TEST_SUITE_P(
    Lengths, EditChecks,
    ::testing::Values(
        EditCase{"widget_id_256", [](Operation& o) { o.widget_id = repeat("w", 256); }, std::nullopt},
        EditCase{"widget_id_257", [](Operation& o) { o.widget_id = too_long_257; }, EditRefusal::too_long},
        EditCase{"value_320", [](Operation& o) { o.value = repeat("v", 320); }, std::nullopt},
        EditCase{"value_321", [](Operation& o) { o.value = repeat("v", 321); }, EditRefusal::too_long},
        EditCase{"field_321", [](Operation& o) { o.field = repeat("f", 321); }, EditRefusal::too_long},
        EditCase{"widget_type_321", [](Operation& o) { o.widget_type = repeat("t", 321); }, EditRefusal::too_long},
        // Bytes, not characters: 161 two-byte characters are 322 bytes.
        EditCase{"value_in_bytes", [](Operation& o) { o.value = repeat(e_acute, 161); }, EditRefusal::too_long}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepted URLs start with one of three lower-case prefixes and have a non-empty body without
// spaces, line breaks or further commas. The limit of 48,000 covers the whole URL, and passing it
// is bad_picture, not too_long. The body at the limit has 47,978 characters, which is not a
// multiple of four, so whole base64 groups are not demanded.
INSTANTIATE_TEST_SUITE_P(
    Pictures, EditChecks,
    ::testing::Values(
        EditCase{"png", picture("picture", png + "iVBORw0KGgo="), std::nullopt},
        EditCase{"webp", picture("picture", "data:image/webp;base64,UklGR+/="), std::nullopt},
        EditCase{"jpeg", picture("picture", "data:image/jpeg;base64,/9j/4AAQ"), std::nullopt},
        EditCase{"field_label", picture("label", png + "iVBO"), EditRefusal::bad_picture},
        EditCase{"without_save_support", picture("picture", png + "iVBO"), EditRefusal::bad_picture, Mode::editing,
                 [](std::optional<Snapshot>& s) { s->can_save = false; }},
        EditCase{"with_another_kind",
                 [](Operation& o) { o.picture = png + "iVBO"; },
                 EditRefusal::bad_picture},
        EditCase{"gif", picture("picture", "data:image/gif;base64,R0lGOD"), EditRefusal::bad_picture},
        EditCase{"upper_case_scheme", picture("picture", "DATA:image/png;base64,iVBO"), EditRefusal::bad_picture},
        EditCase{"nothing_after_comma", picture("picture", png), EditRefusal::bad_picture},
        EditCase{"no_comma", picture("picture", "data:image/png;base64"), EditRefusal::bad_picture},
        EditCase{"line_break", picture("picture", png + "iVBO\nRw0K"), EditRefusal::bad_picture},
        EditCase{"space", picture("picture", png + "iVBO Rw0K"), EditRefusal::bad_picture},
        EditCase{"second_comma", picture("picture", png + "iVBO,Rw0K"), EditRefusal::bad_picture},
        EditCase{"exactly_48000", picture("picture", png + repeat("A", 48'000 - png.size())), std::nullopt},
        EditCase{"48001", picture("picture", png + repeat("A", 48'001 - png.size())), EditRefusal::bad_picture}),
    [](const auto& info) { return std::string(info.param.name); });

// An add must match an action palette item; update_key takes a preset action although that palette
// lists no KEY for it. Targets and texts are measured differently: a macro target has 1 to 96
// characters from a small alphabet, a preset target 1 to 256 bytes, while title and text count
// UTF-16 units, up to 80 and 600. So 40 grins fit (80 units, 160 bytes) and 41 make 82 units.
INSTANTIATE_TEST_SUITE_P(
    Actions, EditChecks,
    ::testing::Values(
        EditCase{"with_transform",
                 [](Operation& o) {
                   // The same macro passes with add and update_key, so the refusal here is due to
                   // the kind.
                   o.kind = "transform";
                   o.action = macro("m1");
                 },
                 EditRefusal::bad_action},
        EditCase{"add_offered_macro_key", add_key("KEY", macro("m1")), std::nullopt},
        EditCase{"add_offered_description_key", add_key("KEY", description("T", "x")), std::nullopt},
        // A "preset" item stands only in the main palette and as a TEXT_FIELD.
        EditCase{"add_only_in_main_palette", add_key("KEY", preset("p2")), EditRefusal::bad_action},
        EditCase{"add_other_widget_type", add_key("TEXT_FIELD", preset("p2")), EditRefusal::bad_action},
        EditCase{"add_without_widget_type", add_key(std::nullopt, macro("m1")), EditRefusal::bad_action},
        EditCase{"update_key_field_action", key_action(preset("p2")), std::nullopt},
        EditCase{"update_key_field_label",
                 [](Operation& o) {
                   // The helper runs first because it writes field itself; the other way round,
                   // "label" would be overwritten and the edit accepted.
                   key_action(macro("m1"))(o);
                   o.field = "label";
                 },
                 EditRefusal::bad_action},
        EditCase{"macro_target_96_letters", key_action(macro(repeat("m", 96))), std::nullopt},
        EditCase{"macro_target_97", key_action(macro(repeat("m", 97))), EditRefusal::bad_action},
        EditCase{"macro_target_alphabet", key_action(macro("Ab9._-z")), std::nullopt},
        EditCase{"macro_target_slash", key_action(macro("a/b")), EditRefusal::bad_action},
        EditCase{"macro_target_empty", key_action(macro("")), EditRefusal::bad_action},
        EditCase{"preset_target_empty", key_action(preset("")), EditRefusal::bad_action},
        EditCase{"preset_target_256", key_action(preset(repeat("p", 256))), std::nullopt},
        EditCase{"preset_target_257", key_action(preset(repeat("p", 257))), EditRefusal::bad_action},
        EditCase{"description_empty", key_action(description("", "")), std::nullopt},
        EditCase{"title_40_astral_is_80_units", key_action(description(repeat(grin, 40), "")), std::nullopt},
        EditCase{"title_41_astral", key_action(description(repeat(grin, 41), "")), EditRefusal::bad_action},
        EditCase{"title_80_and_text_600", key_action(description(repeat("t", 80), repeat(e_acute, 600))),
                 std::nullopt},
        EditCase{"text_601", key_action(description("", repeat("x", 601))), EditRefusal::bad_action}),
    [](const auto& info) { return std::string(info.param.name); });

// Name and description count UTF-16 units, up to 80 and 320, so 160 grins just fit at 640 bytes.
// Empty strings are accepted in all three members.
INSTANTIATE_TEST_SUITE_P(
    Details, EditChecks,
    ::testing::Values(
        EditCase{"save_with_details", save_details("Name", "Text", "glyph"), std::nullopt},
        EditCase{"copy_with_details",
                 [](Operation& o) {
                   // The helper sets the kind to "save", so "copy" has to be written after it.
                   save_details("N", "", "")(o);
                   o.kind = "copy";
                 },
                 EditRefusal::bad_details},
        EditCase{"name_80_units_160_bytes", save_details(repeat(e_acute, 80), "", ""), std::nullopt},
        EditCase{"name_81_units", save_details(repeat("n", 81), "", ""), EditRefusal::bad_details},
        EditCase{"description_320_units", save_details("", repeat(grin, 160), ""), std::nullopt},
        EditCase{"description_321_units", save_details("", repeat("d", 321), ""), EditRefusal::bad_details},
        EditCase{"glyph_80_bytes", save_details("", "", repeat("g", 80)), std::nullopt},
        // The glyph counts bytes: 41 two-byte characters are 82.
        EditCase{"glyph_82_bytes", save_details("", "", repeat(e_acute, 41)), EditRefusal::bad_details}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EditChecks, EveryKindOfTheListIsAnEditingKind) {
  for (const char* k : {"add", "transform", "update_key", "trackpad_tool", "rotate_widget", "duplicate_widget",
                        "delete", "update_volume", "select", "hover", "preview", "save", "undo", "redo", "copy",
                        "reset", "cancel"}) {
    // The kinds go out with no widget, action or other companion and still pass: the checks don't
    // ask for members that a kind would normally carry.
    Operation operation = base_operation();
    operation.kind = k;
    EXPECT_TRUE(prepare_edit(operation, watch_for(Mode::editing), mirrored())) << k;
    EXPECT_EQ(prepare_edit(operation, watch_for(Mode::browsing), mirrored()).error(), EditRefusal::not_editing) << k;
  }
  EXPECT_FALSE(is_editing_kind("activate"));
  // The trailing space shows that kinds are matched whole, without trimming.
  EXPECT_FALSE(is_editing_kind("undo "));
}

// Escaped control characters make a message longer than its members' byte limits
// suggest; the limit is on the text that will be sent, generation included.
class MessageSize : public ::testing::Test {
 protected:
  // The operation's value padded so that its message text has exactly `size` bytes.
  static Operation padded(Operation operation, std::size_t size) {
    // An empty string, not an absent value: the quotes are then part of the measured base, and
    // each "v" added later makes the message exactly one byte longer. Starting from null would put
    // the sum out by two.
    operation.value = "";
    const auto bare = prepare_edit(operation, watch_for(Mode::editing), mirrored());
    EXPECT_TRUE(bare);
    const std::size_t base = edit_message_text(*bare).size();
    // The subtraction below is unsigned and would wrap round if the bare message were already
    // longer than size. EXPECT is used since ASSERT can't return from a function with a result.
    EXPECT_LE(base, size);
    // Padding beyond the value's own limit would be refused as too_long and hide the size check
    // under test.
    EXPECT_LE(size - base, edit_text_max_bytes);
    operation.value = repeat("v", size - base);
    return operation;
  }
  // Folds the result into an optional, so that acceptance and a given refusal can be compared in
  // the same way.
  static std::optional<EditRefusal> refusal(const Operation& operation) {
    const auto result = prepare_edit(operation, watch_for(Mode::editing), mirrored());
    if (result) return std::nullopt;
    return result.error();
  }
};

TEST_F(MessageSize, PictureEditsStopAt49152Bytes) {
  Operation operation = base_operation();
  picture("picture", png + repeat("A", 48'000 - png.size()))(operation);
  // The picture and this id take 48,660 bytes, leaving 492 for the rest of the message and the
  // padding. With a short plain id the padding needed would pass the 320 bytes a value may have.
  operation.widget_id = repeat("\x01", 110);  // 660 bytes once escaped
  EXPECT_EQ(refusal(padded(operation, 49'152)), std::nullopt);
  EXPECT_EQ(refusal(padded(operation, 49'153)), EditRefusal::too_large);
}

TEST_F(MessageSize, ActionEditsStopAt6144Bytes) {
  Operation operation = base_operation();
  key_action(description(repeat("\x01", 80), repeat("\x02", 600)))(operation);  // 4080 bytes once escaped
  // Adds 1,536 bytes once escaped, so action text and id come to 5,616 of the 6,144. Title, text
  // and id are each exactly at their own limit, which keeps those checks from answering first.
  operation.widget_id = repeat("\x03", 256);
  EXPECT_EQ(refusal(padded(operation, 6'144)), std::nullopt);
  EXPECT_EQ(refusal(padded(operation, 6'145)), EditRefusal::too_large);
}

TEST_F(MessageSize, EditsWithoutActionOrPictureAreNotMeasured) {
  Operation operation = base_operation();
  // The four members hold 1,216 control characters, six bytes each once escaped: 7,296 bytes,
  // above the action limit before the rest of the message is counted.
  operation.widget_id = repeat("\x01", 256);
  operation.widget_type = repeat("\x01", 320);
  operation.field = repeat("\x01", 320);
  operation.value = repeat("\x01", 320);
  const auto request = prepare_edit(operation, watch_for(Mode::editing), mirrored());
  ASSERT_TRUE(request);
  // Confirms that the accepted message really is over the limit; otherwise the test would prove
  // nothing.
  EXPECT_GT(edit_message_text(*request).size(), action_message_max_bytes);
}

TEST(Utf16Units, CountsLeadBytes) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  // A character of one to three bytes counts one unit and one of four bytes counts two, so the
  // last row is 1 + 1 + 2 + 1 = 5.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"abc", 3},
                                         {e_acute, 1},
                                         {"\xE2\x82\xAC", 1},  // U+20AC
                                         {grin, 2},
                                         {"a" + e_acute + grin + "z", 5}}) {
    EXPECT_EQ(utf16_units(c.text), c.units) << c.text;
  }
}

TEST(LibraryHasPreset, MatchesIdsByteForByteUpTo256Bytes) {
  // "p" is a mere prefix of "p1" and must not match. The 257-byte id is present and still not
  // found, and an empty library has no match even for an empty id.
  const Snapshot snapshot = mirrored();
  EXPECT_TRUE(library_has_preset(snapshot.library, "p1"));
  EXPECT_FALSE(library_has_preset(snapshot.library, "P1"));
  EXPECT_FALSE(library_has_preset(snapshot.library, "p"));
  EXPECT_FALSE(library_has_preset(snapshot.library, repeat("q", 257)));
  EXPECT_FALSE(library_has_preset({}, ""));
}

}  // namespace
}  // namespace mirevo
