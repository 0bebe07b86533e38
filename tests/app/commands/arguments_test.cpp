// The argument kinds: which JSON values each accepts, which it refuses, and what it reads;
// and the reply slot that takes exactly one answer.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/commands/arguments.hpp"
#include "app/commands/command_call.hpp"

namespace mirevo::test {
namespace {

using Json = nlohmann::json;

// One argument kind with sample values to try on it, one at a time, under a single key. The last
// field is the expected answer when that key is missing.
struct KindCase {
    ArgumentKind kind;
    std::vector<Json> accepted;  // present under the key
    std::vector<Json> refused;
    // True for the three optional kinds, which are also the ones that accept null.
    bool absent_accepted;
};

// The rows mark where JSON types end. 0 and 1 are not booleans, and a number in quotes is not a
// number. An unsigned integer must be stored as an integer: 3.0 and 1e2 are whole, but the JSON
// library holds them as floating point, so they are refused. The largest 64-bit value is tried
// both as a C++ number and as parsed text.
const std::vector<KindCase> kind_cases = {
    {ArgumentKind::string, {"", "x", "é"}, {nullptr, 1, true, Json::array(), Json::object()}, false},
    {ArgumentKind::optional_string, {"", "x", nullptr}, {1, false, Json::array(), Json::object()}, true},
    {ArgumentKind::boolean, {true, false}, {nullptr, 0, 1, "true", Json::array()}, false},
    {ArgumentKind::optional_boolean, {true, false, nullptr}, {0, "false", Json::object()}, true},
    {ArgumentKind::unsigned_integer,
     {0, 7, std::numeric_limits<std::uint64_t>::max(), Json::parse("18446744073709551615")},
     {-1, 2.5, 3.0, Json::parse("1e2"), Json::parse("-0.0"), "3", true, nullptr, Json::array()},
     false},
    {ArgumentKind::number, {0, -1, 2.5, Json::parse("1e300")}, {nullptr, "1", true, Json::array()}, false},
    {ArgumentKind::optional_number, {0, 330, -2.5, nullptr}, {"330", false, Json::object()}, true},
    {ArgumentKind::object, {Json::object(), Json{{"kind", "select"}}}, {nullptr, Json::array(), "{}", 1}, false},
};

TEST(ArgumentKinds, AcceptAndRefuseByJsonType) {
    for (const KindCase& c : kind_cases) {
        const ArgumentSpec spec{"value", c.kind};
        const std::string kind(argument_kind_name(c.kind));
        for (const Json& value : c.accepted) {
            EXPECT_TRUE(read_argument(Json{{"value", value}}, spec).has_value()) << kind << " " << value.dump();
        }
        for (const Json& value : c.refused) {
            const auto read = read_argument(Json{{"value", value}}, spec);
            // An assertion, not an expectation, because the next line reads error(), which needs a
            // failed result.
            ASSERT_FALSE(read.has_value()) << kind << " " << value.dump();
            EXPECT_EQ(read.error().key, "value");
        }
        EXPECT_EQ(read_argument(Json::object(), spec).has_value(), c.absent_accepted) << kind;
        // Arguments that are not an object have no keys at all.
        EXPECT_EQ(read_argument(Json::array({1}), spec).has_value(), c.absent_accepted) << kind;
    }
}

// Eight kinds are read from one object. The keys "os" and "on" are left out while "ob" is null, so
// both ways of giving no value must end as nullopt.
TEST(ArgumentKinds, ReadValues) {
    const std::vector<ArgumentSpec> specs = {
        {"s", ArgumentKind::string},          {"os", ArgumentKind::optional_string},
        {"b", ArgumentKind::boolean},         {"ob", ArgumentKind::optional_boolean},
        {"u", ArgumentKind::unsigned_integer}, {"n", ArgumentKind::number},
        {"on", ArgumentKind::optional_number}, {"o", ArgumentKind::object},
    };
    // Built by hand around the list above, with a borrowed id, so the keys need not belong to a
    // real command.
    const CommandSpec spec{CommandId::get_view, "test", specs, CommandRun::loop, CommandGroup::view};
    const Json given = Json::parse(R"({"s":"text","b":false,"ob":null,"u":18446744073709551615,"n":200,"o":{"a":1},"extra":[]})");
    const auto read = read_arguments(spec, given);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->string("s"), "text");
    EXPECT_EQ(read->optional_string("os"), std::nullopt);
    EXPECT_FALSE(read->boolean("b"));
    EXPECT_EQ(read->optional_boolean("ob"), std::nullopt);
    // 18446744073709551615 is 2^64 - 1. A detour through double would round it to 2^64, so
    // equality here shows that the value stayed an integer.
    EXPECT_EQ(read->unsigned_integer("u"), std::numeric_limits<std::uint64_t>::max());
    // The JSON holds the integer 200; the number kind hands it out as a double.
    EXPECT_EQ(read->number("n"), 200.0);
    EXPECT_EQ(read->optional_number("on"), std::nullopt);
    EXPECT_EQ(read->object("o"), Json({{"a", 1}}));
    // The unlisted key "extra" does not fail the read and is still there in the raw arguments.
    EXPECT_EQ(read->raw(), given);
    // A key the command has not, or one asked for with another kind, is the caller's fault.
    EXPECT_THROW((void)read->string("extra"), std::logic_error);
    // "s" was read successfully, but as a string, so asking for it as a boolean throws.
    EXPECT_THROW((void)read->boolean("s"), std::logic_error);
}

// The order that counts is that of the specs, not of the JSON object. This JSON type sorts its
// keys, so "allow" comes before "request" in the object. With request -1 and allow "no" both are
// bad, and "request" is named because its spec comes first.
TEST(ArgumentKinds, TheFirstBadArgumentInTableOrderIsNamed) {
    const std::vector<ArgumentSpec> specs = {
        {"request", ArgumentKind::unsigned_integer}, {"allow", ArgumentKind::boolean}};
    const CommandSpec spec{CommandId::answer_sas, "answer_sas", specs, CommandRun::loop, CommandGroup::pairing};
    struct Case {
        Json arguments;
        const char* key;
    };
    for (const Case& c : {Case{Json::object(), "request"}, Case{Json{{"allow", true}}, "request"},
                          Case{Json{{"request", 1}}, "allow"}, Case{Json{{"request", -1}, {"allow", "no"}}, "request"},
                          Case{Json{{"request", 1}, {"allow", 1}}, "allow"}}) {
        const auto read = read_arguments(spec, c.arguments);
        ASSERT_FALSE(read.has_value()) << c.arguments.dump();
        EXPECT_EQ(read.error().key, c.key) << c.arguments.dump();
    }
}

TEST(ArgumentErrorText, NamesTheKeyAndTheCommand) {
    const std::string text = argument_error_text("answer_sas", "request");
    EXPECT_NE(text.find("\"request\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"answer_sas\""), std::string::npos) << text;
}

TEST(ReplySlot, TakesExactlyOneAnswer) {
    std::vector<std::string> got;
    {
        // The inner scope destroys the slot before the final check, so a second reply sent by the
        // destructor would show up in the list.
        ReplySlot slot([&](CommandReply reply) { got.push_back(reply_json_text(reply)); });
        EXPECT_TRUE(slot.open());
        slot.answer(nlohmann::ordered_json(true));
        EXPECT_FALSE(slot.open());
        // The slot is already spent, so this answer is dropped without an error.
        slot.answer(std::unexpected(std::string("late")));
    }
    EXPECT_EQ(got, std::vector<std::string>{"true"});
}

TEST(ReplySlot, ADroppedOrReplacedSlotRejectsItsCall) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    {
        ReplySlot slot([&](CommandReply reply) { first.push_back(reply_json_text(reply)); });
        // The move hands over the duty to answer along with the callback; the call must not be
        // rejected because the old slot goes away.
        ReplySlot moved = std::move(slot);
        EXPECT_FALSE(slot.open());  // the moved-from slot answers nothing
        // Assigning over a slot that is still open rejects the call it held at once. The new call
        // is rejected later, when the scope ends with no answer given.
        moved = ReplySlot([&](CommandReply reply) { second.push_back(reply_json_text(reply)); });
        EXPECT_EQ(first.size(), 1u);  // replaced while open
    }
    // An error reply is written as a JSON string, so the expected text carries quotes.
    const std::string rejected = nlohmann::json(std::string(unanswered_call)).dump();
    EXPECT_EQ(first, std::vector<std::string>{rejected});
    EXPECT_EQ(second, std::vector<std::string>{rejected});
}

