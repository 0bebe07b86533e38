// The editor's Operation as the record rules read it (text and parsed argument), and
// the exact text of the edit that goes to the phone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/preset/edit_checks.hpp"
#include "core/preset/operation.hpp"
#include "core/preset/record_json.hpp"
#include "core/preset/record_reader.hpp"
#include "tests/core/preset/read_outcome.hpp"

namespace mirevo {
namespace {

using test::accepted;
using test::Outcome;
using test::outcome_of;

// Checks both directions of an edit: reading JSON into an Operation, and writing an Operation as
// the message that is sent. The reading table compares the outcome, including the kind of error,
// for JSON text; a second list runs already parsed JSON through read_operation and compares
// success alone. The writing tests pass operations through prepare_edit or build_edit_request and
// compare the text byte for byte. A round trip joins the two by reading a built request back and
// expecting an equal Operation.
constexpr auto malformed = ReadErrorKind::malformed_json;
constexpr auto invalid_type = ReadErrorKind::invalid_type;
constexpr auto invalid_value = ReadErrorKind::invalid_value;
constexpr auto invalid_length = ReadErrorKind::invalid_length;
constexpr auto missing_field = ReadErrorKind::missing_field;
constexpr auto duplicate_field = ReadErrorKind::duplicate_field;
constexpr auto unknown_variant = ReadErrorKind::unknown_variant;

// The extra members follow the three required ones, so a "kind" given here is the second of its
// name. The comma is added just when there is something to add, as a trailing one would be
// malformed JSON.
std::string undo_with(const std::string& members) {
  return R"({"kind":"undo","request":7,"revision":12)" + (members.empty() ? "" : "," + members) + "}";
}

// With the three required values in front this makes the 14 elements the array form must have.
const std::string nulls11 = "null,null,null,null,null,null,null,null,null,null,null";

// The outcome is either accepted or one error kind, so a row that fails for the wrong reason
// doesn't pass.
struct ReadCase {
  const char* name;
  std::string text;
  Outcome outcome;
};

class OperationReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(OperationReading, AcceptsOrRefusesAsTheRecordRulesSay) {
  const ReadCase& c = GetParam();
  // Comparing the described forms makes a failure show both outcomes as readable text, followed by
  // the JSON that caused it.
  EXPECT_EQ(test::describe(outcome_of(c.text, read_as<Operation>)), test::describe(c.outcome)) << c.text;
}

// Numbers are judged by how they are written: 7.0, 1e2 and -0 are whole but refused with
// invalid_value, while a quoted "7" has the wrong type. request reaches the 64-bit maximum, col
// the 32-bit one. Null stands for an absent optional member but is a type error for a required
// one. Unknown members are skipped, yet their JSON must be well formed. Records may also come as
// arrays, whose length must be exact: 13 and 15 elements fail where 14 pass. An object that lacks
// a member reports missing_field, a short array invalid_length.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationReading,
    ::testing::Values(
        ReadCase{"only_required", undo_with(""), accepted},
        ReadCase{"no_kind", R"({"request":7,"revision":12})", missing_field},
        ReadCase{"no_request", R"({"kind":"undo","revision":12})", missing_field},
        ReadCase{"no_revision", R"({"kind":"undo","request":7})", missing_field},
        ReadCase{"kind_null", R"({"kind":null,"request":7,"revision":12})", invalid_type},
        ReadCase{"kind_number", R"({"kind":1,"request":7,"revision":12})", invalid_type},
        ReadCase{"request_negative", R"({"kind":"undo","request":-1,"revision":12})", invalid_value},
        ReadCase{"request_minus_zero", R"({"kind":"undo","request":-0,"revision":12})", invalid_value},
        ReadCase{"request_fraction", R"({"kind":"undo","request":2.5,"revision":12})", invalid_value},
        ReadCase{"request_whole_fraction", R"({"kind":"undo","request":7.0,"revision":12})", invalid_value},
        ReadCase{"request_exponent", R"({"kind":"undo","request":1e2,"revision":12})", invalid_value},
        ReadCase{"request_string", R"({"kind":"undo","request":"7","revision":12})", invalid_type},
        ReadCase{"request_u64_max", R"({"kind":"undo","request":18446744073709551615,"revision":12})", accepted},
        ReadCase{"request_beyond_u64", R"({"kind":"undo","request":18446744073709551616,"revision":12})",
                 invalid_value},
        ReadCase{"col_u32_max", undo_with(R"("col":4294967295)"), accepted},
        ReadCase{"col_beyond_u32", undo_with(R"("col":4294967296)"), invalid_value},
        ReadCase{"optionals_null", undo_with(R"("widget_id":null,"col":null,"details":null,"action":null)"), accepted},
        ReadCase{"widget_id_number", undo_with(R"("widget_id":5)"), invalid_type},
        ReadCase{"picture_bool", undo_with(R"("picture":true)"), invalid_type},
        ReadCase{"unknown_member_skipped", undo_with(R"("extra":[{"a":[1,{"b":null}]}])"), accepted},
        ReadCase{"unknown_member_malformed", undo_with(R"("extra":[1,])"), malformed},
        ReadCase{"member_twice", undo_with(R"("kind":"redo")"), duplicate_field},
        ReadCase{"details_object", undo_with(R"("details":{"name":"N","description":"","glyph":"g"})"), accepted},
        ReadCase{"details_without_glyph", undo_with(R"("details":{"name":"N","description":""})"), missing_field},
        ReadCase{"details_array", undo_with(R"("details":["N","","g"])"), accepted},
        ReadCase{"details_short_array", undo_with(R"("details":["N",""])"), invalid_length},
        ReadCase{"action_macro", undo_with(R"("action":{"target":"m1","kind":"macro"})"), accepted},
        ReadCase{"action_array", undo_with(R"("action":["description","T","x"])"), accepted},
        ReadCase{"action_capital_kind", undo_with(R"("action":{"kind":"Macro","target":"m1"})"), unknown_variant},
        ReadCase{"action_without_target", undo_with(R"("action":{"kind":"preset"})"), missing_field},
        ReadCase{"array_form", R"(["undo",7,12,)" + nulls11 + "]", accepted},
        ReadCase{"array_form_13", R"(["undo",7,12,null,null,null,null,null,null,null,null,null,null])",
                 invalid_length},
        ReadCase{"array_form_15", R"(["undo",7,12,)" + nulls11 + ",null]", invalid_length},
        ReadCase{"array_form_3", R"(["undo",7,12])", invalid_length},
        ReadCase{"a_string", R"("undo")", invalid_type},
        ReadCase{"null", "null", invalid_type}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OperationReading, ArrayFormFillsTheFieldsInDeclarationOrder) {
  // The elements carry different values, 1 to 4 for the numbers, so two swapped fields would show
  // up in the comparison. details and action are nested arrays, and the action's first element
  // names its kind.
  auto operation = read_operation_text(
      R"(["add",3,9,"w1",1,2,3,4,"KEY","f","v",["N","D","g"],["macro","m1"],"data:image/png;base64,AA=="])");
  // Fatal, because the comparison at the end dereferences the result.
  ASSERT_TRUE(operation) << operation.error().what;
  Operation expected;
  expected.kind = "add";
  expected.request = 3;
  expected.revision = 9;
  expected.widget_id = "w1";
  expected.col = 1;
  expected.row = 2;
  expected.cols = 3;
  expected.rows = 4;
  expected.widget_type = "KEY";
  expected.field = "f";
  expected.value = "v";
  expected.details = PresetDetailsChange{"N", "D", "g"};
  expected.action = KeyAction{KeyAction::Macro{"m1"}};
  expected.picture = "data:image/png;base64,AA==";
  // Compares the whole Operation, so a field that was filled by mistake fails as well as one that
  // was missed.
  EXPECT_EQ(*operation, expected);
}

// The command's argument arrives parsed; numbers keep the lexeme rules through it.
TEST(OperationReading, ParsedArgumentFollowsTheSameRules) {
  struct Case {
    const char* json;
    bool reads;
  };
  // These are read from parsed values, where the original spelling is gone. The fraction, the
  // negative number and a col of 2^32 must still be refused, and the largest 64-bit number must
  // survive parsing without being rounded.
  const std::vector<Case> cases{
      {R"({"kind":"undo","request":7,"revision":12,"extra":{"x":[1]}})", true},
      {R"({"kind":"undo","request":7,"revision":12,"widget_id":null})", true},
      {R"(["select",0,12,"w",null,null,null,null,null,null,null,null,null,null])", true},
      {R"({"kind":"undo","request":2.5,"revision":12})", false},
      {R"({"kind":"undo","request":-1,"revision":12})", false},
      {R"({"kind":"undo","request":18446744073709551615,"revision":12})", true},
      {R"({"kind":"undo","revision":12})", false},
      {R"({"kind":"undo","request":7,"revision":12,"col":4294967296})", false},
      {R"("undo")", false},
      {R"(42)", false},
  };
  for (const Case& c : cases) {
    // Just success is compared here, not the kind of error.
    EXPECT_EQ(read_operation(nlohmann::json::parse(c.json)).has_value(), c.reads) << c.json;
  }
}

// Every member goes out in byte order, absent ones as null, whatever order the front end
// used; only the quotation mark, the backslash and control characters are escaped.
TEST(EditMessage, TextIsCompactSortedAndComplete) {
  // A document with the right revision is enough for undo and save: library and palettes stay
  // empty, and none of the support flags is set.
  Snapshot snapshot;
  snapshot.document.emplace();
  snapshot.document->revision = 12;
  // The preset id makes this an editing watch. Its generation, 3, is not part of an Operation and
  // shows up in both texts below as the number prepare_edit adds.
  PresetWatch watch;
  watch.watching = true;
  watch.preset_id = "p1";
  watch.generation = 3;

  Operation undo;
  undo.kind = "undo";
  undo.request = 7;
  undo.revision = 12;
  auto request = prepare_edit(undo, watch, snapshot);
  ASSERT_TRUE(request);
  // The whole text is compared, so an extra space, a member left out or another order fails the
  // test. The 14 members of the operation and the generation make 15 names.
  EXPECT_EQ(edit_message_text(*request),
            R"({"operation":{"action":null,"col":null,"cols":null,"details":null,"field":null,"generation":3,)"
            R"("kind":"undo","picture":null,"request":7,"revision":12,"row":null,"rows":null,"value":null,)"
            R"("widget_id":null,"widget_type":null}})");

  auto saved = read_operation_text(
      "{\"widget_id\":\"w\\u0001\",\"details\":{\"glyph\":\"g\",\"name\":\"a\\\"b\\\\c\",\"description\":"
      "\"l1\\nl2\\t\\u007f\"},\"revision\":12,\"request\":8,\"kind\":\"save\",\"col\":0}");
  ASSERT_TRUE(saved) << saved.error().what;
  request = prepare_edit(*saved, watch, snapshot);
  ASSERT_TRUE(request);
  EXPECT_EQ(edit_message_text(*request),
            "{\"operation\":{\"action\":null,\"col\":0,\"cols\":null,\"details\":{\"description\":\"l1\\nl2\\t\x7f\","
            "\"glyph\":\"g\",\"name\":\"a\\\"b\\\\c\"},\"field\":null,\"generation\":3,\"kind\":\"save\","
            "\"picture\":null,\"request\":8,\"revision\":12,\"row\":null,\"rows\":null,\"value\":null,"
            "\"widget_id\":\"w\\u0001\",\"widget_type\":null}}");
}

TEST(EditMessage, ActionsGoOutWithTheirKindBesideTheirFields) {
  struct Case {
    KeyAction action;
    const char* text;
  };
  // The names inside an action are sorted as well, so a description's text goes before its title.
  const std::vector<Case> cases{
      {KeyAction{KeyAction::Preset{"p2"}}, R"({"kind":"preset","target":"p2"})"},
      {KeyAction{KeyAction::Macro{"m1"}}, R"({"kind":"macro","target":"m1"})"},
      {KeyAction{KeyAction::Description{"T", "x"}}, R"({"kind":"description","text":"x","title":"T"})"},
  };
  for (const Case& c : cases) {
    Operation operation;
    operation.kind = "update_key";
    operation.action = c.action;
    // build_edit_request takes neither watch nor snapshot, so no check runs and the operation
    // needs no valid request or revision.
    EXPECT_EQ(write_json_text(build_edit_request(operation).members["action"]), c.text);
  }
}

// What is sent reads back as the operation that was accepted.
TEST(EditMessage, BuiltRequestReadsBackAsTheOperation) {
  auto operation = read_operation_text(
      R"({"kind":"add","request":3,"revision":9,"widget_type":"KEY","col":1,"row":2,"cols":3,"rows":4,)"
      R"("action":{"kind":"description","title":"T","text":"x"}})");
  ASSERT_TRUE(operation);
  // The members are written by themselves and not with edit_message_text, which wraps them in an
  // "operation" object the reader would not take for an Operation. The absent ones go out as null
  // and must read back as absent for the equality to hold.
  auto again = read_operation_text(write_json_text(build_edit_request(*operation).members));
  ASSERT_TRUE(again) << again.error().what;
  EXPECT_EQ(*again, *operation);
}

TEST(EditMessage, TooLargeComparesTheWholeMessageText) {
  Operation operation;
  operation.kind = "undo";
  const EditRequest request = build_edit_request(operation);
  // The limit is taken from the message itself, so the test doesn't depend on its exact length. A
  // message exactly as long as the limit still fits; with a limit one byte lower it is too large.
  const std::size_t size = edit_message_text(request).size();
  EXPECT_FALSE(edit_request_too_large(request, size));
  EXPECT_TRUE(edit_request_too_large(request, size - 1));
}

}  // namespace
}  // namespace mirevo
