// parse_message: strict JSON, one value, bounded depth, nothing after it.
#include <gtest/gtest.h>

#include "core/frame/message.hpp"

namespace mirevo {
namespace {

// nested_arrays(2) gives [[]].
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost {} is a level of its own, so only depth - 1 objects are wrapped around it:
// nested_objects(2) gives {"a":{}}.
std::string nested_objects(int depth) {
    std::string s;
    for (int i = 0; i < depth - 1; ++i) s += R"({"a":)";
    s += "{}";
    for (int i = 0; i < depth - 1; ++i) s += "}";
    return s;
}

// The payload is a std::string because some cases contain NUL bytes. `expected` is compared with
// the text from dump(), so it must be written in that exact form, key order included.
struct ParseCase {
    const char* name;
    std::string payload;
    const char* expected;   // compact JSON of the value, or nullptr when it must be refused
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseMessage : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMessage, AcceptsOnlyOneStrictValue) {
    const auto& c = GetParam();
    const auto result = parse_message(c.payload);
    if (c.expected == nullptr) {
        // The message is only built when the check fails, so dump() is not called on a refused
        // result.
        ASSERT_FALSE(result.has_value()) << "accepted: " << result->dump();
        EXPECT_EQ(result.error(), "protocol");
    } else {
        ASSERT_TRUE(result.has_value()) << "refused";
        EXPECT_EQ(result->dump(), c.expected);
    }
}

// Cases with a NUL give their length, since a bare literal would be cut at the first one: "{} ",
// the NUL and {"a":1} make 3 + 1 + 7 = 11 bytes. White space here means space, tab, CR and LF
// alone.
const ParseCase kWhiteSpace[] = {
    {"empty_object", "{}", "{}"},
    {"white_space_after", "{} \t\r\n \n", "{}"},
    {"white_space_before", " \t\r\n{}", "{}"},
    {"letter_after", "{}x", nullptr},
    {"second_value_after", "{} {}", nullptr},
    {"comma_after", "{},", nullptr},
    {"nul_after", std::string("{}\0", 3), nullptr},
    {"nul_then_text_after", std::string("{} \0{\"a\":1}", 11), nullptr},
    {"form_feed_after", "{}\f", nullptr},
    {"vertical_tab_after", "{}\v", nullptr},
    {"no_break_space_after", "{}\xC2\xA0", nullptr},
    {"empty_payload", "", nullptr},
    {"only_white_space", " \n\t", nullptr},
};
// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(WhiteSpace, ParseMessage, ::testing::ValuesIn(kWhiteSpace),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseMessageDepth, Accepts127LevelsAndRefuses128) {
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
    };
    // Depth is the number of arrays and objects open at once, of both kinds together: mixed_127 is
    // one object around 126 arrays. The siblings case opens 253 brackets but never more than 1 +
    // 126 at a time. Brackets inside strings add nothing, so finding where a string ends decides
    // the count.
    const Case cases[] = {
        {"arrays_127", nested_arrays(127), true},
        {"arrays_128", nested_arrays(128), false},
        {"objects_127", nested_objects(127), true},
        {"objects_128", nested_objects(128), false},
        {"mixed_127", "{\"a\":" + nested_arrays(126) + "}", true},
        {"mixed_128", "{\"a\":" + nested_arrays(127) + "}", false},
        {"siblings_each_127", "[" + nested_arrays(126) + "," + nested_arrays(126) + "]", true},
        {"arrays_100000", nested_arrays(100000), false},
        {"brackets_in_strings_do_not_count", "[\"" + std::string(200, '[') + "\"]", true},
        {"escaped_quote_keeps_the_string_open", R"(["\"[[[[[[",1])", true},
        // The string ends after the escaped backslash, so the brackets after it count.
        {"escaped_backslash_then_127", "[\"\\\\\"," + nested_arrays(126) + "]", true},
        {"escaped_backslash_then_128", "[\"\\\\\"," + nested_arrays(127) + "]", false},
    };
    for (const auto& c : cases) {
        const auto result = parse_message(c.payload);
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        // The error is read only when there is one; a payload wrongly accepted has already failed
        // the check above.
        if (!c.ok && !result) {
            EXPECT_EQ(result.error(), "protocol") << c.name;
        }
    }
}

