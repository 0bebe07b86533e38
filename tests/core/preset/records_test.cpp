// The preset records' particular rules: integer lexemes in their fields, the nesting
// budget across records and opaque values, skipped members, key actions, the icon map,
// and that one bad widget refuses the whole snapshot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/preset/record_reader.hpp"
#include "core/preset/snapshot.hpp"
#include "core/preset/widget.hpp"
#include "tests/core/preset/read_outcome.hpp"

namespace mirevo {
namespace {

using test::accepted;
using test::nested_arrays;
using test::Outcome;
using test::outcome_of;
using test::repeat;

// Short names for the error kinds, to keep the case tables below readable.
constexpr auto malformed = ReadErrorKind::malformed_json;
constexpr auto invalid_type = ReadErrorKind::invalid_type;
constexpr auto invalid_value = ReadErrorKind::invalid_value;
constexpr auto invalid_length = ReadErrorKind::invalid_length;
constexpr auto missing_field = ReadErrorKind::missing_field;
constexpr auto duplicate_field = ReadErrorKind::duplicate_field;
constexpr auto recursion_limit = ReadErrorKind::recursion_limit;

// Has the six required members and nothing else, so it also serves as the bare widget in which the
// other fields are absent.
const std::string good_widget = R"({"id":"w","label":"L","col":0,"row":0,"cols":1,"rows":1})";

// The members follow a comma, so the argument must not be empty, and naming one of the six fixed
// members again would end in duplicate_field.
std::string widget_with(const std::string& members) {
  return R"({"id":"w","label":"L","col":0,"row":0,"cols":1,"rows":1,)" + members + "}";
}

// Fixes the six required members and leaves usages, consumer_usage and action for the caller to
// add. As in widget_with, the argument must not be empty.
std::string key_with(const std::string& members) {
  return R"({"label":"A","shortcut":"","keyboard":false,"icon":"","fill":"f","show_label":true,)" + members + "}";
}

// Takes the widgets as a comma-separated list without brackets; an empty string gives an empty
// list. Further members are optional here, and the comma before them is written only when there
// are some.
std::string document_with(const std::string& widgets, const std::string& members = "") {
  return R"({"id":"p1","revision":1,"columns":4,"rows":2,"widgets":[)" + widgets + "]" +
         (members.empty() ? "" : "," + members) + "}";
}

// Wraps a document in the smallest useful snapshot. This opens one container around the document,
// which the nesting cases below count.
std::string snapshot_with_document(const std::string& document) {
  return R"({"library":[{"id":"p1","name":"P","icon":null,"picture":null}],"document":)" + document + "}";
}

// read_snapshot takes the text itself and not a reader, so outcome_of, which is handed reader
// functions, is not used for it.
Outcome snapshot_outcome(const std::string& text) {
  auto result = read_snapshot(text);
  return result ? accepted : Outcome(result.error().kind);
}

// Comparing with a value-initialized Snapshot ties the reader's defaults to those of the struct:
// changing one without the other fails here.
TEST(Snapshot, MinimalObjectTakesEveryDefault) {
  auto snapshot = read_snapshot(R"({"library":[]})");
  ASSERT_TRUE(snapshot) << snapshot.error().what;
  EXPECT_EQ(*snapshot, Snapshot{});
  EXPECT_EQ(snapshot_outcome("{}"), missing_field);
}

// The text has 11 elements, the shortest length allowed. The cut falls after copied_id, so the
// palettes, fills, icons and catalog are all left to their defaults.
TEST(Snapshot, ShortArrayFormTakesTheDefaultsOfTheTail) {
  auto snapshot = read_snapshot(R"([[],[{"id":"m","name":"M"}],null,null,true,true,"applied",5,"a","e","c"])");
  ASSERT_TRUE(snapshot) << snapshot.error().what;
  EXPECT_EQ(snapshot->macros.size(), 1u);
  EXPECT_TRUE(snapshot->can_save);
  EXPECT_EQ(snapshot->response, 5u);
  EXPECT_EQ(snapshot->copied_id, "c");
  EXPECT_TRUE(snapshot->palette.empty());
  EXPECT_TRUE(snapshot->action_icons.empty());
  EXPECT_FALSE(snapshot->editor_catalog);
}

// Gives 15 of the 16 elements; the missing last one is dirty. The blocked list also shows a record
// in array form inside another, with 0, 0, 4, 1 read as col, row, cols, rows.
TEST(Document, ArrayFormWithoutDirtyIsClean) {
  JsonReader reader(R"(["p1",9,4,2,[],null,null,null,null,null,true,false,true,[[0,0,4,1]],null])");
  auto document = read_document(reader);
  ASSERT_TRUE(document) << document.error().what;
  // Success and presence are separate checks: the read may succeed and still yield no document,
  // and the arrow below needs one.
  ASSERT_TRUE(*document);
  EXPECT_FALSE((*document)->dirty);
  EXPECT_TRUE((*document)->can_undo);
  EXPECT_EQ((*document)->blocked, (std::vector<GridRect>{{0, 0, 4, 1}}));
}

// The object leaves out selected, ghost and hovered, but the array cannot: they keep their places
// as nulls, since a position is all that names a field there.
TEST(Interaction, ArrayFormReadsAsTheObject) {
  auto object = read_interaction(R"({"revision":3,"valid":true,"from_mac":false})");
  auto array = read_interaction("[3,null,null,true,false,null]");
  ASSERT_TRUE(object);
  ASSERT_TRUE(array);
  EXPECT_EQ(*object, *array);
  EXPECT_FALSE(object->ghost);
}

// The nulls are put on optional members alone. glyphs and tools are defaulted, so a null there
// would be refused; absent, they read as empty lists.
TEST(Widget, AbsentAndNullOptionalMembersReadTheSame) {
  const std::string with_nulls =
      widget_with(R"("key":null,"type":null,"fill_rgb":null,"can_delete":null,"mouse_buttons":null)");
  JsonReader bare(good_widget);
  JsonReader nulls(with_nulls);
  auto a = read_widget(bare);
  auto b = read_widget(nulls);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b) << b.error().what;
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->glyphs.empty());
  EXPECT_TRUE(a->tools.empty());
  EXPECT_FALSE(a->key);
}

