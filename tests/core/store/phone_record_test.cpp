/*
 * Checks the text form of the phone registry, with no file or sealing involved. serialize_phones
 * writes one fixed form, while deserialize_phones also reads plain arrays in field order, members
 * in another order and unknown members. Two tables of texts, accepted and refused, mark the
 * border, and a refused text must give an error that names the field or the cause. The last tests
 * cover copying a list and checking a MAC against a phone's record.
 */
#include "core/store/phone.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/crypto/transcripts.hpp"

namespace mirevo {
namespace {

Phone sample_phone() {
    return Phone{"0123456789abcdef0123456789abcdef",
                 "Ada's \"phone\"",
                 "Pixel 9",
                 std::string(64, 'e'),
                 1'700'000'000,
                 1'700'000'500,
                 "Ada BT",
                 true,
                 true};
}

// Holds the six required members and leaves out the three that have defaults. The text must start
// with its brace: cases use minimal_object + 1 to drop it and put other members in front, as in
// {"bt_bonded":null, followed by "id":"a" and the rest.
constexpr const char* minimal_object =
    R"({"id":"a","name":"n","model":"m","token":"t","paired_at":1,"last_seen":2})";

TEST(PhonesSerialize, EmptyRegistryIsTheSpecifiedText) { EXPECT_EQ(serialize_phones({}), R"({"phones":[]})"); }

TEST(PhonesSerialize, MembersInFieldOrderAndNoneAsNull) {
    Phone phone{"i", "n", "m", "t", 1, 2, "", std::nullopt, false};
    EXPECT_EQ(serialize_phones({phone}),
              R"({"phones":[{"id":"i","name":"n","model":"m","token":"t","paired_at":1,"last_seen":2,)"
              R"("bt_name":"","bt_bonded":null,"bt_tells_link":false}]})");
    phone.bt_bonded = false;
    EXPECT_NE(serialize_phones({phone}).find(R"("bt_bonded":false)"), std::string::npos);
}

TEST(PhonesSerialize, EscapesOnlyQuoteBackslashAndControls) {
    Phone phone = sample_phone();
    phone.name = std::string("a\"b\\c\n\t\x01\x1f/\x7f\xc3\xa9", 13);
    const std::string text = serialize_phones({phone});
    EXPECT_NE(text.find(R"("name":"a\"b\\c\n\t\u0001\u001f/)" "\x7f\xc3\xa9\""), std::string::npos) << text;
}

// The longest list holds the three states of bt_bonded: true, none and false. Its first and last
// phone have the same id, so the reader must keep both and not merge them. The largest 64-bit time
// is there because a detour through a double would round it to 2^64, which no longer fits.
TEST(PhonesRoundTrip, WhatIsWrittenReadsBackEqual) {
    Phone none_bonded = sample_phone();
    none_bonded.id = "fedcba9876543210fedcba9876543210";
    none_bonded.bt_bonded = std::nullopt;
    none_bonded.bt_tells_link = false;
    Phone not_bonded = sample_phone();
    not_bonded.bt_bonded = false;
    not_bonded.name = std::string("ctl\x01\x1f and \xe2\x82\xac", 13);
    not_bonded.paired_at = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::vector<Phone>> lists = {{}, {sample_phone()}, {sample_phone(), none_bonded, not_bonded}};
    for (const auto& phones : lists) {
        const auto read = deserialize_phones(serialize_phones(phones));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, phones);
    }
}

struct ReadCase {
    const char* name;
    std::string json;
    std::vector<Phone> expected;
};

class PhonesReadAccepted : public testing::TestWithParam<ReadCase> {};

TEST_P(PhonesReadAccepted, GivesThePhones) {
    const auto read = deserialize_phones(GetParam().json);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, GetParam().expected);
}

// What minimal_object reads as: the three members it leaves out become an empty name, no bonding
// state and false.
const Phone minimal{"a", "n", "m", "t", 1, 2, "", std::nullopt, false};

Phone with(auto change) {
    Phone phone = minimal;
    change(phone);
    return phone;
}

