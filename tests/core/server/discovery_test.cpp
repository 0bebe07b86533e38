// The discovery reply and the probe test: keys and their order, "pair" and "name" only
// while the window is open, and the name cut by whole characters until the reply is
// shorter than 128 bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frame/message.hpp"
#include "core/server/discovery.hpp"
#include "core/server/pairing_window.hpp"
#include "tests/core/server/server_fixture.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

// Builds a datagram of exactly `size` bytes: the start, then zeros. A start longer than the size
// is cut, so size 128 with the 11-byte magic gives 11 bytes of text and 117 zeros.
std::vector<std::uint8_t> probe(std::string_view start, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    std::copy_n(start.begin(), std::min(start.size(), size), bytes.begin());
    return bytes;
}

struct ProbeCase {
    const char* name;
    std::vector<std::uint8_t> datagram;
    // The expected verdict of is_discovery_probe for the datagram.
    bool probe;
};

class ProbeShape : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeShape, OnlyExactly128BytesStartingWithTheMagic) {
    EXPECT_EQ(is_discovery_probe(GetParam().datagram), GetParam().probe);
}

// The cases change one thing at a time: 127, 129 and 11 bytes carry the right start and fail by
// length, while the wrong starts are all 128 bytes long and fail by content. AnyTail shows that
// the bytes after the magic are not looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeShape,
    ::testing::Values(ProbeCase{"Exactly128", probe("MVDISCOVER3", 128), true},
                      ProbeCase{"AnyTail", probe("MVDISCOVER3 and whatever the phone puts after it", 128), true},
                      ProbeCase{"OneShort", probe("MVDISCOVER3", 127), false},
                      ProbeCase{"OneLong", probe("MVDISCOVER3", 129), false},
                      ProbeCase{"MagicOnly", probe("MVDISCOVER3", 11), false},
                      ProbeCase{"Empty", {}, false},
                      ProbeCase{"OlderVersion", probe("MVDISCOVER2", 128), false},
                      ProbeCase{"LowerCase", probe("mvdiscover3", 128), false},
                      ProbeCase{"MotionMagic", probe("MVM1", 128), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys in the order they stand in the text.
std::vector<std::string> keys_in_order(const std::string& text) {
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them and
    // would hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    return keys;
}

// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(const std::string& text) {
    // Counts the bytes that do not continue a character, since continuation bytes have the top
    // bits 10. For "é", bytes C3 A9, C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the
    // result is 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

class DiscoveryReply : public ServerFixture {
protected:
    // The write lock is a temporary and is released at the end of the statement, before a test
    // goes on to build a reply.
    void set_name(const std::string& name) { *server_->pc_name.write() = name; }
    nlohmann::json reply_json() { return nlohmann::json::parse(build_discovery_reply(*server_)); }
};

// Compares the raw text, so the key order, the lack of spaces and the missing name are all checked
// at once.
TEST_F(DiscoveryReply, WithoutAWindowSixKeysInByteOrderAndNoName) {
    const std::string reply = build_discovery_reply(*server_);
    EXPECT_EQ(reply, R"({"app":"mirevo","id":")" + server_->host_id +
                         R"(","kind":"windows","pair":false,"port":47820,"v":3})");
}

TEST_F(DiscoveryReply, WhileAWindowIsOpenThePcNameJoinsInItsPlace) {
    open_pairing_window(*server_, WindowOpener::User);
    const std::string reply = build_discovery_reply(*server_);
    EXPECT_EQ(reply, R"({"app":"mirevo","id":")" + server_->host_id +
                         R"(","kind":"windows","name":"Desk","pair":true,"port":47820,"v":3})");
    // Names the expected order apart from the values: "name" stands between "kind" and "pair",
    // where sorting puts it, and not at the end.
    EXPECT_EQ(keys_in_order(reply), (std::vector<std::string>{"app", "id", "kind", "name", "pair", "port", "v"}));
}