// One integer lexeme in fields of each width and presence.
struct LexemeCase {
  // Spliced into the JSON as it stands, so it may also be a quoted string, null or something that
  // is not JSON.
  const char* lexeme;
  Outcome widget_col;      // u32, required
  Outcome consumer_usage;  // u16, optional
  Outcome response;        // u64, defaulted
  Outcome usage_element;   // u32, in a list
};

class IntegerFields : public ::testing::TestWithParam<LexemeCase> {};

// Puts the same lexeme in four places, so that a row shows both the width of the field and what
// its presence does with null.
TEST_P(IntegerFields, FollowTheUnsignedIntegerRule) {
  const auto& c = GetParam();
  const std::string lexeme = c.lexeme;
  // Written out in full because widget_with already has a col, and a second one would be refused
  // as a duplicate before its value mattered.
  EXPECT_EQ(outcome_of(R"({"id":"w","label":"L","col":)" + lexeme + R"(,"row":0,"cols":1,"rows":1})", read_widget),
            c.widget_col);
  EXPECT_EQ(outcome_of(key_with(R"("consumer_usage":)" + lexeme), read_key_properties), c.consumer_usage);
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"response":)" + lexeme + "}"), c.response);
  // The lexeme is the second element after a good one. An element has no presence of its own, so
  // null is refused here even though the list itself may be left out.
  EXPECT_EQ(outcome_of(key_with(R"("usages":[4,)" + lexeme + "]"), read_key_properties), c.usage_element);
}

