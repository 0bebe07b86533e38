// Every preset record against the common shape rules: both forms read the same,
// presence decides what a missing member and a null do, a member given twice is
// refused, and the array form has a fixed range of lengths.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/preset/record_json.hpp"
#include "core/preset/record_reader.hpp"
#include "core/preset/snapshot.hpp"
#include "core/preset/widget.hpp"
#include "tests/core/preset/read_outcome.hpp"

namespace mirevo {
namespace {

using test::accepted;
using test::describe;
using test::Outcome;

// One field of a record as a table row. The same value text goes under the name in the object form
// and at the member's position in the array form. It must read without error by itself, because
// the tests change one member at a time and blame that change for the outcome.
struct Member {
  std::string name;
  std::string value;  // a valid JSON text for the field
  // The expected outcome for a missing member and for a null is worked out from this tag, so a
  // wrong tag here fails a reader that is right.
  Presence presence;
};

// Reads a whole text as the record and writes it back out, so that two texts can be
// compared by what they read as.
using CanonicalReader = std::function<std::expected<std::string, ReadError>(std::string_view)>;

// One row of the suite: what a record's members are and how to read it. The tests build their
// texts from this table alone, so a member added to a record has to be added here in the same
// position.
struct RecordShape {
  std::string record;
  // The order matters because values_of turns it into array positions, where no name would reveal
  // a swap.
  std::vector<Member> members;  // in declaration order
  // Length of the array form once the defaulted and optional_defaulted members at its end are cut
  // off. A plain optional member does not shorten it: Interaction ends in the optional hovered and
  // still needs 6 elements, while Document may drop its defaulted dirty and go from 16 to 15.
  std::size_t shortest_array;
  CanonicalReader read;
};

// Erases the record type, so that records of different types fit in one table and one
// parameterized suite. T has to be named by the caller, as it appears in no argument; Write is
// deduced.
template <class T, class Write>
CanonicalReader canonical(Write write) {
  // The writer is captured by copy because the returned function outlives this call.
  return [write](std::string_view text) -> std::expected<std::string, ReadError> {
    // Reading the whole text, not just the first value, is what lets OtherValuesAreNoRecord expect
    // trailing_characters.
    auto value = read_whole(text, read_as<T>);
    if (!value) return std::unexpected(value.error());
    return write_json_text(write(*value));
  };
}

// Reduces a read to its error kind, or to accepted. The canonical text is dropped here, so tests
// that care about what was read call shape.read themselves.
Outcome outcome(const RecordShape& shape, const std::string& text) {
  auto result = shape.read(text);
  return result ? accepted : Outcome(result.error().kind);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Joins the entries as they come, with no sorting, merging or escaping. The tests rely on that: a
// repeated entry stays repeated, and a name that already holds an escape reaches the reader as
// spelt.
std::string object_text(const Entries& entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + entries[i].first + "\":" + entries[i].second;
  }
  return out + "}";
}

// Returns a fresh copy of the full member list, which a test may then reorder, shorten or alter
// without touching the shared parameter.
Entries entries_of(const RecordShape& shape) {
  Entries out;
  for (const auto& m : shape.members) out.emplace_back(m.name, m.value);
  return out;
}

// Array form counterpart of object_text. No values give the two characters of an empty array,
// which ArrayFormHasAFixedRangeOfLengths needs for its length 0.
std::string array_text(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + values[i];
  return out + "]";
}

// Declaration order carries over to the positions, the one thing that ties an array element to its
// field.
std::vector<std::string> values_of(const RecordShape& shape) {
  std::vector<std::string> out;
  for (const auto& m : shape.members) out.push_back(m.value);
  return out;
}

// Tells whether null is taken as none. A field that is merely defaulted may be left out but not be
// null, so it does not count here; optional_defaulted allows both.
bool is_optional(Presence p) { return p == Presence::optional || p == Presence::optional_defaulted; }

// Member values, each a valid field value of its record.
const std::string grid_rect = R"({"col":1,"row":2,"cols":3,"rows":4})";
const std::string tool = R"({"id":"t1","label":"Tool","icon":"data:image/png;base64,AA==","enabled":true,"active":false,"locked":true})";
const std::string key_properties =
    R"({"label":"A","shortcut":"Ctrl+A","usages":[4,224],"consumer_usage":233,"action":{"kind":"macro","target":"m1"},)"
    R"("keyboard":true,"icon":"","fill":"blue","show_label":true})";
const std::string widget = R"({"id":"w1","label":"Key","col":0,"row":1,"cols":2,"rows":3})";
const std::string summary = R"({"id":"p1","name":"Desk","icon":"star","picture":null})";
const std::string palette_item = R"({"type":"KEY","label":"Key","icon":"k","cols":1,"rows":1,"action":"macro"})";
// Built from widget, which must stay defined above: strings at this scope that are computed at
// start-up are initialized in the order of their definitions.
const std::string document =
    R"({"id":"p1","revision":12,"columns":8,"rows":4,"widgets":[)" + widget + R"(],"dirty":true})";

using P = Presence;

// The table behind the suite. A defaulted member is best given a value other than its default, as
// with dirty, which is true here and false when left out; otherwise the comparison of the two
// forms could not tell a value that was read from one that was dropped.
std::vector<RecordShape> shapes() {
  return {
      {"GridRect",
       {{"col", "1", P::required}, {"row", "2", P::required}, {"cols", "3", P::required}, {"rows", "4", P::required}},
       4,
       canonical<GridRect>(grid_rect_json)},
      {"Glyph", {{"icon", R"("data:image/png;base64,AA==")", P::optional}, {"text", R"("A")", P::optional}}, 2,
       canonical<Glyph>(glyph_json)},
      {"WidgetTool",
       {{"id", R"("t1")", P::required},
        {"label", R"("Tool")", P::required},
        {"icon", R"("data:image/png;base64,AA==")", P::required},
        {"enabled", "true", P::required},
        {"active", "false", P::required},
        {"locked", "true", P::required}},
       6,
       canonical<WidgetTool>(widget_tool_json)},
      {"KeyProperties",
       {{"label", R"("A")", P::required},
        {"shortcut", R"("Ctrl+A")", P::required},
        {"usages", "[4,224]", P::defaulted},
        {"consumer_usage", "233", P::optional},
        {"action", R"({"kind":"macro","target":"m1"})", P::optional},
        {"keyboard", "true", P::required},
        {"icon", R"("")", P::required},
        {"fill", R"("blue")", P::required},
        {"show_label", "true", P::required}},
       9,
       canonical<KeyProperties>(key_properties_json)},
      {"Widget",
       {{"id", R"("w1")", P::required},
        {"label", R"("Key")", P::required},
        {"col", "0", P::required},
        {"row", "1", P::required},
        {"cols", "2", P::required},
        {"rows", "3", P::required},
        {"type", R"("KEY")", P::optional},
        {"caption", R"("cap")", P::optional},
        {"icon", R"("data:image/png;base64,AA==")", P::optional},
        {"picture", R"("data:image/png;base64,BB==")", P::optional},
        {"glyphs", R"([{"icon":null,"text":"A"},{}])", P::defaulted},
        {"fill_rgb", "16711680", P::optional},
        {"ink_rgb", "255", P::optional},
        {"mouse_buttons", R"(["left","right"])", P::optional},
        {"can_delete", "false", P::optional},
        {"can_duplicate", "true", P::optional},
        {"can_rotate", "true", P::optional},
        {"key", key_properties, P::optional},
        {"min_cols", "1", P::optional},
        {"min_rows", "2", P::optional},
        {"tools", "[" + tool + "]", P::defaulted}},
       20,
       canonical<Widget>(widget_json)},
      {"PresetSummary",
       {{"id", R"("p1")", P::required},
        {"name", R"("Desk")", P::required},
        {"icon", R"("star")", P::optional},
        {"picture", R"("data:image/png;base64,AA==")", P::optional}},
       4,
       canonical<PresetSummary>(preset_summary_json)},
      {"ActionTarget", {{"id", R"("m1")", P::required}, {"name", R"("Mute")", P::required}}, 2,
       canonical<ActionTarget>(action_target_json)},
      {"PaletteItem",
       {{"type", R"("KEY")", P::required},
        {"label", R"("Key")", P::required},
        {"icon", R"("k")", P::required},
        {"cols", "1", P::optional},
        {"rows", "2", P::optional},
        {"action", R"("macro")", P::optional}},
       6,
       canonical<PaletteItem>(palette_item_json)},
      {"Interaction",
       {{"revision", "3", P::required},
        {"selected", R"("w1")", P::optional},
        {"ghost", grid_rect, P::optional},
        {"valid", "true", P::required},
        {"from_mac", "false", P::required},
        {"hovered", R"("w2")", P::optional}},
       6,
       [](std::string_view text) -> std::expected<std::string, ReadError> {
         // read_interaction takes the text directly, so it is called here in place of read_whole
         // with read_as. The result has the same shape as that of canonical.
         auto value = read_interaction(text);
         if (!value) return std::unexpected(value.error());
         return write_json_text(interaction_json(*value));
       }},
      {"Document",
       {{"id", R"("p1")", P::required},
        {"revision", "12", P::required},
        {"columns", "8", P::required},
        {"rows", "4", P::required},
        {"widgets", "[" + widget + "]", P::required},
        {"canvas_preview", R"("data:image/png;base64,CC==")", P::optional},
        {"canvas_background", "1118481", P::optional},
        {"canvas_dark", "true", P::optional},
        {"canvas_artwork_version", "2", P::optional},
        {"preset_settings", R"({"name":"Desk","volume":[1,2]})", P::optional},
        {"can_undo", "true", P::defaulted},
        {"can_redo", "true", P::defaulted},
        {"can_reset", "true", P::defaulted},
        {"blocked", "[" + grid_rect + "]", P::defaulted},
        {"feedback", R"({"accent":"#fff"})", P::optional},
        {"dirty", "true", P::defaulted}},
       15,
       canonical<Document>(document_json)},
      {"Snapshot",
       {{"library", "[" + summary + "]", P::required},
        {"macros", R"([{"id":"m1","name":"Mute"}])", P::defaulted},
        {"document", document, P::optional},
        {"error", R"("oops")", P::optional},
        {"can_save", "true", P::defaulted},
        {"browse_supported", "true", P::defaulted},
        {"result", R"("applied")", P::optional},
        {"response", "7", P::defaulted},
        {"active_id", R"("p1")", P::optional},
        {"editing_id", R"("p1")", P::optional},
        {"copied_id", R"("p2")", P::optional},
        {"palette", "[" + palette_item + "]", P::defaulted},
        {"action_palette", "[" + palette_item + "]", P::defaulted},
        {"fills", R"(["solid","glass"])", P::defaulted},
        {"action_icons", R"({"mute":"data:image/png;base64,AA=="})", P::defaulted},
        {"editor_catalog", R"({"keys":[{"id":"a"}]})", P::optional_defaulted}},
       11,
       [](std::string_view text) -> std::expected<std::string, ReadError> {
         // Goes through read_snapshot, the entry point that takes the text itself, so the shape
         // rules are checked on that path too.
         auto value = read_snapshot(text);
         if (!value) return std::unexpected(value.error());
         return write_json_text(snapshot_json(*value));
       }},
  };
}

class RecordShapes : public ::testing::TestWithParam<RecordShape> {};

// The plain object text sets the reference, and the variants must write back to the same canonical
// text. A difference in a field the writer leaves out would not show in this comparison.
TEST_P(RecordShapes, ObjectFormInAnyOrderWithUnknownMembersAndArrayFormReadTheSame) {
  const auto& shape = GetParam();
  auto expected = shape.read(object_text(entries_of(shape)));
  ASSERT_TRUE(expected) << expected.error().what;

  const Entries in_order = entries_of(shape);
  const Entries reversed(in_order.rbegin(), in_order.rend());
  Entries with_unknown = in_order;
  // The unknown value nests arrays, objects and a null, so skipping it means finding its true end
  // and not the first closing bracket.
  with_unknown.insert(with_unknown.begin(), {"zz_first", R"([{"a":[1,{"b":null}]},"x"])"});
  // Position 2 is just after the first real member, so in Widget the unknown ID follows id
  // directly. Were case folded, this would end as duplicate_field.
  with_unknown.insert(with_unknown.begin() + 2, {"ID", "17"});  // names are compared without case folding
  with_unknown.emplace_back("", R"({"":{}})");
  // The last text is the array form with white space around it, which must not count as trailing
  // characters.
  const std::string texts[] = {object_text(reversed), object_text(with_unknown), array_text(values_of(shape)),
                               " \n" + array_text(values_of(shape)) + "\t "};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto read = shape.read(text);
    ASSERT_TRUE(read) << read.error().what;
    EXPECT_EQ(*read, *expected);
  }
}

TEST_P(RecordShapes, MissingMemberIsRefusedOnlyWhenRequired) {
  const auto& shape = GetParam();
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    Entries entries = entries_of(shape);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    // The three other presences all allow the member to be absent; they differ in what null does,
    // which the next test covers.
    const Outcome want = shape.members[i].presence == P::required ? Outcome(ReadErrorKind::missing_field) : accepted;
    EXPECT_EQ(outcome(shape, object_text(entries)), want) << "without " << shape.members[i].name;
  }
}

TEST_P(RecordShapes, NullIsNoneOnlyForOptionalFieldsInBothForms) {
  const auto& shape = GetParam();
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    // For Widget this means that caption, an optional member, may be null, while glyphs, a
    // defaulted one, gives invalid_type although leaving it out is accepted.
    const Outcome want = is_optional(shape.members[i].presence) ? accepted : Outcome(ReadErrorKind::invalid_type);
    Entries entries = entries_of(shape);
    entries[i].second = "null";
    EXPECT_EQ(outcome(shape, object_text(entries)), want) << shape.members[i].name << " null in the object form";
    std::vector<std::string> values = values_of(shape);
    values[i] = "null";
    EXPECT_EQ(outcome(shape, array_text(values)), want) << shape.members[i].name << " null in the array form";
  }
}

