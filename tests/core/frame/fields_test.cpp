// The readers that take a phone's texts out of a message: control characters removed,
// cut by characters, identifiers limited to a safe alphabet.
#include <gtest/gtest.h>

#include "core/frame/message.hpp"

namespace mirevo {
namespace {

using nlohmann::json;

// Shared by both field readers. The whole message is stored, not just the member, so a row can
// also hold a message that is an array or a bare string.
struct TextCase {
    const char* name;
    json message;
    const char* member;
    std::size_t limit;
    std::string expected;
};
// gtest finds this through argument-dependent lookup and prints the case name in a failure instead
// of a dump of the object.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// 70 characters of which 3 are control characters; the first 64 others are kept.
const std::string kSeventy = "ab\x01" + repeat("x", 30) + "\x1f" + repeat("y", 30) + "\x7f" + "cdefg";
// 2 + 30 + 30 + 2 = 64. The three control characters do not count toward the limit, so the cut
// falls after "cd" and "efg" is lost.
const std::string kSeventyKept = "ab" + repeat("x", 30) + repeat("y", 30) + "cd";

class ReadTextField : public ::testing::TestWithParam<TextCase> {};

// A member that is missing or not a string reads as an empty string, so the rows need no separate
// way to expect an error.
TEST_P(ReadTextField, CleansAndCutsByCharacters) {
    const auto& c = GetParam();
    EXPECT_EQ(read_text_field(c.message, c.member, c.limit), c.expected);
}

// Literals such as "\xC2\x80" "b" are split because a hex escape swallows every hex digit that
// follows, and b, c and d are hex digits. The C1 controls are the pairs C2 80 to C2 9F; C2 A0, the
// no-break space, is the first character past them and stays. An invalid byte becomes EF BF BD and
// uses one place: with limit 3, "a", FF, "bc" gives "a", the replacement and "b".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTextField,
    ::testing::Values(
        TextCase{"plain", {{"name", "Pixel 8"}}, "name", 64, "Pixel 8"},
        TextCase{"seventy_with_three_controls", {{"name", kSeventy}}, "name", 64, kSeventyKept},
        TextCase{"tab_line_feed_carriage_return_go", {{"m", "a\tb\nc\rd"}}, "m", 64, "abcd"},
        TextCase{"c1_controls_go", {{"m", "a\xC2\x80" "b\xC2\x85" "c\xC2\x9F" "d"}}, "m", 64, "abcd"},
        TextCase{"no_break_space_stays", {{"m", "a\xC2\xA0" "b"}}, "m", 64, "a\xC2\xA0" "b"},
        TextCase{"delete_goes", {{"m", "a\x7F" "b"}}, "m", 64, "ab"},
        TextCase{"nul_goes", {{"m", std::string("a\0b", 3)}}, "m", 64, "ab"},
        TextCase{"limit_counts_characters_not_bytes", {{"m", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}, "m", 3,
                 "\xC3\xA9\xC3\xA9\xC3\xA9"},
        TextCase{"four_byte_characters", {{"m", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82"}}, "m", 2,
                 "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
        TextCase{"limit_counts_after_removal", {{"m", "\x01\x02\x03" "abc"}}, "m", 2, "ab"},
        TextCase{"limit_one", {{"m", "hello"}}, "m", 1, "h"},
        TextCase{"exactly_the_limit", {{"m", "abcd"}}, "m", 4, "abcd"},
        TextCase{"only_controls", {{"m", "\t\n\r\x01"}}, "m", 64, ""},
        TextCase{"number_member", {{"name", 42}}, "name", 64, ""},
        TextCase{"null_member", {{"name", nullptr}}, "name", 64, ""},
        TextCase{"array_member", {{"name", json::array({"a"})}}, "name", 64, ""},
        TextCase{"missing_member", {{"other", "x"}}, "name", 64, ""},
        TextCase{"not_an_object", json::array({"name", "x"}), "name", 64, ""},
        TextCase{"a_string_value", json("name"), "name", 64, ""},
        TextCase{"invalid_byte_counts_as_one_replacement", {{"m", std::string("a\xFF" "bc")}}, "m", 3,
                 "a\xEF\xBF\xBD" "b"},
        TextCase{"truncated_sequence_counts_once", {{"m", std::string("a\xE2\x82" "bc")}}, "m", 3,
                 "a\xEF\xBF\xBD" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

// gtest ties rows to test bodies through the fixture class, so the second reader needs a class of
// its own although the case type is the same.
class ReadIdentField : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadIdentField, KeepsOnlyTheSafeAlphabetWholeOrNothing) {
    const auto& c = GetParam();
    EXPECT_EQ(read_ident_field(c.message, c.member, c.limit), c.expected);
}

// The rows fix the order of the steps: controls go first, then the cut, then the alphabet check.
// With limit 3, "abc def" is cut to "abc" and passes, while "ab def" is cut to "ab " and its space
// empties the result. One bad character empties the whole value, since an identifier with a piece
// missing could pass for a different one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadIdentField,
    ::testing::Values(
        TextCase{"letters_digits_dots_hyphens", {{"os", "android-14.1"}}, "os", 16, "android-14.1"},
        TextCase{"underscore_and_plus", {{"app", "Mirevo_2.3.0+41"}}, "app", 32, "Mirevo_2.3.0+41"},
        TextCase{"space_empties_it", {{"os", "iOS 17"}}, "os", 16, ""},
        TextCase{"non_ascii_letter_empties_it", {{"os", "caf\xC3\xA9"}}, "os", 16, ""},
        TextCase{"slash_empties_it", {{"aid", "a/b"}}, "aid", 64, ""},
        TextCase{"colon_empties_it", {{"aid", "a:b"}}, "aid", 64, ""},
        TextCase{"controls_are_removed_first", {{"os", "and\x01roid\n"}}, "os", 16, "android"},
        TextCase{"cut_before_the_check", {{"os", "abc def"}}, "os", 3, "abc"},
        TextCase{"stray_char_inside_the_limit", {{"os", "ab def"}}, "os", 3, ""},
        TextCase{"number_member", {{"os", 14}}, "os", 16, ""},
        TextCase{"missing_member", json::object(), "os", 16, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike read_text_field, this keeps tabs and line feeds, so text with several lines holds its
// shape. A carriage return goes, which turns CR LF into LF.
TEST(StripControlChars, KeepsTabAndLineFeedOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // C2 01 80 becomes two replacement characters because the invalid bytes are replaced before
    // the control is taken out. The 5000 repeats shrink from 15000 to 10000 bytes, with no cut by
    // length.
    const Case cases[] = {
        {"letter_tab_cr_lf_letter", "a\t\r\nb", "a\t\nb"},
        {"c0_controls", "\x01x\x1f" "y\x0b\x0c", "xy"},
        {"delete_and_c1", "a\x7F" "b\xC2\x80" "c\xC2\x9F" "d", "abcd"},
        {"nul", std::string("a\0b", 3), "ab"},
        {"latin1_supplement_stays", "\xC2\xA0\xC2\xA9\xC3\xA9", "\xC2\xA0\xC2\xA9\xC3\xA9"},
        {"replacement_char_stays", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        // Removing the byte between them must not join C2 and 80 into a C1 control.
        {"no_control_formed_from_invalid_bytes", "\xC2\x01\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"no_length_limit", repeat("ab\r", 5000), repeat("ab", 5000)},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_control_chars(c.text), c.expected) << c.name;
}

TEST(ReplaceInvalidUtf8, EachIllFormedPieceBecomesOneReplacement) {
    // U+FFFD in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // A sequence that begins correctly but breaks off, such as E2 82, counts as one piece. Bytes
    // that can never fit together count one by one: C0 starts no valid sequence, ED may not be
    // followed by A0, and F4 may not be followed by 90, so these rows give two, three and four
    // replacements.
    const Case cases[] = {
        {"valid_unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone_byte", "a\xFF" "b", "a" + r + "b"},
        {"truncated_three_byte", "\xE2\x82", r},
        {"truncated_then_letter", "\xE2\x82" "A", r + "A"},
        {"truncated_four_byte", "\xF0\x9F\x98", r},
        {"overlong", "\xC0\xAF", r + r},
        {"encoded_surrogate", "\xED\xA0\x80", r + r + r},
        {"above_10ffff", "\xF4\x90\x80\x80", r + r + r + r},
        {"stray_continuations", "\x80\x80", r + r},
        {"controls_kept", std::string("\0\x01", 2), std::string("\0\x01", 2)},
    };
    for (const auto& c : cases) {
        // The function takes raw bytes with an explicit size, so the row that begins with a NUL is
        // passed whole.
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(replace_invalid_utf8(std::span(p, c.bytes.size())), c.expected) << c.name;
    }
}

TEST(PhoneNameOrDefault, EmptyNameBecomesPhone) {
    EXPECT_EQ(phone_name_or_default("Pixel"), "Pixel");
    EXPECT_EQ(phone_name_or_default(""), "Phone");
    // A name made of controls alone is not empty in the message but is after cleaning, so the
    // default has to be applied to the cleaned text.
    const json hello = {{"name", "\x01\t\r\n\xC2\x85"}};
    EXPECT_EQ(phone_name_or_default(read_text_field(hello, "name", 64)), "Phone");
}

TEST(ReadInputCaps, CollectsAtMostTwoKnownWords) {
    struct Case {
        const char* name;
        std::optional<json> member;
        // nullopt means that no list was given; an empty list means that one was given but held no
        // known word.
        std::optional<std::vector<std::string>> expected;
    };
    using List = std::vector<std::string>;
    // Unknown entries do not use up the two places: in "mixed", 1 and "mouse" are skipped, "pad"
    // and "keys" are taken and the last "pad" is dropped. A repeated word does use a place, so two
    // "pad" entries leave no room for "keys". Words must match exactly, in case and without
    // spaces.
    const Case cases[] = {
        {"mixed", json::array({"pad", 1, "mouse", "keys", "pad"}), List{"pad", "keys"}},
        {"empty_array", json::array(), List{}},
        {"missing", std::nullopt, std::nullopt},
        {"not_an_array", json("keys"), std::nullopt},
        {"object", json::object({{"keys", true}}), std::nullopt},
        {"repeat_kept", json::array({"pad", "pad", "keys"}), List{"pad", "pad"}},
        {"only_unknown", json::array({"Keys", " pad", nullptr}), List{}},
        {"nested_arrays_skipped", json::array({json::array({"keys"}), "keys"}), List{"keys"}},
    };
    for (const auto& c : cases) {
        // A null pointer stands for a member that the message does not have.
        const auto got = read_input_caps(c.member ? &*c.member : nullptr);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace mirevo