TEST_F(DiscoveryReply, AWindowPastItsDeadlineIsReportedClosedButNotEnded) {
    open_pairing_window(*server_, WindowOpener::User);
    (void)take_events();
    // At 300 s the window counts as over. The events of its opening were taken just before, so the
    // empty list at the end proves that building a reply announces nothing.
    clock_->advance(300s);
    const auto reply = reply_json();
    EXPECT_EQ(reply["pair"], false);
    EXPECT_FALSE(reply.contains("name"));
    // The deadline is still set: the reply only reads the window and leaves ending it to others.
    EXPECT_TRUE(server_->state.lock()->window.deadline.has_value());
    EXPECT_TRUE(take_events().empty());
}

TEST_F(DiscoveryReply, TheHostKindAndPortComeFromTheConfiguration) {
    ServerConfig config = test_config();
    config.kind = "linux";
    config.tcp_port = 50123;
    // The server is started again with the changed configuration, so the reply and the host id
    // below are both read from the new one.
    start({}, config);
    const auto reply = reply_json();
    EXPECT_EQ(reply["kind"], "linux");
    EXPECT_EQ(reply["port"], 50123);
    EXPECT_EQ(reply["id"], server_->host_id);
    EXPECT_EQ(reply["v"], 3);
    EXPECT_EQ(reply["app"], "mirevo");
}

// What the reply sends can differ from the PC name in more than length. A byte that is not UTF-8
// becomes U+FFFD, three bytes long, so "Desk" with two such bytes grows from 6 bytes to 10.
struct NameCase {
    const char* name;
    std::string pc_name;
    std::string sent;  // the name the reply carries
};

// The fixture already derives from the test base class, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in that base a second time.
class DiscoveryName : public DiscoveryReply, public ::testing::WithParamInterface<NameCase> {};

// The cut counts bytes as written in the JSON and never splits a character. Twelve four-byte
// characters shrink to seven, 28 bytes, as an eighth would need 32. Twenty quotes shrink to
// fourteen, also 28 bytes, and ten control characters to four, 24 bytes, as a fifth would need 30.
TEST_P(DiscoveryName, IsCutByWholeCharactersUntilTheReplyIsUnder128Bytes) {
    const NameCase& c = GetParam();
    set_name(c.pc_name);
    open_pairing_window(*server_, WindowOpener::User);
    const std::string reply = build_discovery_reply(*server_);
    // The longest reply allowed is 127 bytes. With an empty name it takes 98 in these cases, which
    // leaves 127 - 98 = 29 for the name.
    EXPECT_LT(reply.size(), 128u);
    // Valid UTF-8 by the phone's strict reader.
    const auto parsed = parse_message(reply);
    ASSERT_TRUE(parsed.has_value()) << reply;
    ASSERT_TRUE(parsed->contains("name"));
    const std::string sent = (*parsed)["name"].get<std::string>();
    EXPECT_EQ(sent, c.sent);
    EXPECT_LE(char_count(sent), 64u);
}