// The limits come in pairs: 65535 fits 16 bits and 65536 does not, and the same step is made at
// 4294967296 for 32 bits and at 18446744073709551616 for 64. The rule looks at the spelling, not
// the value: -0, 1.0 and 1e1 are whole numbers and still invalid_value. A leading zero is not JSON
// at all, hence malformed.
INSTANTIATE_TEST_SUITE_P(
    Lexemes, IntegerFields,
    ::testing::Values(LexemeCase{"0", accepted, accepted, accepted, accepted},
                      LexemeCase{"65535", accepted, accepted, accepted, accepted},
                      LexemeCase{"65536", accepted, invalid_value, accepted, accepted},
                      LexemeCase{"4294967295", accepted, invalid_value, accepted, accepted},
                      LexemeCase{"4294967296", invalid_value, invalid_value, accepted, invalid_value},
                      LexemeCase{"18446744073709551615", invalid_value, invalid_value, accepted, invalid_value},
                      LexemeCase{"18446744073709551616", invalid_value, invalid_value, invalid_value, invalid_value},
                      LexemeCase{"-1", invalid_value, invalid_value, invalid_value, invalid_value},
                      LexemeCase{"-0", invalid_value, invalid_value, invalid_value, invalid_value},
                      LexemeCase{"1.0", invalid_value, invalid_value, invalid_value, invalid_value},
                      LexemeCase{"1e1", invalid_value, invalid_value, invalid_value, invalid_value},
                      LexemeCase{"\"1\"", invalid_type, invalid_type, invalid_type, invalid_type},
                      LexemeCase{"null", invalid_type, accepted, invalid_type, invalid_type},
                      LexemeCase{"01", malformed, malformed, malformed, malformed}));

TEST(Snapshot, KeysAreComparedAfterDecodingTheirEscapes) {
  auto snapshot = read_snapshot(R"({"libr\u0061ry":[{"id":"p","name":"n","icon":null,"picture":null}]})");
  ASSERT_TRUE(snapshot) << snapshot.error().what;
  EXPECT_EQ(snapshot->library.size(), 1u);
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"libr\u0061ry":[]})"), duplicate_field);
  EXPECT_EQ(snapshot_outcome(R"({"Library":[]})"), missing_field);
}

// The icon map has free keys, so a repeated key is no error as it is for a record's members: a
// ends as y, not x. By bytes the order is B (0x42), a (0x61), b (0x62), then the key starting with
// 0xC3.
TEST(Snapshot, ActionIconsKeepTheLaterOfTwoKeysSortedByBytes) {
  auto snapshot = read_snapshot(R"({"library":[],"action_icons":{"b":"1","a":"x","\u00e9":"2","B":"3","a":"y"}})");
  ASSERT_TRUE(snapshot) << snapshot.error().what;
  // Copied in iteration order, so the comparison below checks the sorting as well as the contents.
  std::vector<std::pair<std::string, std::string>> icons(snapshot->action_icons.begin(), snapshot->action_icons.end());
  EXPECT_EQ(icons, (std::vector<std::pair<std::string, std::string>>{
                       {"B", "3"}, {"a", "y"}, {"b", "1"}, {"\xC3\xA9", "2"}}));
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"action_icons":{"a":1}})"), invalid_type);
  // Unlike a record, a map has no array form.
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"action_icons":["a"]})"), invalid_type);
}

// The catalog's inner structure is kept as a tree and not matched against fields, so keys may
// occur twice and the second value replaces the first. Its syntax is still checked.
TEST(Snapshot, OpaqueValuesKeepTheirTreeWithLaterDuplicatesWinning) {
  auto snapshot = read_snapshot(R"({"library":[],"editor_catalog":{"keys":[1,2],"keys":{"a":[true,null]}}})");
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->editor_catalog);
  EXPECT_EQ(*snapshot->editor_catalog, nlohmann::json::parse(R"({"keys":{"a":[true,null]}})"));
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"editor_catalog":{"a":[1,]}})"), malformed);
}

// Which nesting a text reaches, and whether the budget of 127 open containers holds.
struct NestingCase {
  // Used as the last part of the test name, so it must be unique within the table and hold
  // letters, digits and underscores only.
  const char* name;
  std::string text;
  // Either accepted or recursion_limit where depth decides, and malformed where a skipped value
  // has bad syntax.
  Outcome outcome;
};

class Nesting : public ::testing::TestWithParam<NestingCase> {};

// The cases differ in where the deep value sits and whether it is kept, so the whole check is one
// read of the text.
TEST_P(Nesting, BudgetCountsRecordsListsAndHeldValues) {
  EXPECT_EQ(snapshot_outcome(GetParam().text), GetParam().outcome);
}

