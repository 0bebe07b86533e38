// The strict pull reader on its own: strings, integers, nesting, skipping and the
// well-formedness rules that every preset text is held to.

#include "core/preset/strict_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/core/preset/read_outcome.hpp"

namespace mirevo {
namespace {

using test::accepted;
using test::nested_arrays;
using test::Outcome;
using test::outcome_of;
using test::repeat;
constexpr auto malformed = ReadErrorKind::malformed_json;

// Turns read_string's status and out-parameter into one returned std::expected, so the function
// can be passed to read_whole as a callable. The string is returned only when the status is good;
// whatever a failed read left in it is dropped.
std::expected<std::string, ReadError> read_text(JsonReader& reader) {
  std::string out;
  if (auto status = reader.read_string(out); !status) return std::unexpected(status.error());
  return out;
}

// Works like read_text, but for a value of any kind; a failed read passes on the reader's error
// and no partial tree.
std::expected<nlohmann::json, ReadError> read_any(JsonReader& reader) {
  nlohmann::json out;
  if (auto status = reader.read_json_value(out); !status) return std::unexpected(status.error());
  return out;
}

// Skipping produces no value, so true merely fills the success side. Callers look at the outcome
// alone.
std::expected<bool, ReadError> skip_any(JsonReader& reader) {
  if (auto status = reader.skip_value(); !status) return std::unexpected(status.error());
  return true;
}

struct StringCase {
  // Used as the suffix of the generated test name, so GoogleTest needs it to be unique within the
  // table and made of letters, digits and underscores.
  const char* name;
  std::string text;      // the JSON string token, quotes included
  std::string decoded;   // when accepted
  // Empty when the text must be accepted, otherwise the exact error kind expected. That is why the
  // test branches on !c.outcome before it dereferences it.
  Outcome outcome;
};

class StringReading : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringReading, DecodesOrRefusesAsStrictJson) {
  const auto& c = GetParam();
  auto result = read_whole(c.text, read_text);
  if (!c.outcome) {
    // The fatal ASSERT form matters here: the next line dereferences result, which is undefined
    // for a std::expected that holds an error.
    ASSERT_TRUE(result) << result.error().what;
    EXPECT_EQ(*result, c.decoded);
  } else {
    ASSERT_FALSE(result) << "read as " << *result;
    EXPECT_EQ(result.error().kind, *c.outcome) << result.error().what;
  }
  // A skipped string is held to the same rules.
  EXPECT_EQ(outcome_of(c.text, skip_any), c.outcome);
}

// Raw literals hand their backslashes to the reader, while the ordinary literals hold the bytes
// themselves. The surrogate pair gives 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, hence F0 9F 98
// 80. The explicit length 3 for escaped_nul keeps the bytes after the NUL, where a plain const
// char* conversion would stop. The UTF-8 limits are tested from both sides: F4 8F BF BF is
// U+10FFFF and passes, F4 90 80 80 would be U+110000 and fails, and C0 80 spells U+0000 in more
// bytes than it needs.
INSTANTIATE_TEST_SUITE_P(
    Strings, StringReading,
    ::testing::Values(
        StringCase{"plain", R"("plain")", "plain", accepted},
        StringCase{"empty", R"("")", "", accepted},
        StringCase{"short_escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", accepted},
        StringCase{"unicode_escape", R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC", accepted},
        StringCase{"surrogate_pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", accepted},
        StringCase{"escaped_nul", R"("a\u0000b")", std::string("a\0b", 3), accepted},
        StringCase{"raw_two_byte", "\"\xC3\xA9\"", "\xC3\xA9", accepted},
        StringCase{"raw_four_byte", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80", accepted},
        StringCase{"raw_highest_code_point", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF", accepted},
        StringCase{"raw_delete_is_no_control_character", "\"\x7F\"", "\x7F", accepted},
        StringCase{"raw_control_character", "\"a\x01\"", "", malformed},
        StringCase{"raw_unit_separator", "\"\x1F\"", "", malformed},
        StringCase{"raw_line_feed", "\"a\nb\"", "", malformed},
        StringCase{"unknown_escape", R"("\x41")", "", malformed},
        StringCase{"short_unicode_escape", R"("\u12")", "", malformed},
        StringCase{"bad_hex_digit", R"("\u12G4")", "", malformed},
        StringCase{"lone_high_surrogate", R"("\ud800")", "", malformed},
        StringCase{"high_surrogate_then_letter", R"("\ud800x")", "", malformed},
        StringCase{"high_surrogate_then_non_low", R"("\ud800\u0041")", "", malformed},
        StringCase{"lone_low_surrogate", R"("\udc00")", "", malformed},
        StringCase{"surrogates_reversed", R"("\ude00\ud83d")", "", malformed},
        StringCase{"byte_ff", "\"\xFF\"", "", malformed},
        StringCase{"stray_continuation", "\"\x80\"", "", malformed},
        StringCase{"overlong_nul", "\"\xC0\x80\"", "", malformed},
        StringCase{"overlong_three_byte", "\"\xE0\x80\xAF\"", "", malformed},
        StringCase{"surrogate_in_utf8", "\"\xED\xA0\x80\"", "", malformed},
        StringCase{"above_highest_code_point", "\"\xF4\x90\x80\x80\"", "", malformed},
        StringCase{"lead_byte_f5", "\"\xF5\x80\x80\x80\"", "", malformed},
        StringCase{"truncated_sequence", "\"\xE2\x82\"", "", malformed},
        StringCase{"unterminated", R"("abc)", "", malformed},
        StringCase{"backslash_at_end", "\"abc\\", "", malformed}),
    [](const auto& info) { return std::string(info.param.name); });

// One lexeme with the outcome expected under the largest value of each unsigned width, so a single
// row shows at which limit it stops fitting.
struct IntegerCase {
  const char* lexeme;
  Outcome u16;
  Outcome u32;
  Outcome u64;
};

class IntegerReading : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerReading, AcceptsOnlyPlainIntegersInRange) {
  const auto& c = GetParam();
  // Builds a reader callable for a given upper limit. The inner lambda copies max because it is
  // used after the outer call has returned, when the parameter no longer exists.
  const auto read_with = [](std::uint64_t max) {
    return [max](JsonReader& reader) { return reader.read_unsigned(max); };
  };
  EXPECT_EQ(outcome_of(c.lexeme, read_with(std::numeric_limits<std::uint16_t>::max())), c.u16) << "u16";
  EXPECT_EQ(outcome_of(c.lexeme, read_with(std::numeric_limits<std::uint32_t>::max())), c.u32) << "u32";
  EXPECT_EQ(outcome_of(c.lexeme, read_with(std::numeric_limits<std::uint64_t>::max())), c.u64) << "u64";
}

constexpr auto invalid_value = ReadErrorKind::invalid_value;
constexpr auto invalid_type = ReadErrorKind::invalid_type;
// Expected where a complete value is followed by more text. For "01" the number ends after the 0
// and the 1 is left over; inside an array, as in "[01]" further down, the same digits are
// malformed because only a comma or a bracket may follow an element.
constexpr auto trailing = ReadErrorKind::trailing_characters;

// The error kind depends on how far the lexeme gets. Text that breaks the number grammar, such as
// "1." or "+1", is malformed; a proper JSON number that is no plain unsigned integer in range is
// an invalid value; another JSON type is an invalid type. Spelling counts as well as size: "-0"
// and "1e2" are refused although they equal 0 and 100. 18446744073709551616 is 2^64, one past the
// 64-bit maximum, and must be refused rather than wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Lexemes, IntegerReading,
    ::testing::Values(IntegerCase{"0", accepted, accepted, accepted},
                      IntegerCase{"65535", accepted, accepted, accepted},
                      IntegerCase{"65536", invalid_value, accepted, accepted},
                      IntegerCase{"4294967295", invalid_value, accepted, accepted},
                      IntegerCase{"4294967296", invalid_value, invalid_value, accepted},
                      IntegerCase{"18446744073709551615", invalid_value, invalid_value, accepted},
                      IntegerCase{"18446744073709551616", invalid_value, invalid_value, invalid_value},
                      IntegerCase{"99999999999999999999999999", invalid_value, invalid_value, invalid_value},
                      IntegerCase{"-1", invalid_value, invalid_value, invalid_value},
                      IntegerCase{"-0", invalid_value, invalid_value, invalid_value},
                      IntegerCase{"1.0", invalid_value, invalid_value, invalid_value},
                      IntegerCase{"1e2", invalid_value, invalid_value, invalid_value},
                      IntegerCase{"1E2", invalid_value, invalid_value, invalid_value},
                      IntegerCase{"0e0", invalid_value, invalid_value, invalid_value},
                      IntegerCase{"\"5\"", invalid_type, invalid_type, invalid_type},
                      IntegerCase{"true", invalid_type, invalid_type, invalid_type},
                      IntegerCase{"01", trailing, trailing, trailing},
                      IntegerCase{"+1", malformed, malformed, malformed},
                      IntegerCase{"1.", malformed, malformed, malformed},
                      IntegerCase{".5", malformed, malformed, malformed},
                      IntegerCase{"-", malformed, malformed, malformed},
                      IntegerCase{"1e", malformed, malformed, malformed}));

// Texts on which the reader of any value and the skipper must agree. All stay well
// inside the nesting budget.
struct WellFormedCase {
  const char* name;
  std::string text;
  Outcome outcome;
};

class WellFormedness : public ::testing::TestWithParam<WellFormedCase> {};

// Both functions are held to the same expected outcome, so if they disagree at least one check
// fails, and the streamed label tells which.
TEST_P(WellFormedness, ValueReaderAndSkipperAgree) {
  const auto& c = GetParam();
  EXPECT_EQ(outcome_of(c.text, read_any), c.outcome) << "read_json_value";
  EXPECT_EQ(outcome_of(c.text, skip_any), c.outcome) << "skip_value";
}

// Extra text after a finished top-level value counts as trailing, as in "{}{}", whereas a stray
// token inside a container that is still open is malformed, as in "[1 2]". A byte order mark is
// not JSON white space, so it fails before the object is reached.
INSTANTIATE_TEST_SUITE_P(
    Texts, WellFormedness,
    ::testing::Values(
        WellFormedCase{"object", R"({"a":[1,-2.5e+3,true,false,null,"x",{}],"b":{"c":[]}})", accepted},
        WellFormedCase{"white_space_around", " \t\r\n[ 1 , 2 ]\n ", accepted},
        WellFormedCase{"empty_text", "", malformed},
        WellFormedCase{"white_space_only", " \n\t ", malformed},
        WellFormedCase{"second_value", "{}{}", trailing},
        WellFormedCase{"garbage_after", "[1] x", trailing},
        WellFormedCase{"byte_order_mark", "\xEF\xBB\xBF{}", malformed},
        WellFormedCase{"trailing_comma_array", "[1,]", malformed},
        WellFormedCase{"trailing_comma_object", R"({"a":1,})", malformed},
        WellFormedCase{"leading_comma", "[,1]", malformed},
        WellFormedCase{"missing_comma", "[1 2]", malformed},
        WellFormedCase{"missing_colon", R"({"a" 1})", malformed},
        WellFormedCase{"key_not_string", "{1:2}", malformed},
        WellFormedCase{"single_quotes", "{'a':1}", malformed},
        WellFormedCase{"comment", "/*c*/{}", malformed},
        WellFormedCase{"leading_zero", "[01]", malformed},
        WellFormedCase{"plus_sign", "[+1]", malformed},
        WellFormedCase{"hex_number", "[0x10]", malformed},
        WellFormedCase{"not_a_number", "[NaN]", malformed},
        WellFormedCase{"infinity", "[Infinity]", malformed},
        WellFormedCase{"short_literal", "[tru]", malformed},
        WellFormedCase{"long_literal", "[nulll]", malformed},
        WellFormedCase{"capital_literal", "[True]", malformed},
        WellFormedCase{"mismatched_close", "[1}", malformed},
        WellFormedCase{"unclosed_array", "[1,2", malformed},
        WellFormedCase{"unclosed_object", R"({"a":1)", malformed},
        WellFormedCase{"key_without_value", R"({"a":})", malformed},
        WellFormedCase{"raw_control_in_key", "{\"a\x02\":1}", malformed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NestingBudget, AllowsAtMost127OpenContainers) {
  EXPECT_EQ(outcome_of(nested_arrays(127), read_any), accepted);
  EXPECT_EQ(outcome_of(nested_arrays(128), read_any), ReadErrorKind::recursion_limit);
  // Objects spend the same budget as arrays, and the scalar 1 at the centre spends none: 127 open
  // objects around it still pass.
  EXPECT_EQ(outcome_of(repeat(R"({"a":)", 127) + "1" + repeat("}", 127), read_any), accepted);
  EXPECT_EQ(outcome_of(repeat(R"({"a":)", 128) + "1" + repeat("}", 128), read_any),
            ReadErrorKind::recursion_limit);
}

TEST(NestingBudget, ClosedContainersGiveTheirLevelBack) {
  // Hundreds of siblings that each open two levels: only the deepest path counts.
  const std::string siblings = repeat("[[]],", 200) + "[[]]";
  // Each sibling is two levels deep, so 125 + 2 = 127 just fits and 126 + 2 = 128 does not. If
  // closing a container did not return its level, the 201 siblings would use up the budget even in
  // the first case.
  EXPECT_EQ(outcome_of(nested_arrays(125, siblings), read_any), accepted);
  EXPECT_EQ(outcome_of(nested_arrays(126, siblings), read_any), ReadErrorKind::recursion_limit);
}

// Both texts open 200,000 containers, the second as 100,000 pairs of object and array. That is far
// past the 127 levels read_json_value allows, so the skipper must not apply that limit.
TEST(SkipValue, WalksDeepWellFormedValuesWithoutSpendingNesting) {
  EXPECT_EQ(outcome_of(nested_arrays(200'000, "1"), skip_any), accepted);
  EXPECT_EQ(outcome_of(repeat(R"({"k":[)", 100'000) + "null" + repeat("]}", 100'000), skip_any), accepted);
}

// The expected kind is malformed, not recursion_limit, since depth alone is no error when
// skipping. The first text ends with all its containers open, and one closing bracket leaves all
// but one open. In the third the brackets balance, and the fault is the comma before the innermost
// closing bracket, found only after a million levels.
TEST(SkipValue, RefusesTwoMebibytesOfOpenBracketsWithoutOverflowingTheStack) {
  const std::string brackets(2 * 1024 * 1024, '[');
  EXPECT_EQ(outcome_of(brackets, skip_any), malformed);
  EXPECT_EQ(outcome_of(brackets + "]", skip_any), malformed);
  EXPECT_EQ(outcome_of(nested_arrays(1'000'000, "1,"), skip_any), malformed);
}

TEST(SkipValue, LeavesTheReaderAfterTheValue) {
  // The "]" inside the string must not be taken for the end of an array. If it were, the skip
  // would stop early and the following calls would not find the 7.
  JsonReader reader(R"([{"a":[1,{"b":"]"}]}, 7])");
  ASSERT_TRUE(reader.begin_array());
  ASSERT_EQ(reader.next_element(), true);
  ASSERT_TRUE(reader.skip_value());
  ASSERT_EQ(reader.next_element(), true);
  EXPECT_EQ(reader.read_unsigned(10), 7u);
  // The outer array has to be closed through next_element before finish, which checks that nothing
  // but the end of the text remains.
  EXPECT_EQ(reader.next_element(), false);
  EXPECT_TRUE(reader.finish());
}

// The integers sit on the edges of the 64-bit types. -9223372036854775809 is one below the signed
// minimum, so it becomes a double instead of failing. A fraction or exponent also makes a double,
// even for the whole number 1e2, and 1e-400 underflows to 0.0 without an error.
TEST(ReadJsonValue, KeepsIntegersExactAndLaterDuplicatesWin) {
  auto value = read_whole(
      R"({"z":1,"big":18446744073709551615,"min":-9223372036854775808,"below":-9223372036854775809,
          "half":1.5,"whole":1e2,"tiny":1e-400,"neg0":-0,"z":2})",
      read_any);
  ASSERT_TRUE(value) << value.error().what;
  EXPECT_EQ((*value)["z"], 2);
  EXPECT_TRUE((*value)["big"].is_number_unsigned());
  EXPECT_EQ((*value)["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE((*value)["min"].is_number_integer());
  EXPECT_EQ((*value)["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*value)["below"].is_number_float());
  EXPECT_DOUBLE_EQ((*value)["half"].get<double>(), 1.5);
  EXPECT_TRUE((*value)["whole"].is_number_float());
  EXPECT_EQ((*value)["tiny"].get<double>(), 0.0);
  EXPECT_EQ((*value)["neg0"], 0);
  // The dump pins the stored types too: "neg0":0 shows an integer, where a double would print as
  // -0.0. Keys come out sorted because nlohmann::json keeps objects in an ordered map by default,
  // so the order in the source text is lost.
  EXPECT_EQ(value->dump(),
            R"({"below":-9.223372036854776e+18,"big":18446744073709551615,"half":1.5,)"
            R"("min":-9223372036854775808,"neg0":0,"tiny":0.0,"whole":100.0,"z":2})");
}

TEST(ReadJsonValue, RefusesNumbersBeyondTheRangeOfADouble) {
  EXPECT_EQ(outcome_of("[1e400]", read_any), invalid_value);
  // The exponent 308 alone would fit; it is the factor 123.4 that takes the value to about
  // -1.2e310, past the largest double near 1.8e308. Tiny numbers are treated differently: the next
  // line's 1e-406 is accepted.
  EXPECT_EQ(outcome_of("[-123.4e308]", read_any), invalid_value);
  EXPECT_EQ(outcome_of("[0.000001e-400]", read_any), accepted);
}

TEST(ReadJsonValue, DecodesKeysBeforeComparingThem) {
  auto value = read_whole(R"({"a\u0062":1,"ab":2})", read_any);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 1u);
  EXPECT_EQ((*value)["ab"], 2);
}

}  // namespace
}  // namespace mirevo