TEST_P(RecordShapes, MemberGivenTwiceIsRefusedEvenWithEqualValues) {
  const auto& shape = GetParam();
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    Entries entries = entries_of(shape);
    // The copy goes to the end, so for all but the last member other members stand between the
    // two.
    entries.push_back(entries[i]);
    EXPECT_EQ(outcome(shape, object_text(entries)), ReadErrorKind::duplicate_field) << shape.members[i].name;
    // The same key spelt with an escape is the same member.
    entries.back().first = "\\u00" + std::string(1, "0123456789abcdef"[entries[i].first[0] >> 4]) +
                           std::string(1, "0123456789abcdef"[entries[i].first[0] & 0xF]) + entries[i].first.substr(1);
    EXPECT_EQ(outcome(shape, object_text(entries)), ReadErrorKind::duplicate_field)
        << shape.members[i].name << " escaped";
  }
}

TEST_P(RecordShapes, ArrayFormHasAFixedRangeOfLengths) {
  const auto& shape = GetParam();
  const auto values = values_of(shape);
  // Runs one past the full length. For Widget that is 0 to 22, of which 20 and 21 are accepted.
  for (std::size_t n = 0; n <= values.size() + 1; ++n) {
    std::vector<std::string> prefix(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(n, values.size())));
    // The surplus element is a null, so the refusal comes from the length and not from an odd
    // value.
    if (n > values.size()) prefix.push_back("null");
    const Outcome want =
        n >= shape.shortest_array && n <= values.size() ? accepted : Outcome(ReadErrorKind::invalid_length);
    EXPECT_EQ(outcome(shape, array_text(prefix)), want) << n << " elements: " << describe(want);
  }
}

TEST_P(RecordShapes, OtherValuesAreNoRecord) {
  const auto& shape = GetParam();
  // Valid JSON of the wrong type, null included: a record by itself is not optional, even where a
  // member holding it is.
  for (const char* text : {R"("x")", "1", "true", "null"}) {
    EXPECT_EQ(outcome(shape, text), ReadErrorKind::invalid_type) << text;
  }
  // With no value at all there is no type to complain about, so this is a syntax error.
  EXPECT_EQ(outcome(shape, ""), ReadErrorKind::malformed_json);
  EXPECT_EQ(outcome(shape, object_text(entries_of(shape)) + " x"), ReadErrorKind::trailing_characters);
  EXPECT_EQ(outcome(shape, object_text(entries_of(shape)) + "{}"), ReadErrorKind::trailing_characters);
}

// The record name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores. A row added to shapes() runs through the whole suite.
INSTANTIATE_TEST_SUITE_P(Records, RecordShapes, ::testing::ValuesIn(shapes()),
                         [](const auto& info) { return info.param.record; });

}  // namespace
}  // namespace mirevo