// A document in array form with the settings in tenth place. It has 15 elements, leaving out
// dirty, and as an array it opens one container just as the object form does.
std::string array_document(const std::string& preset_settings) {
  return R"(["p1",1,4,2,[],null,null,null,null,)" + preset_settings + ",false,false,false,[],null]";
}

// Places the member inside the key's action. Members there are held until the kind is known, so
// even one the action has no use for is charged to the budget.
std::string action_snapshot(const std::string& extra_action_member) {
  return snapshot_with_document(
      document_with(widget_with(R"("key":)" + key_with(R"("action":{"kind":"macro","target":"m",)" +
                                                        extra_action_member + "}"))));
}

// Places the member one level further out, in the key itself, where an unknown name is skipped and
// not held.
std::string key_member_snapshot(const std::string& extra_key_member) {
  return snapshot_with_document(document_with(widget_with(R"("key":)" + key_with(extra_key_member))));
}

// Most cases come in pairs around the limit. Settings of 125 levels inside the 2 opened by
// Snapshot and Document make 127, which is accepted; 126 make 128, which is not. The catalog has
// only Snapshot around it, so its limit is 126, and inside the action it is 127 - 6 = 121. The
// last cases show that skipping still checks syntax, string bytes and surrogates.
INSTANTIATE_TEST_SUITE_P(
    Levels, Nesting,
    ::testing::Values(
        // Snapshot and Document open two levels around the settings.
        NestingCase{"settings_at_127", snapshot_with_document(document_with("", R"("preset_settings":)" + nested_arrays(125))), accepted},
        NestingCase{"settings_at_128", snapshot_with_document(document_with("", R"("preset_settings":)" + nested_arrays(126))), recursion_limit},
        NestingCase{"settings_120_deep", snapshot_with_document(document_with("", R"("preset_settings":)" + nested_arrays(120))), accepted},
        NestingCase{"settings_127_deep", snapshot_with_document(document_with("", R"("preset_settings":)" + nested_arrays(127))), recursion_limit},
        NestingCase{"array_forms_at_127", "[[],[]," + array_document(nested_arrays(125)) + ",null,false,false,null,0,null,null,null]", accepted},
        NestingCase{"array_forms_at_128", "[[],[]," + array_document(nested_arrays(126)) + ",null,false,false,null,0,null,null,null]", recursion_limit},
        NestingCase{"catalog_at_127", R"({"library":[],"editor_catalog":)" + nested_arrays(126) + "}", accepted},
        NestingCase{"catalog_at_128", R"({"library":[],"editor_catalog":)" + nested_arrays(127) + "}", recursion_limit},
        // Snapshot, Document, widgets, Widget, KeyProperties and KeyAction: six levels.
        NestingCase{"held_action_member_at_127", action_snapshot(R"("extra":)" + nested_arrays(121)), accepted},
        NestingCase{"held_action_member_at_128", action_snapshot(R"("extra":)" + nested_arrays(122)), recursion_limit},
        NestingCase{"held_target_at_128", action_snapshot(R"("title":)" + nested_arrays(122)), recursion_limit},
        // A skipped member spends nothing, however deep.
        NestingCase{"skipped_key_member", key_member_snapshot(R"("extra":)" + nested_arrays(122)), accepted},
        NestingCase{"skipped_very_deep", snapshot_with_document(document_with(widget_with(R"("extra":)" + nested_arrays(100'000)))), accepted},
        NestingCase{"skipped_but_malformed", snapshot_with_document(document_with(widget_with(R"("extra":[[{"a":1,}]])"))), malformed},
        NestingCase{"skipped_bad_string", snapshot_with_document(document_with(widget_with("\"extra\":[\"\xC0\x80\"]"))), malformed},
        NestingCase{"skipped_lone_surrogate", R"({"library":[],"extra":{"a":"\udc00"}})", malformed}),
    [](const auto& info) { return std::string(info.param.name); });

// A skipper that called itself for each level would need a stack frame per bracket and could
// exhaust the stack on these texts. The brackets must end as an ordinary error or, when balanced,
// as an accepted text.
TEST(SkippedMember, TwoMebibytesOfOpenBracketsAreRefusedWithoutRecursion) {
  const std::string brackets(2 * 1024 * 1024, '[');
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"extra":)" + brackets), malformed);
  // Closing a single bracket does not help: the brace then arrives while arrays are still open.
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"extra":)" + brackets + "]}"), malformed);
  // The same value two records further in, to cover a skip that starts inside a nested reader.
  EXPECT_EQ(snapshot_outcome(snapshot_with_document(document_with(widget_with(R"("extra":)" + brackets)))), malformed);
  // Well-formed and just as deep, it is skipped.
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"extra":)" + nested_arrays(1024 * 1024) + "}"), accepted);
  // Where the value is read rather than skipped, the budget stops it at once.
  EXPECT_EQ(snapshot_outcome(R"({"library":[],"editor_catalog":)" + brackets), recursion_limit);
  // Here the brackets are read as array forms: the first opens the snapshot, the second its
  // library and the third a summary. The fourth stands where the summary's id must be a string, so
  // the type fails long before the budget does.
  EXPECT_EQ(snapshot_outcome(brackets), invalid_type);
}

