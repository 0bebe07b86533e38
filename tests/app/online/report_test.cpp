// Report events, envelopes and problem reports: the bytes sent, the endpoint, the status
// table, the DSN, the note and e-mail rules and the report code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/online/domain_to_ascii.hpp"
#include "app/online/problem_report.hpp"
#include "app/online/report_event.hpp"
#include "tests/app/online/no_proxy.hpp"
#include "tests/support/https_test_server.hpp"

namespace mirevo::online {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks how a problem report becomes an HTTPS request and how the answer becomes a result.
// build_event() makes the JSON event, envelope() frames it as three lines, and send_envelope()
// posts it to an address made from the DSN and turns the status into an error code.
// send_problem_report() sits on top: it checks the kind and the reply address, cleans the note and
// returns a short report code. Fixed moments, event ids and a fake post make output comparable
// byte for byte, while the last two tests post to a real HTTPS server. Separate tables cover reply
// addresses and domain names.
const ReportContext context{.app_version = "1.1.0",
                            .release_channel = "test_lab",
                            .os_version = "linux 6.1.0",
                            .distinct_id = "0123456789abcdef0123456789abcdef"};

// Pins what would otherwise change from run to run. The time comes back as the event's timestamp,
// "local" as its install_channel tag, and the crumbs as its breadcrumbs.
EventMoment fixed_moment(std::vector<RecentEvent> crumbs = {}) {
    return EventMoment{.unix_seconds = 1700000000, .install_channel = "local", .breadcrumbs = std::move(crumbs)};
}

// Goes in as the user part of a DSN and has to come out as the sentry_key parameter of the
// request.
constexpr std::string_view dsn_key = "0123456789abcdef0123456789abcdef";

// Records what would be posted and answers a fixed status, or no answer.
struct FakePost {
    std::expected<HttpStatus, std::string> answer = 200;
    std::vector<std::string> urls{};
    std::vector<std::string> bodies{};
    // The returned function holds a pointer to this object, so the FakePost must stay in place for
    // as long as the function may be called. The views are copied into strings, and the lists grow
    // over calls, so bodies[1] is the second post. The content type is ignored.
    PostFunction function() {
        return [this](std::string_view url, std::string_view, std::string_view body) {
            urls.emplace_back(url);
            bodies.emplace_back(body);
            return answer;
        };
    }
};

TEST(ReportEventTest, EnvelopeIsThreeCompactLinesByteForByte) {
    json event = build_event(context, "00112233445566778899aabbccddeeff", json{{"area", "panic"}},
                             json{{"place", "a.cpp:7"}},
                             fixed_moment({{1699999990, "paired"}, {1699999999, "session_end:timeout"}}));
    // Fields set after build_event() reach the output as well, because envelope() writes the event
    // as it stands when called.
    event["level"] = "fatal";
    event["message"] = {{"formatted", "panic: boom"}};
    // nlohmann::json keeps object keys sorted, so the bytes do not depend on the order in which
    // fields were set. Each of the three lines, the last included, ends with a line feed.
    EXPECT_EQ(envelope(event),
              "{\"event_id\":\"00112233445566778899aabbccddeeff\"}\n"
              "{\"type\":\"event\"}\n"
              "{\"breadcrumbs\":{\"values\":["
              "{\"category\":\"link\",\"message\":\"paired\",\"timestamp\":1699999990},"
              "{\"category\":\"link\",\"message\":\"session_end:timeout\",\"timestamp\":1699999999}]},"
              "\"contexts\":{\"os\":{\"name\":\"Linux\",\"version\":\"linux 6.1.0\"}},"
              "\"environment\":\"test_lab\",\"event_id\":\"00112233445566778899aabbccddeeff\","
              "\"extra\":{\"place\":\"a.cpp:7\"},\"level\":\"fatal\",\"logger\":\"mirevo-desktop\","
              "\"message\":{\"formatted\":\"panic: boom\"},\"platform\":\"native\",\"release\":\"mirevo-desktop@1.1.0\","
              "\"tags\":{\"area\":\"panic\",\"install_channel\":\"local\"},\"timestamp\":1700000000,"
              "\"user\":{\"id\":\"0123456789abcdef0123456789abcdef\"}}\n");
}

TEST(ReportEventTest, HeadersFallBackWhenTheEventLacksTheirFields) {
    // The id is a number, not a string, so the header gets an empty id while the event line keeps
    // the 5. The missing type becomes "event".
    EXPECT_EQ(envelope(json{{"event_id", 5}}), "{\"event_id\":\"\"}\n{\"type\":\"event\"}\n{\"event_id\":5}\n");
    EXPECT_EQ(envelope(json{{"type", "feedback"}}), "{\"event_id\":\"\"}\n{\"type\":\"feedback\"}\n{\"type\":\"feedback\"}\n");
    // Without crumbs the event still carries breadcrumbs, with an empty list of values.
    const json empty_log = build_event(context, "id", json::object(), json::object(), fixed_moment());
    EXPECT_EQ(empty_log["breadcrumbs"], (json{{"values", json::array()}}));
    // Tags that are not an object get no install channel.
    EXPECT_EQ(build_event(context, "id", json::array(), json::object(), fixed_moment())["tags"], json::array());
}

TEST(ReportEventTest, DsnParsesOrIsNone) {
    // The key stands before the at sign, the host after it, and the project after the slash.
    EXPECT_EQ(parse_report_dsn("https://k@errors.example/1234567890123456"),
              (ReportDsn{"k", "errors.example", "1234567890123456"}));
    // The entries fail in different places: among them a missing at sign, a missing project, plain
    // http and a missing scheme.
    for (const std::string_view bad : {"", "https://", "https://k", "https://k@errors.example",
                                       "http://k@errors.example/1", "k@errors.example/1"}) {
        EXPECT_EQ(parse_report_dsn(bad), std::nullopt) << bad;
    }
    // The project goes into the path and the key into the query, where the slash of the client
    // name is written as %2F.
    EXPECT_EQ(envelope_url({"k", "errors.example", "42"}),
              "https://errors.example/api/42/envelope/?sentry_key=k&sentry_version=7&sentry_client=mirevo-desktop%2F1.0");
}

TEST(ReportEventTest, NoRequestWithoutAUsableDsn) {
    for (const std::string_view dsn : {"", "https://key@host-without-project", "http://k@h/1"}) {
        FakePost post;
        // The fake would answer 200, so the error can only come from the DSN check, which has to
        // run before the post function is called.
        const auto sent = send_envelope(dsn, json{{"event_id", "x"}}, post.function());
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), (ReportError{"no_dsn", "This build does not send reports."}));
        EXPECT_TRUE(post.urls.empty());
    }
}