// A phone written as an array may stop after any of its optional values, so six, seven and nine
// values are tried here; the file's own object may be an array too, which gives the three opening
// brackets in array_form_file. Unknown members may repeat, unlike known ones. In escapes_in_texts
// the surrogate pair d83d de00 stands for one character: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600,
// four bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Forms, PhonesReadAccepted,
    testing::Values(
        ReadCase{"object_defaults", std::string(R"({"phones":[)") + minimal_object + "]}", {minimal}},
        ReadCase{"members_in_any_order",
                 R"({"phones":[{"last_seen":2,"bt_tells_link":true,"token":"t","model":"m","id":"a",)"
                 R"("paired_at":1,"name":"n"}]})",
                 {with([](Phone& p) { p.bt_tells_link = true; })}},
        ReadCase{"unknown_members_skipped_even_twice",
                 R"({"extra":{"deep":[1,{"x":null}]},"phones":[{"id":"a","name":"n","model":"m","token":"t",)"
                 R"("paired_at":1,"last_seen":2,"future":1,"future":2}],"extra":0})",
                 {minimal}},
        ReadCase{"bonded_null_is_none",
                 std::string(R"({"phones":[{"bt_bonded":null,)") + (minimal_object + 1) + "]}", {minimal}},
        ReadCase{"bonded_false", std::string(R"({"phones":[{"bt_bonded":false,)") + (minimal_object + 1) + "]}",
                 {with([](Phone& p) { p.bt_bonded = false; })}},
        ReadCase{"array_form_phone_short", R"({"phones":[["a","n","m","t",1,2]]})", {minimal}},
        ReadCase{"array_form_phone_with_name", R"({"phones":[["a","n","m","t",1,2,"bt"]]})",
                 {with([](Phone& p) { p.bt_name = "bt"; })}},
        ReadCase{"array_form_phone_full", R"({"phones":[["a","n","m","t",1,2,"bt",true,true]]})",
                 {with([](Phone& p) {
                     p.bt_name = "bt";
                     p.bt_bonded = true;
                     p.bt_tells_link = true;
                 })}},
        ReadCase{"array_form_file", R"([[["a","n","m","t",1,2]]])", {minimal}},
        ReadCase{"array_form_file_object_phone", std::string("[[") + minimal_object + "]]", {minimal}},
        ReadCase{"white_space_around", std::string(" \t\r\n{ \"phones\" : [ ") + minimal_object + " ] } \n",
                 {minimal}},
        ReadCase{"escapes_in_texts", R"({"phones":[["\u0041\n\ud83d\ude00","n","m","t",1,2]]})",
                 {with([](Phone& p) { p.id = "A\n\xf0\x9f\x98\x80"; })}},
        ReadCase{"largest_time", R"({"phones":[["a","n","m","t",18446744073709551615,0]]})",
                 {with([](Phone& p) {
                     // 18446744073709551615 is 2^64 - 1, the last value accepted; the refused case
                     // time_beyond_u64 is one higher.
                     p.paired_at = std::numeric_limits<std::uint64_t>::max();
                     p.last_seen = 0;
                 })}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::string json;
    std::string reason;  // a part of the error text
};

class PhonesReadRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(PhonesReadRefused, GivesAnError) {
    const auto read = deserialize_phones(GetParam().json);
    ASSERT_FALSE(read.has_value()) << GetParam().json;
    EXPECT_NE(read.error().find(GetParam().reason), std::string::npos) << read.error();
}

// The comma depends on whether a member was already written, not on its position. So without("id")
// starts with "name" and has no comma in front, and the text stays valid JSON that fails for the
// missing field alone. A name not in the list leaves nothing out.
std::string without(std::string_view member) {
    // minimal_object with one member left out
    const std::vector<std::pair<std::string, std::string>> members = {
        {"id", R"("a")"}, {"name", R"("n")"}, {"model", R"("m")"}, {"token", R"("t")"},
        {"paired_at", "1"}, {"last_seen", "2"}};
    std::string out = "{\"phones\":[{";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (key == member) continue;
        if (!first) out += ',';
        first = false;
        out += "\"" + key + "\":" + value;
    }
    return out + "}]}";
}