// Bad widgets; each refuses a snapshot in which it stands between two good ones.
struct BadWidgetCase {
  // Becomes the test name, under the same limits as the names of the nesting cases.
  const char* name;
  std::string widget;
  // A plain error kind and not an Outcome, as no row here may be accepted.
  ReadErrorKind kind;
};

class OneBadWidget : public ::testing::TestWithParam<BadWidgetCase> {};

// Reads two good widgets first, so that a later refusal can be put down to the bad one and not to
// the text around it.
TEST_P(OneBadWidget, RefusesTheWholeSnapshot) {
  const auto& c = GetParam();
  EXPECT_EQ(snapshot_outcome(snapshot_with_document(document_with(good_widget + "," + good_widget))), accepted);
  // With a good widget after it, the error must survive: reading must not carry on past the bad
  // one and report success.
  EXPECT_EQ(snapshot_outcome(snapshot_with_document(document_with(good_widget + "," + c.widget + "," + good_widget))),
            c.kind);
  EXPECT_EQ(snapshot_outcome(snapshot_with_document(document_with(good_widget + "," + good_widget + "," + c.widget))),
            c.kind);
}

// Elements without the brackets, so that the cases can shorten or extend the list. The eleventh is
// glyphs, which is defaulted and therefore an empty list and not null; the twentieth is min_rows,
// and tools would come next.
const std::string widget_array_20 = R"("w","L",0,0,1,1,null,null,null,null,[],null,null,null,null,null,null,null,null,null)";