TEST(ReportEventTest, StatusTable) {
    // A row without a code means that the report was accepted. 299 and 300 mark the upper edge of
    // success, 429 has a code of its own, and an error in place of a status means that no answer
    // came.
    const struct {
        std::expected<HttpStatus, std::string> answer;
        std::optional<std::string> code;
    } table[] = {
        {200, std::nullopt},         {201, std::nullopt},  {299, std::nullopt},
        {300, "rejected"},           {404, "rejected"},    {500, "rejected"},
        {429, "rate_limited"},       {std::unexpected("refused"), "no_connection"},
    };
    for (const auto& row : table) {
        FakePost post{.answer = row.answer};
        const auto sent = send_envelope("https://k@h/1", json::object(), post.function());
        // Exactly one post whatever the answer: send_envelope() does not retry, not even after 429
        // or a failed connection.
        EXPECT_EQ(post.urls.size(), 1u);
        if (!row.code) {
            EXPECT_TRUE(sent.has_value());
            continue;
        }
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().code, row.code);
        // "rejected" and "rate_limited" share one message, so a caller that must tell them apart
        // has to use the code.
        EXPECT_EQ(sent.error().message, *row.code == "no_connection"
                                            ? "No connection to send the report. Check the internet and try again."
                                            : "The report was not accepted. Try again later.");
    }
}