// The reasons separate broken JSON from valid JSON of the wrong shape. An array of five values
// lacks last_seen and one of ten has a value too many, since a phone has nine fields. Times must
// be plain whole numbers, so 1.0 and 1e3 are refused although their values are whole. The texts
// with a zero byte pass their length, 14 or 15, because a plain literal would be cut at that byte.
// In nesting_too_deep the file's object and 127 arrays make 128 levels.
INSTANTIATE_TEST_SUITE_P(
    Faults, PhonesReadRefused,
    testing::Values(
        RefusedCase{"missing_id", without("id"), "missing field `id`"},
        RefusedCase{"missing_name", without("name"), "missing field `name`"},
        RefusedCase{"missing_model", without("model"), "missing field `model`"},
        RefusedCase{"missing_token", without("token"), "missing field `token`"},
        RefusedCase{"missing_paired_at", without("paired_at"), "missing field `paired_at`"},
        RefusedCase{"missing_last_seen", without("last_seen"), "missing field `last_seen`"},
        RefusedCase{"missing_phones", R"({"other":[]})", "missing field `phones`"},
        RefusedCase{"duplicate_id", std::string(R"({"phones":[{"id":"b",)") + (minimal_object + 1) + "]}",
                    "duplicate field `id`"},
        RefusedCase{"duplicate_default_member",
                    std::string(R"({"phones":[{"bt_name":"x","bt_name":"x",)") + (minimal_object + 1) + "]}",
                    "duplicate field `bt_name`"},
        RefusedCase{"duplicate_phones", R"({"phones":[],"phones":[]})", "duplicate field `phones`"},
        RefusedCase{"array_form_too_short", R"({"phones":[["a","n","m","t",1]]})", "invalid length 5"},
        RefusedCase{"array_form_too_long", R"({"phones":[["a","n","m","t",1,2,"",null,false,0]]})",
                    "invalid length 10"},
        RefusedCase{"empty_array_file", "[]", "invalid length 0"},
        RefusedCase{"phones_not_array", R"({"phones":{}})", "expected an array"},
        RefusedCase{"phone_not_record", R"({"phones":["a"]})", "expected struct Phone"},
        RefusedCase{"top_level_null", "null", "expected struct PhonesFile"},
        RefusedCase{"id_number", R"({"phones":[[1,"n","m","t",1,2]]})", "field `id`"},
        RefusedCase{"name_null", R"({"phones":[["a",null,"m","t",1,2]]})", "field `name`"},
        RefusedCase{"negative_time", R"({"phones":[["a","n","m","t",-1,2]]})", "field `paired_at`"},
        RefusedCase{"fractional_time", R"({"phones":[["a","n","m","t",1.0,2]]})", "field `paired_at`"},
        RefusedCase{"exponent_time", R"({"phones":[["a","n","m","t",1e3,2]]})", "field `paired_at`"},
        RefusedCase{"time_beyond_u64", R"({"phones":[["a","n","m","t",18446744073709551616,2]]})",
                    "field `paired_at`"},
        RefusedCase{"time_as_text", R"({"phones":[["a","n","m","t","1",2]]})", "field `paired_at`"},
        RefusedCase{"bt_name_null", R"({"phones":[["a","n","m","t",1,2,null]]})", "field `bt_name`"},
        RefusedCase{"bonded_number", R"({"phones":[["a","n","m","t",1,2,"",1]]})", "field `bt_bonded`"},
        RefusedCase{"tells_link_null", R"({"phones":[["a","n","m","t",1,2,"",null,null]]})",
                    "field `bt_tells_link`"},
        RefusedCase{"trailing_text", R"({"phones":[]}x)", "invalid JSON"},
        RefusedCase{"two_values", R"({"phones":[]} {"phones":[]})", "invalid JSON"},
        RefusedCase{"trailing_comma", R"({"phones":[],})", "invalid JSON"},
        RefusedCase{"byte_order_mark", "\xEF\xBB\xBF{\"phones\":[]}", "byte-order mark"},
        RefusedCase{"comment", R"({"phones":[]/**/})", "invalid JSON"},
        RefusedCase{"empty_text", "", "invalid JSON"},
        RefusedCase{"invalid_utf8", "{\"phones\":[[\"\xff\",\"n\",\"m\",\"t\",1,2]]}", "invalid JSON"},
        RefusedCase{"lone_surrogate", R"({"phones":[["\ud800","n","m","t",1,2]]})", "invalid JSON"},
        RefusedCase{"raw_control_in_text", "{\"phones\":[[\"a\x01\",\"n\",\"m\",\"t\",1,2]]}", "invalid JSON"},
        RefusedCase{"single_quotes", "{'phones':[]}", "invalid JSON"},
        RefusedCase{"nul_after_value", std::string("{\"phones\":[]}\0", 14), "zero byte"},
        RefusedCase{"nul_then_text", std::string("{\"phones\":[]}\0{", 15), "zero byte"},
        RefusedCase{"nesting_too_deep", R"({"phones":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
                    "nesting deeper than 127"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of nesting_too_deep with one array fewer. The two cases together fix the limit,
// so a change to it has to touch both.
TEST(PhonesRead, NestingUpToTheLimitIsAccepted) {
    // 126 levels in an unknown member plus the file's own object: 127 in all.
    const std::string json = R"({"phones":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(deserialize_phones(json).has_value());
}

// The index in the message counts from zero, so "phone 1" is the second entry. The good first
// phone is not returned, which keeps a caller from taking a shortened list for the whole registry.
TEST(PhonesRead, OneBadPhoneMakesTheWholeFileUnreadable) {
    const std::string json = std::string(R"({"phones":[)") + minimal_object +
                             R"(,{"id":"b","name":"n","model":"m","paired_at":1,"last_seen":2}]})";
    const auto read = deserialize_phones(json);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find("phone 1: missing field `token`"), std::string::npos) << read.error();
}

TEST(ClonePhones, IsADeepCopyInOrder) {
    std::vector<Phone> phones{sample_phone(), minimal};
    std::vector<Phone> copy = clone_phones(phones);
    EXPECT_EQ(copy, phones);
    copy[0].name = "changed";
    EXPECT_EQ(phones[0].name, sample_phone().name);
}

// The MAC is made with the record's own token, so the check passes only if it takes the token from
// the phone it is given. The cast gives nullptr the same pointer type as &phone, so both calls
// reach the same overload; without a record even a correct MAC is refused.
TEST(CheckAuthMacOfPhone, UsesTheRecordsTokenAndRefusesNoRecord) {
    const Phone phone = sample_phone();
    const std::string nonce(64, 'c');
    const std::string fingerprint(64, 'f');
    const std::string mac = auth_mac(phone.token, nonce, fingerprint, phone.id);
    EXPECT_TRUE(check_auth_mac(&phone, mac, nonce, fingerprint, phone.id));
    EXPECT_FALSE(check_auth_mac(static_cast<const Phone*>(nullptr), mac, nonce, fingerprint, phone.id));
}

}  // namespace
}  // namespace mirevo