// The errors start at different depths, from the widget itself down to a tool, a glyph or the
// key's action, and must come out with their own kind. For the lengths, cutting at the last comma
// turns 20 elements into 19, and adding a tools list and a null makes 22; 20 and 21 are the
// lengths allowed.
INSTANTIATE_TEST_SUITE_P(
    Widgets, OneBadWidget,
    ::testing::Values(
        BadWidgetCase{"col_negative", R"({"id":"w","label":"L","col":-1,"row":0,"cols":1,"rows":1})", invalid_value},
        BadWidgetCase{"col_fraction", R"({"id":"w","label":"L","col":1.0,"row":0,"cols":1,"rows":1})", invalid_value},
        BadWidgetCase{"col_too_large", R"({"id":"w","label":"L","col":4294967296,"row":0,"cols":1,"rows":1})", invalid_value},
        BadWidgetCase{"label_twice", R"({"id":"w","label":"L","label":"L","col":0,"row":0,"cols":1,"rows":1})", duplicate_field},
        BadWidgetCase{"rows_missing", R"({"id":"w","label":"L","col":0,"row":0,"cols":1})", missing_field},
        BadWidgetCase{"glyphs_null", widget_with(R"("glyphs":null)"), invalid_type},
        BadWidgetCase{"tools_null", widget_with(R"("tools":null)"), invalid_type},
        BadWidgetCase{"extra_not_json", widget_with(R"("extra":[1 2])"), malformed},
        BadWidgetCase{"label_bad_utf8", "{\"id\":\"w\",\"label\":\"\xFF\",\"col\":0,\"row\":0,\"cols\":1,\"rows\":1}", malformed},
        BadWidgetCase{"label_control_character", "{\"id\":\"w\",\"label\":\"\x01\",\"col\":0,\"row\":0,\"cols\":1,\"rows\":1}", malformed},
        BadWidgetCase{"label_lone_surrogate", R"({"id":"w","label":"\ud83d","col":0,"row":0,"cols":1,"rows":1})", malformed},
        BadWidgetCase{"glyph_array_of_one", widget_with(R"("glyphs":[["a"]])"), invalid_length},
        BadWidgetCase{"tool_without_locked", widget_with(R"("tools":[{"id":"t","label":"T","icon":"i","enabled":true,"active":true}])"), missing_field},
        BadWidgetCase{"key_without_show_label", widget_with(R"("key":{"label":"A","shortcut":"","keyboard":false,"icon":"","fill":"f"})"), missing_field},
        BadWidgetCase{"key_array_of_two", widget_with(R"("key":["A",""])"), invalid_length},
        BadWidgetCase{"consumer_usage_65536", widget_with(R"("key":)" + key_with(R"("consumer_usage":65536)")), invalid_value},
        BadWidgetCase{"action_unknown_kind", widget_with(R"("key":)" + key_with(R"("action":{"kind":"Preset","target":"p"})")), ReadErrorKind::unknown_variant},
        BadWidgetCase{"mouse_buttons_of_numbers", widget_with(R"("mouse_buttons":[1])"), invalid_type},
        BadWidgetCase{"can_rotate_string", widget_with(R"("can_rotate":"true")"), invalid_type},
        BadWidgetCase{"array_of_19", "[" + widget_array_20.substr(0, widget_array_20.rfind(',')) + "]", invalid_length},
        BadWidgetCase{"array_of_22", "[" + widget_array_20 + ",[],null]", invalid_length},
        BadWidgetCase{"not_a_record", R"("w")", invalid_type}),
    [](const auto& info) { return std::string(info.param.name); });

// The shortest array form a widget may have. Only tools is missing, so it must come out empty.
TEST(Widget, ArrayFormOfTwentyHasNoTools) {
  const std::string text = "[" + widget_array_20 + "]";
  JsonReader reader(text);
  auto widget = read_widget(reader);
  ASSERT_TRUE(widget) << widget.error().what;
  EXPECT_TRUE(widget->tools.empty());
  // read_widget reads one value from the reader and leaves the rest to the caller, so this checks
  // that the closing bracket was consumed although the last field was never given.
  EXPECT_TRUE(reader.finish());
}

// A row must agree with itself: an accepted outcome needs an action to compare with, and a refusal
// leaves it empty.
struct ActionCase {
  const char* name;
  std::string text;
  Outcome outcome;
  std::optional<KeyAction> action;  // when accepted
};

class KeyActions : public ::testing::TestWithParam<ActionCase> {};

// Reads through read_whole, so the action has to fill the text.
TEST_P(KeyActions, ReadByTheirKindTag) {
  const auto& c = GetParam();
  auto action = read_whole(c.text, read_key_action);
  // An Outcome tests true when it holds an error kind; accepted is the empty state.
  if (c.outcome) {
    ASSERT_FALSE(action);
    EXPECT_EQ(action.error().kind, *c.outcome) << action.error().what;
  } else {
    ASSERT_TRUE(action) << action.error().what;
    // Dereferences the expected action without a check, which is why an accepted row must supply
    // one.
    EXPECT_EQ(*action, *c.action);
  }
}

const KeyAction macro_m1{KeyAction::Macro{"m1"}};
const KeyAction preset_p{KeyAction::Preset{"p"}};
// The title comes first and the text second, the same order as in the array form.
const KeyAction description_tx{KeyAction::Description{"T", "x"}};