TEST(ProblemReportTest, NoteRules) {
    EXPECT_EQ(clean_report_note("   "), "");
    EXPECT_FALSE(report_has_note(" \t\n "));
    EXPECT_TRUE(report_has_note(" x "));
    // The outer spaces go, and so do the tab, the carriage return, 0x01, 0x7f and U+0085; the line
    // feed and the inner no-break space stay. The literal is split because a hex escape swallows
    // following hex digits, and d, e and f are such digits.
    EXPECT_EQ(clean_report_note("  a\tb\r\nc\x01\x7f" "d\xc2\x85" "e\xc2\xa0" "f  "), "ab\ncde\xc2\xa0" "f");
    EXPECT_EQ(clean_report_note("\xe3\x80\x80 inner \xe3\x80\x80"), "inner");  // ideographic spaces trimmed
    // 2500 characters: the first 2000 kept; the control characters among them do not count.
    std::string long_note;
    // Even steps add one two-byte letter, odd steps a tab and the same letter: 2500 letters and
    // 1250 tabs.
    for (int i = 0; i < 2500; ++i) long_note += (i % 2 == 0) ? "\xc3\xa9" : "\t\xc3\xa9";
    const std::string kept = clean_report_note(long_note);
    // 2000 letters of two bytes each, so the limit counts characters and not bytes. Had the tabs
    // been counted, the first 2000 characters would hold just 1333 letters, or 2666 bytes.
    EXPECT_EQ(kept.size(), 2000u * 2);
    EXPECT_EQ(kept.find('\t'), std::string::npos);
}

TEST(ProblemReportTest, EmailRules) {
    // The two sides of the at sign have different rules: the local part may hold many ASCII
    // symbols and letters beyond ASCII, while the domain is judged by its ASCII form.
    // domain_to_ascii() lets edge hyphens, empty labels and labels of 64 through, as its own table
    // shows, so the address check has to refuse those itself.
    const struct {
        std::string address;
        bool valid;
    } table[] = {
        {"a@b", true},
        {"first.last+tag@mail.example.org", true},
        {"o'neil!#$%&*/=?^_`{|}~-@example.com", true},
        {"a@bücher.example", true},       // the domain's IDNA form passes
        {"jürgen@example.de", true},      // beyond ASCII in the local part passes
        {"a@EXAMPLE.COM", true},
        {"@example.com", false},
        {"a@", false},
        {"no-at-sign", false},
        {"a b@example.com", false},
        {"a@exa mple.com", false},
        {"a@b@example.com", false},       // the second at sign falls into the domain
        {"a@-x.example", false},
        {"a@x-.example", false},
        {"a@x.", false},
        {"a@x..example", false},
        {"a@exam_ple.com", false},
        {"a(b)@example.com", false},
        {"a@\xe2\x80\x83x.example", false},  // em space
        {"a@x.example\xc2\x85", false},     // next line (a control character)
        {"a@" + std::string(64, 'x') + ".example", false},  // a label of 64
        {"a@" + std::string(63, 'x') + ".example", true},
        // The domain's ASCII form by the URL standard: ASCII "xn--" labels are decoded and
        // checked, symbols are encoded, ignored code points vanish, other dots separate.
        {"a@\u2603.example", true},            // xn--n3h
        {"a@xn--n3h.example", true},
        {"a@XN--ZCA.example", true},
        {"a@xn--a.example", false},             // not Punycode of anything
        {"a@xn--1ug.example", false},           // a joiner out of its context
        {"a@xn--zn7c.example", false},          // U+FFFD, encoded
        {"a@x\u00ADy.example", true},           // the soft hyphen is ignored
        {"a@b\u3002example", true},             // an ideographic full stop is a dot
        {"a@\u064Aa.example", false},          // a right-to-left label ending left-to-right
    };
    for (const auto& row : table) EXPECT_EQ(reply_email_valid(row.address), row.valid) << row.address;
    // Length: 254 bytes pass, 255 fail (labels of 50 keep the domain valid otherwise).
    std::string domain;
    while (domain.size() < 260) domain += std::string(50, 'd') + ".";
    // "a@" takes two bytes and the rest is cut from the domain; a final dot would become "e",
    // since a domain ending in a dot is refused. For 254 the cut is 252 bytes: four labels of 50
    // with their dots make 204, then 48 more letters, so no replacement is needed.
    const auto address_of = [&](std::size_t length) {
        std::string address = "a@" + domain.substr(0, length - 2);
        while (address.back() == '.' || address[address.size() - 1] == '-') address.back() = 'e';
        return address;
    };
    const std::string at254 = address_of(254);
    const std::string at255 = address_of(255);
    // These sizes are asserted first, because the two checks below say something about the limit
    // only if the addresses have exactly these lengths.
    ASSERT_EQ(at254.size(), 254u);
    ASSERT_EQ(at255.size(), 255u);
    EXPECT_TRUE(reply_email_valid(at254)) << at254;
    EXPECT_FALSE(reply_email_valid(at255));
}