TEST(ReplyJsonText, KeepsOrderAndReplacesBadUtf8) {
    nlohmann::ordered_json value;
    value["z"] = 1;
    // The byte 0xff cannot occur in UTF-8, and the writer puts U+FFFD (ef bf bd) in its place
    // instead of throwing. The space after the escape matters: a "b" directly behind it would be
    // read as another hex digit.
    value["a"] = std::string("bad \xff byte");
    EXPECT_EQ(reply_json_text(value), "{\"z\":1,\"a\":\"bad \xef\xbf\xbd byte\"}");
    EXPECT_EQ(reply_json_text(std::unexpected(std::string("Unknown link."))), "\"Unknown link.\"");
}

// A value written beforehand is its text, byte for byte; every other value, binary ones
// included, is written by the JSON writer.
TEST(ReplyJsonText, AWrittenValueIsItsOwnText) {
    // Parsing and writing this again would change it, since the escaped letter would come out as
    // raw UTF-8. Equal bytes therefore show that the text was passed through.
    const std::string text = R"({"b":"caf\u00e9 …","a":[1,2]})";
    const CommandReply written = written_json(text);
    ASSERT_TRUE(written_json_text(*written).has_value());
    EXPECT_EQ(*written_json_text(*written), text);
    EXPECT_EQ(reply_json_text(written), text);
    // Empty text still counts as written beforehand: the result holds an empty view and is not
    // nullopt.
    const CommandReply empty = written_json("");
    EXPECT_EQ(written_json_text(*empty), std::string_view());
    // A plain string with the same text, binary values with and without a subtype, and null must
    // not be mistaken for a written value.
    for (const nlohmann::ordered_json& other : {nlohmann::ordered_json(text), nlohmann::ordered_json::binary({1, 2}),
                                                nlohmann::ordered_json::binary({1, 2}, 7), nlohmann::ordered_json()}) {
        EXPECT_FALSE(written_json_text(other).has_value()) << other.dump();
        EXPECT_EQ(reply_json_text(other), other.dump());
    }
}

}  // namespace
}  // namespace mirevo::test