// The kind may come after the members it governs, so these are held and judged once it is known.
// That is why a preset ignores a title that is a number or given twice, yet refuses a second
// target. Held values must still be valid JSON. In the array form the kind fixes the length, 2 for
// macro and preset and 3 for description; an empty array has no kind to go by, so it reports
// missing_field and not invalid_length.
INSTANTIATE_TEST_SUITE_P(
    Actions, KeyActions,
    ::testing::Values(
        ActionCase{"macro_kind_first", R"({"kind":"macro","target":"m1"})", accepted, macro_m1},
        ActionCase{"macro_target_first", R"({"target":"m1","kind":"macro"})", accepted, macro_m1},
        ActionCase{"macro_array", R"(["macro","m1"])", accepted, macro_m1},
        ActionCase{"macro_escaped_kind", R"({"kind":"m\u0061cro","target":"m1"})", accepted, macro_m1},
        ActionCase{"description", R"({"text":"x","kind":"description","title":"T"})", accepted, description_tx},
        ActionCase{"description_array", R"(["description","T","x"])", accepted, description_tx},
        ActionCase{"description_empty_texts", R"(["description","",""])", accepted, KeyAction{KeyAction::Description{}}},
        ActionCase{"preset_with_extra_title", R"({"kind":"preset","target":"p","title":"t"})", accepted, preset_p},
        ActionCase{"preset_with_other_members", R"({"x":[{"y":1}],"kind":"preset","title":1,"title":2,"target":"p"})", accepted, preset_p},
        ActionCase{"capital_kind", R"({"kind":"Preset","target":"p"})", ReadErrorKind::unknown_variant, {}},
        ActionCase{"longer_kind", R"({"kind":"presets","target":"p"})", ReadErrorKind::unknown_variant, {}},
        ActionCase{"kind_number", R"({"kind":0,"target":"p"})", invalid_type, {}},
        ActionCase{"kind_null", R"({"kind":null,"target":"p"})", invalid_type, {}},
        ActionCase{"no_kind", R"({"target":"p"})", missing_field, {}},
        ActionCase{"kind_twice_same", R"({"kind":"preset","kind":"preset","target":"p"})", duplicate_field, {}},
        ActionCase{"preset_without_target", R"({"kind":"preset"})", missing_field, {}},
        ActionCase{"description_without_text", R"({"kind":"description","title":"T"})", missing_field, {}},
        ActionCase{"target_twice", R"({"kind":"macro","target":"a","target":"b"})", duplicate_field, {}},
        ActionCase{"target_number", R"({"kind":"preset","target":5})", invalid_type, {}},
        ActionCase{"target_null", R"({"kind":"preset","target":null})", invalid_type, {}},
        ActionCase{"held_member_malformed", R"({"kind":"preset","target":"p","x":[1,]})", malformed, {}},
        ActionCase{"empty_array", "[]", missing_field, {}},
        ActionCase{"array_kind_only", R"(["preset"])", invalid_length, {}},
        ActionCase{"array_too_long", R"(["preset","a","b"])", invalid_length, {}},
        ActionCase{"array_description_short", R"(["description","T"])", invalid_length, {}},
        ActionCase{"array_target_number", R"(["macro",1])", invalid_type, {}},
        ActionCase{"array_kind_number", "[0,\"p\"]", invalid_type, {}},
        ActionCase{"string", R"("preset")", invalid_type, {}},
        ActionCase{"null", "null", invalid_type, {}},
        ActionCase{"unterminated", R"({"kind":"preset","target":"p")", malformed, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the null row in the table above, where the plain reader gives invalid_type.
TEST(KeyActions, NullIsNoneOnlyThroughTheOptionalReader) {
  JsonReader reader("null");
  auto action = read_optional_key_action(reader);
  ASSERT_TRUE(action);
  // The read succeeded, and the value inside it is empty: none is a result here and not an error.
  EXPECT_FALSE(*action);
  // The names must match the tags the reader accepts, lower case included, or a written action
  // could not be read back.
  EXPECT_EQ(key_action_kind_name(macro_m1.kind()), "macro");
  EXPECT_EQ(key_action_kind_name(description_tx.kind()), "description");
}

}  // namespace
}  // namespace mirevo