// The URL standard's own cases of domain to ASCII (its web-platform tests' toascii data),
// with a few of its URL cases; none means that the domain has no ASCII form. The data's
// "1.\u064A" is left out: ICU's Bidi check holds the ASCII label "1" of a right-to-left domain
// to the Bidi rule, and the data does not.
TEST(DomainToAsciiTest, FollowsTheUrlStandardsData) {
    // 63 characters, the longest label that DNS allows, so rows that append one more character go
    // over it and still expect an output.
    const std::string long_label = "x01234567890123456789012345678901234567890123456789012345678901";
    const std::string long_domain =
        "01234567890123456789012345678901234567890123456789.01234567890123456789012345678901234567890123456789."
        "01234567890123456789012345678901234567890123456789.01234567890123456789012345678901234567890123456789."
        "0123456789012345678901234567890123456789012345678";
    const struct {
        std::string input;
        std::optional<std::string> output;
    } table[] = {
        // hyphens in the 3rd and 4th place, leading and trailing hyphens (CheckHyphens off)
        {"aa--", "aa--"},
        {"a\u2020--", "xn--a---kp0a"},
        {"ab--c", "ab--c"},
        {"-x", "-x"},
        {"-\u2020", "xn----xhn"},
        {"-x.xn--zca", "-x.xn--zca"},
        {"-x.\u00DF", "-x.xn--zca"},
        {"x-.xn--zca", "x-.xn--zca"},
        {"x-.\u00DF", "x-.xn--zca"},
        // empty labels
        {"x..xn--zca", "x..xn--zca"},
        {"x..\u00DF", "x..xn--zca"},
        // invalid Punycode
        {"xn--a", std::nullopt},
        {"xn--a.xn--zca", std::nullopt},
        {"xn--a.\u00DF", std::nullopt},
        {"xn--ls8h=", std::nullopt},
        {"xn--te\u0161la", std::nullopt},
        // valid Punycode, and mixed
        {"xn--zca.xn--zca", "xn--zca.xn--zca"},
        {"xn--zca.\u00DF", "xn--zca.xn--zca"},
        {"ab--c.xn--zca", "ab--c.xn--zca"},
        {"ab--c.\u00DF", "ab--c.xn--zca"},
        // CheckJoiners
        {"\u200D.example", std::nullopt},
        {"xn--1ug.example", std::nullopt},
        // CheckBidi
        {"\u064Aa", std::nullopt},
        {"\u064A.", "xn--mhb."},
        {"\u064A.1", std::nullopt},
        {"xn--mhb.1", std::nullopt},
        {"xn--a-yoc", std::nullopt},
        // nontransitional: the joiners of these words stay
        {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},
        {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC", "xn--mgba3gch31f060k"},
        // U+FFFD, as it is and in Punycode
        {"\uFFFD.com", std::nullopt},
        {"xn--zn7c.com", std::nullopt},
        // lengths are not verified
        {long_label + "x", long_label + "x"},
        {long_label + "\u2020", "xn--" + long_label + "-6963b"},
        {long_label + "x.xn--zca", long_label + "x.xn--zca"},
        {long_label + "x.\u00DF", long_label + "x.xn--zca"},
        {long_domain + ".x", long_domain + ".x"},
        {long_domain + ".xn--zca", long_domain + ".xn--zca"},
        {long_domain + ".\u00DF", long_domain + ".xn--zca"},
        // ignored code points, and UseSTD3ASCIIRules off
        {"a\u00ADb", "ab"},
        {"\u2260", "xn--1ch"},
        {"\u226E", "xn--gdh"},
        {"\u226F", "xn--hdh"},
        // from the URL cases: a symbol, upper case
        {"\u2603.net", "xn--n3h.net"},
        {"EXAMPLE.com", "example.com"},
        {"XN--ZCA.com", "xn--zca.com"},
    };
    for (const auto& row : table) EXPECT_EQ(domain_to_ascii(row.input), row.output) << row.input;
}

TEST(ProblemReportTest, ReducedCheckHasItsKeysAndNoAddress) {
    ConnectionCheck check;
    check.listening = true;
    check.address = "192.168.1.20";
    check.network = Network{.profile = "private", .medium = "wifi", .adapter = "wlan0"};
    check.vpn = "tun0";
    check.firewall = "blocks";
    check.last = LastConnection{.name = "Pixel", .last_seen = 1000, .connected = false};
    // Now is 1100 and the last contact was at 1000, which gives seconds_ago 100. The address, the
    // adapter name and the device name are left out, and the VPN's interface name shrinks to true.
    // The VPN and the blocking firewall also appear under "failed".
    const json reduced = reduced_check(check, 1100);
    EXPECT_EQ(reduced.dump(), "{\"airdrop_everyone\":false,\"failed\":[\"vpn\",\"firewall\"],\"firewall\":\"blocks\","
                              "\"last\":{\"connected\":false,\"seconds_ago\":100},\"listening\":true,"
                              "\"network\":{\"medium\":\"wifi\",\"profile\":\"private\"},\"permissions\":null,"
                              "\"vpn\":true}");
    // 900 - 1000 would be -100; the value is held at 0.
    EXPECT_EQ(reduced_check(check, 900)["last"]["seconds_ago"], 0);  // a contact after now
    EXPECT_EQ(reduced_check(ConnectionCheck{}, 0)["last"], nullptr);
    EXPECT_EQ(reduced_check(ConnectionCheck{}, 0)["network"], nullptr);
}

// Fixes the check and the context, so that tests differ just in kind, note and address. The check
// given here comes back under extra.check in the event.
ProblemReport report_of(std::string kind, std::string note = "", std::optional<std::string> email = std::nullopt) {
    return ProblemReport{.kind = std::move(kind),
                         .note = std::move(note),
                         .reply_email = std::move(email),
                         .check = json{{"listening", true}},
                         .context = context};
}

TEST(ProblemReportTest, RefusalsSendNothing) {
    FakePost post;
    const ReportSending sending{.dsn = "https://k@h/1", .post = post.function(), .moment = [] { return fixed_moment(); }};
    const auto unknown = send_problem_report(report_of("broken"), sending);
    ASSERT_FALSE(unknown.has_value());
    // Refusals of the user's input have a message but no code; the missing DSN further down does
    // have one.
    EXPECT_EQ(unknown.error(), (ReportError{std::nullopt, "Pick what went wrong."}));
    // The kind is valid here, so the address is the reason for the refusal: its domain ends in a
    // dot.
    const auto bad_email = send_problem_report(report_of("other", "", "a@x."), sending);
    ASSERT_FALSE(bad_email.has_value());
    EXPECT_EQ(bad_email.error(), (ReportError{std::nullopt, "Enter a valid email address or leave the field empty."}));
    const auto no_dsn = send_problem_report(report_of("other"), ReportSending{.dsn = "", .post = post.function()});
    ASSERT_FALSE(no_dsn.has_value());
    EXPECT_EQ(no_dsn.error().code, "no_dsn");
    // The three refused reports share this one fake, so a single look at its list covers them all.
    EXPECT_TRUE(post.urls.empty());
}

TEST(ProblemReportTest, FeedbackEventCarriesMessageNoteAndContact) {
    FakePost post;
    // The moment and the event id are supplied as functions, which lets the test know both in
    // advance. The report code is the first eight characters of that id, "deadbeef".
    const ReportSending sending{.dsn = "https://k@h/1",
                                .post = post.function(),
                                .moment = [] { return fixed_moment({{5, "bt:wake"}}); },
                                .event_id = [] { return std::string("deadbeef00112233445566778899aabb"); }};
    const auto code = send_problem_report(report_of("not_found", "  It stopped.\r\nTwice.  ", "  me@example.com "), sending);
    ASSERT_TRUE(code.has_value()) << code.error().message;
    EXPECT_EQ(*code, "deadbeef");
    ASSERT_EQ(post.bodies.size(), 1u);
    const std::string& body = post.bodies[0];
    EXPECT_TRUE(body.starts_with("{\"event_id\":\"deadbeef00112233445566778899aabb\"}\n{\"type\":\"feedback\"}\n")) << body;
    // The inner find() gives the first line feed and the outer one the second, so parsing starts
    // at the third line, the event itself. The line feed at its end is whitespace to the parser.
    const json event = json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
    EXPECT_EQ(event["type"], "feedback");
    // The message is the sentence for the kind, then the code, a blank line and the cleaned note:
    // the outer spaces and the carriage return are gone. The address is trimmed as well.
    EXPECT_EQ(event["contexts"]["feedback"],
              (json{{"message", "The phone doesn't find this computer. Report code deadbeef.\n\nIt stopped.\nTwice."},
                    {"source", "custom"},
                    {"contact_email", "me@example.com"}}));
    EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
    // install_channel comes from the moment; the other three tags belong to the problem report.
    EXPECT_EQ(event["tags"], (json{{"area", "problem_report"}, {"kind", "not_found"}, {"report_code", "deadbeef"},
                                   {"install_channel", "local"}}));
    EXPECT_EQ(event["extra"], (json{{"check", {{"listening", true}}}}));
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "bt:wake");
    // A note of spaces and an address of spaces add nothing.
    ASSERT_TRUE(send_problem_report(report_of("other", "   ", "   "), sending).has_value());
    const std::string& second = post.bodies[1];
    const json plain = json::parse(second.substr(second.find('\n', second.find('\n') + 1) + 1));
    // The whole object is compared, so contact_email has to be absent and not merely empty, and
    // the message has to end right after the code, without the blank line.
    EXPECT_EQ(plain["contexts"]["feedback"],
              (json{{"message", "Something else. Report code deadbeef."}, {"source", "custom"}}));
}