// With host id, "windows" and port 47820 the reply leaves 29 bytes for the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryName,
    ::testing::Values(NameCase{"ShortNameWhole", "Desk", "Desk"},
                      NameCase{"MultiByteNameThatFitsWhole", "Büro-PC ☕", "Büro-PC ☕"},
                      NameCase{"HundredAsciiLetters", std::string(100, 'a'), std::string(29, 'a')},
                      NameCase{"ExactlyTheRoomLeft", std::string(29, 'b'), std::string(29, 'b')},
                      NameCase{"OneByteTooMany", std::string(30, 'b'), std::string(29, 'b')},
                      // 14 two-byte characters take 28 bytes; a 15th would need 30.
                      NameCase{"TwoByteCharacters", [] {
                                   // The string constructor can repeat only a single byte, so a
                                   // character of several bytes is appended in a loop inside a
                                   // lambda that is called on the spot.
                                   std::string s;
                                   for (int i = 0; i < 100; ++i) s += "é";
                                   return s;
                               }(),
                               [] {
                                   std::string s;
                                   for (int i = 0; i < 14; ++i) s += "é";
                                   return s;
                               }()},
                      // 9 three-byte characters take 27 bytes; a 10th would need 30.
                      NameCase{"ThreeByteCharacters", [] {
                                   std::string s;
                                   for (int i = 0; i < 100; ++i) s += "漢";
                                   return s;
                               }(),
                               [] {
                                   std::string s;
                                   for (int i = 0; i < 9; ++i) s += "漢";
                                   return s;
                               }()},
                      // 27 letters and a four-byte character: the character goes whole.
                      NameCase{"AFourByteCharacterAtTheCutGoesWhole", std::string(27, 'c') + "😀", std::string(27, 'c')},
                      NameCase{"FourByteCharacters", "😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀"},
                      // Escaped characters count with their escaped width: 2 bytes for a quote,
                      // 6 for a control character.
                      NameCase{"QuotesTakeTwoBytesEach", std::string(20, '"'), std::string(14, '"')},
                      NameCase{"ControlCharactersTakeSixBytesEach", std::string(10, '\x01'), std::string(4, '\x01')},
                      // A name from a settings file that is not UTF-8 still gives valid UTF-8.
                      NameCase{"BytesThatAreNotUtf8", "Desk\xff\xfe", "Desk\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

// How long a kind makes the reply with an empty name exactly `size` bytes long.
std::size_t kind_length_for(std::size_t size, const std::string& host_id) {
    // This must match the reply's layout byte for byte, with both "kind" and "name" empty, or the
    // sizes worked out from it are wrong.
    const std::string empty_name_reply = R"({"app":"mirevo","id":")" + host_id +
                                         R"(","kind":"","name":"","pair":true,"port":47820,"v":3})";
    // The subtraction is unsigned, so `size` must not be below the length of the bare reply. That
    // length is 91 bytes here, so 127 asks for a kind of 36 letters, 128 for 37 and 200 for 109.
    return size - empty_name_reply.size();
}

struct NoRoomCase {
    const char* name;
    // The size the reply would have with "name":"" in it, which decides whether the key can stay.
    std::size_t empty_name_reply_size;
    bool has_name;
};

class DiscoveryNoRoom : public DiscoveryReply, public ::testing::WithParamInterface<NoRoomCase> {};

TEST_P(DiscoveryNoRoom, WhenEvenAnEmptyNameDoesNotFitTheKeyIsLeftOut) {
    const NoRoomCase& c = GetParam();
    ServerConfig config = test_config();
    // The id comes from the server that runs before the restart. Only its length enters the sum.
    config.kind = std::string(kind_length_for(c.empty_name_reply_size, server_->host_id), 'k');
    start({}, config);
    // The window is opened after the restart, so that it belongs to the server whose reply is
    // built.
    open_pairing_window(*server_, WindowOpener::User);
    const std::string reply = build_discovery_reply(*server_);
    const auto parsed = nlohmann::json::parse(reply);
    EXPECT_EQ(parsed["pair"], true);
    EXPECT_EQ(parsed.contains("name"), c.has_name) << reply;
    if (c.has_name) {
        EXPECT_EQ(parsed["name"], "");
        // The reply is filled to the last allowed byte, so the empty name stays because it just
        // fits.
        EXPECT_EQ(reply.size(), 127u);
    }
}

// 127 and 128 sit on the two sides of the limit: one byte more and the whole key goes, while
// "pair" stays true in every case.
INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryNoRoom,
                         ::testing::Values(NoRoomCase{"EmptyNameFitsAt127", 127, true},
                                           NoRoomCase{"EmptyNameWouldMake128", 128, false},
                                           NoRoomCase{"FarTooLong", 200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo::test