// Accepted text comes back as plain UTF-8: the escapes d83d and de00 join to 0x10000 + 0x3D *
// 0x400 + 0x200 = 0x1F600, written F0 9F 98 80. NUL is allowed only as an escape and stays one in
// the output. F4 90 80 80 would be 0x110000, one past the last code point. 7F is not among the
// control characters JSON forbids.
const ParseCase kEncoding[] = {
    {"byte_order_mark_first", "\xEF\xBB\xBF{}", nullptr},
    {"byte_order_mark_after_space", " \xEF\xBB\xBF{}", nullptr},
    {"byte_order_mark_inside_a_string", "\"\xEF\xBB\xBF\"", "\"\xEF\xBB\xBF\""},
    {"two_byte", "\"\xC3\xA9\"", "\"\xC3\xA9\""},
    {"three_byte", "\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
    {"four_byte", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
    {"stray_continuation", "\"\x80\"", nullptr},
    {"byte_ff", "\"\xFF\"", nullptr},
    {"overlong_slash", "\"\xC0\xAF\"", nullptr},
    {"overlong_three_byte", "\"\xE0\x80\xAF\"", nullptr},
    {"encoded_surrogate", "\"\xED\xA0\x80\"", nullptr},
    {"above_10ffff", "\"\xF4\x90\x80\x80\"", nullptr},
    {"truncated_sequence", "\"\xE2\x82\"", nullptr},
    {"non_ascii_outside_strings", "[1,\xC3\xA9]", nullptr},
    {"latin1_key", "{\"\xE9\":1}", nullptr},
    {"escaped_pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
    {"lone_high_surrogate_escape", R"("\ud800")", nullptr},
    {"lone_low_surrogate_escape", R"("\udc00")", nullptr},
    {"escaped_nul", R"("\u0000")", "\"\\u0000\""},
    {"raw_control_in_string", "\"a\x01\"", nullptr},
    {"raw_tab_in_string", "\"a\tb\"", nullptr},
    {"raw_nul_in_string", std::string("\"a\0\"", 4), nullptr},
    {"raw_delete_in_string", "\"a\x7F\"", "\"a\x7F\""},
};
INSTANTIATE_TEST_SUITE_P(Encoding, ParseMessage, ::testing::ValuesIn(kEncoding),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbers keep their kind: -0 is read as an integer and printed as 0, while 1.5e3 is a
// floating-point value and printed as 1500.0. 1e400 is correct grammar but too large for a double,
// and is refused rather than turned into infinity.
const ParseCase kGrammar[] = {
    {"number", "3", "3"},
    {"string", R"("x")", R"("x")"},
    {"null", "null", "null"},
    {"literals", "[true,false,null]", "[true,false,null]"},
    {"numbers", "[-0,1.5e3,-2E-2,0.25]", "[0,1500.0,-0.02,0.25]"},
    {"trailing_comma_array", "[1,]", nullptr},
    {"trailing_comma_object", R"({"a":1,})", nullptr},
    {"line_comment", "// x\n{}", nullptr},
    {"block_comment", "{}/**/", nullptr},
    {"leading_zero", "01", nullptr},
    {"bare_point", "1.", nullptr},
    {"leading_point", ".5", nullptr},
    {"plus_sign", "+1", nullptr},
    {"nan", "NaN", nullptr},
    {"number_beyond_double", "1e400", nullptr},
    {"infinity", "Infinity", nullptr},
    {"single_quotes", "'a'", nullptr},
    {"unquoted_key", "{a:1}", nullptr},
    {"capital_literal", "True", nullptr},
    {"bad_escape", R"("\x41")", nullptr},
    {"unclosed_object", R"({"a":1)", nullptr},
    {"unclosed_string", R"(")", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Grammar, ParseMessage, ::testing::ValuesIn(kGrammar),
                         [](const auto& info) { return std::string(info.param.name); });

// A later duplicate replaces the whole value, without merging: "k":[1] then "k":[2] leaves [2].
// Key order in the output follows byte values and not the input, so B (0x42) precedes a (0x61),
// and a precedes the longer aa.
const ParseCase kObjects[] = {
    {"later_duplicate_wins", R"({"a":1,"a":2})", R"({"a":2})"},
    {"later_duplicate_wins_across_types", R"({"v":3,"x":0,"v":"three"})", R"({"v":"three","x":0})"},
    {"duplicates_in_nested_objects", R"({"o":{"k":[1],"k":[2]},"o2":{}})", R"({"o":{"k":[2]},"o2":{}})"},
    {"keys_come_out_in_byte_order", R"({"b":1,"a":2,"B":3,"aa":4})", R"({"B":3,"a":2,"aa":4,"b":1})"},
};
INSTANTIATE_TEST_SUITE_P(Objects, ParseMessage, ::testing::ValuesIn(kObjects),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses the byte-span form of parse_message, as with the payload of a Frame. The seven bytes have
// no terminator, so the length must come from the span; an empty span is refused like an empty
// text.
TEST(ParseMessageBytes, ReadsAFramePayload) {
    const std::vector<std::uint8_t> payload{'{', '"', 'v', '"', ':', '3', '}'};
    const auto result = parse_message(std::span<const std::uint8_t>(payload));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["v"], 3);
    EXPECT_FALSE(parse_message(std::span<const std::uint8_t>()).has_value());
}

}  // namespace
}  // namespace mirevo