TEST(ProblemReportHttpsTest, ReportArrivesAtTheEnvelopeEndpointWithItsCode) {
    // Declared before the server, so the proxy variables are cleared before it starts and restored
    // after it has stopped.
    test::NoProxy no_proxy;
    testing::HttpsTestServer server;
    server.serve("/api/1234567890123456/envelope/", testing::HttpsReply{.status = 200, .body = "{}"});
    const HttpOptions options{.extra_ca_file = server.ca_file(), .timeout = 60s};
    // No event_id function is given, so the id is not known in advance; the test reads it from the
    // first line of the received body instead.
    const ReportSending sending{
        .dsn = "https://" + std::string(dsn_key) + "@" + server.host() + "/1234567890123456",
        .post = [options](std::string_view url, std::string_view type,
                          std::string_view body) { return post_blocking(options, url, type, body); },
        .moment = [] { return fixed_moment(); }};
    const auto code = send_problem_report(report_of("pairing_fails", "hello"), sending);
    ASSERT_TRUE(code.has_value()) << code.error().message;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The key has moved from the user part of the DSN into the query. The server's reply is
    // registered under the path alone.
    EXPECT_EQ(requests[0].target, "/api/1234567890123456/envelope/?sentry_key=" + std::string(dsn_key) +
                                      "&sentry_version=7&sentry_client=mirevo-desktop%2F1.0");
    // The lambda passes the type on unchanged, so this value was chosen by the sending code.
    EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
    const std::string& body = requests[0].body;
    const json header = json::parse(body.substr(0, body.find('\n')));
    EXPECT_EQ(code->size(), 8u);
    // Ties the code shown to the user to the event that arrived: the first 8 of the id's 32
    // characters.
    EXPECT_EQ(header["event_id"].get<std::string>().substr(0, 8), *code);
    EXPECT_EQ(header["event_id"].get<std::string>().size(), 32u);
}

TEST(ProblemReportHttpsTest, RateLimitAndRejectionFromTheServer) {
    test::NoProxy no_proxy;
    testing::HttpsTestServer server;
    // The project number in the DSN selects the path, so one server can give both answers: project
    // 7 gets 429 and project 8 gets 404.
    server.serve("/api/7/envelope/", testing::HttpsReply{.status = 429});
    server.serve("/api/8/envelope/", testing::HttpsReply{.status = 404});
    const HttpOptions options{.extra_ca_file = server.ca_file(), .timeout = 60s};
    // Captures the options by value, so the function does not depend on the lifetime of the local
    // variable; both reports below use it.
    const PostFunction post = [options](std::string_view url, std::string_view type, std::string_view body) {
        return post_blocking(options, url, type, body);
    };
    const std::string base = "https://k@" + server.host() + "/";
    EXPECT_EQ(send_problem_report(report_of("other"), {.dsn = base + "7", .post = post}).error().code, "rate_limited");
    EXPECT_EQ(send_problem_report(report_of("other"), {.dsn = base + "8", .post = post}).error().code, "rejected");
}

}  // namespace
}  // namespace mirevo::online
