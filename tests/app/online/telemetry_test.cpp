// Telemetry: the capture body, the queue and its limit, the opt-out, flush and the phone
// sessions, with a recording poster; one case against the real HTTPS server.
#include "app/online/telemetry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_clock.hpp"
#include "tests/app/online/no_proxy.hpp"
#include "tests/app/online/recording_poster.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::online {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the telemetry client through its public calls and compares what reaches a recording
// poster with exact bodies, event names and order. Posting runs apart from the calling thread, so
// a test captures events or ends sessions, calls flush, and only then reads the posts. Holding the
// poster freezes the first post in flight, which makes the queue's contents predictable while the
// opt-out, the queue limit and the flush limit are tried. Session lengths come from a fake clock
// the tests advance by hand. The last case swaps the recording poster for a real blocking HTTPS
// post.
constexpr std::string_view test_key = "phc_0123456789abcdefghijABCDEFGHIJklmnopqrstuvwx";

class TelemetryFixture : public ::testing::Test {
protected:
    // The marker path lies in this test's own temporary folder and does not exist until opt_out()
    // creates it, so telemetry starts allowed. The flush limit is not set here and keeps its
    // default.
    TelemetrySettings settings(std::size_t queue_limit = telemetry_queue_limit) const {
        return TelemetrySettings{
            .capture_url = "https://telemetry.test/capture/",
            .api_key = std::string(test_key),
            .distinct_id = "0123456789abcdef0123456789abcdef",
            .off_marker = folder_ / "telemetry-off",
            .super_properties = telemetry_super_properties({.app_version = "1.1.0",
                                                            .install_channel = "local",
                                                            .release_channel = "test_lab",
                                                            .os_version = "linux 6.1.0-test"}),
            .queue_limit = queue_limit,
        };
    }
    std::unique_ptr<Telemetry> make(std::size_t queue_limit = telemetry_queue_limit) {
        return std::make_unique<Telemetry>(settings(queue_limit), poster_.function(), clock_);
    }
    // The marker's existence is what turns telemetry off. The stream is a temporary, so the file
    // is created and closed before this returns, and a capture on the next line already sees it.
    void opt_out() const { std::ofstream(folder_ / "telemetry-off") << ""; }

    test::TempFolder folder_{"mirevo-telemetry"};
    RecordingPoster poster_;
    // Shared with the client, so advancing it here changes the time the client reads for its
    // sessions.
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
};

TEST_F(TelemetryFixture, BodyIsCompactWithKeysInByteOrder) {
    auto telemetry = make();
    telemetry->capture("desktop_check", json{{"failed", json::array({"firewall", "no_address"})}});
    telemetry->flush();
    const auto posts = poster_.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, "https://telemetry.test/capture/");
    EXPECT_EQ(posts[0].content_type, "application/json");
    // Compared as raw text, since parsing would hide key order and whitespace. The event's own
    // "failed" is merged among the super properties and sorts between "app_version" and
    // "install_channel"; "$" (0x24) sorts before the letters, so the "$" keys lead.
    EXPECT_EQ(posts[0].body,
              "{\"api_key\":\"phc_0123456789abcdefghijABCDEFGHIJklmnopqrstuvwx\","
              "\"distinct_id\":\"0123456789abcdef0123456789abcdef\",\"event\":\"desktop_check\","
              "\"properties\":{\"$lib\":\"mirevo-desktop\",\"$process_person_profile\":false,"
              "\"app_version\":\"1.1.0\",\"failed\":[\"firewall\",\"no_address\"],\"install_channel\":\"local\","
              "\"os_version\":\"linux 6.1.0-test\",\"platform\":\"desktop_linux\",\"release_channel\":\"test_lab\"}}");
}

TEST_F(TelemetryFixture, EventPropertyOverridesASuperPropertyInThatEventOnly) {
    auto telemetry = make();
    telemetry->capture("desktop_first_run", json{{"platform", "other"}});
    telemetry->capture("desktop_first_run", json::object());
    telemetry->capture("desktop_first_run", json::array({1, 2}));  // not an object: ignored
    telemetry->flush();
    const auto posts = poster_.posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(json::parse(posts[0].body)["properties"]["platform"], "other");
    // Back to the super property's value: the override in the first event must not be written into
    // the shared set.
    EXPECT_EQ(json::parse(posts[1].body)["properties"]["platform"], "desktop_linux");
    // The array is dropped but the event is still sent, carrying the super properties alone.
    EXPECT_EQ(json::parse(posts[2].body)["properties"], json::parse(posts[1].body)["properties"]);
}

TEST_F(TelemetryFixture, TextThatIsNotUtf8IsSentReplaced) {
    auto telemetry = make();
    // The explicit length 8 covers "And", the single byte 0xFF and "roid". 0xFF cannot occur in
    // UTF-8, and nlohmann's dump throws on such a byte by default, so the client has to ask for
    // replacement or the event would be lost.
    telemetry->start_session("phone-a", std::string("And\xff" "roid", 8), "", "");
    telemetry->end_session("phone-a", "closed");
    telemetry->flush();
    const auto posts = poster_.posts();
    ASSERT_EQ(posts.size(), 1u);
    // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8; the text on both sides of it
    // survives.
    EXPECT_EQ(json::parse(posts[0].body)["properties"]["phone_os"], "And\xEF\xBF\xBDroid");
}

TEST_F(TelemetryFixture, OptOutHoldsAtCaptureAndBeforeEachPost) {
    auto telemetry = make();
    poster_.hold();
    telemetry->capture("desktop_one", json::object());
    // Without this wait the marker could appear before the first event reached the poster, and
    // that event would be dropped too.
    ASSERT_TRUE(poster_.wait_for_started(1));  // the first post stalls at the service
    telemetry->capture("desktop_two", json::object());
    telemetry->capture("desktop_three", json::object());
    opt_out();  // while the post stalls and two events wait
    telemetry->capture("desktop_four", json::object());
    // The count is of waiting events only: the one being posted has already left the queue.
    EXPECT_EQ(telemetry->queued_events(), 2u);  // the fourth was never queued
    poster_.release();
    telemetry->flush();
    // The second and third were queued while telemetry was on, yet they are dropped, because the
    // marker is looked at again before each post.
    EXPECT_EQ(poster_.events(), std::vector<std::string>{"desktop_one"});
}

TEST_F(TelemetryFixture, OptOutMarkerThatCannotBeExaminedCountsAsOff) {
    // A marker path under a file: examining it fails (ENOTDIR), which must not count as "on".
    std::ofstream(folder_ / "plain") << "x";
    EXPECT_FALSE(telemetry_allowed(folder_ / "plain" / "telemetry-off"));
    // A marker that is merely absent means on. Only this clean "not found" may do so; an error
    // while looking is treated like an existing marker.
    EXPECT_TRUE(telemetry_allowed(folder_ / "telemetry-off"));
    opt_out();
    EXPECT_FALSE(telemetry_allowed(folder_ / "telemetry-off"));
}

TEST_F(TelemetryFixture, FlushReturnsWithinItsLimitBehindAHangingPost) {
    auto telemetry = make();
    poster_.hold();
    telemetry->capture("desktop_one", json::object());
    ASSERT_TRUE(poster_.wait_for_started(1));
    // Real time, because nothing in this test advances the fake clock.
    const auto started = std::chrono::steady_clock::now();
    telemetry->flush();
    const auto took = std::chrono::steady_clock::now() - started;
    // Not before its 2 s limit, and not held by the post, which never ends; the upper bound
    // leaves room for a loaded machine.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 15s);
    // Lets the stalled post return before the client is destroyed at the end of the test.
    poster_.release();
}

TEST_F(TelemetryFixture, FlushWaitsForEverythingQueuedBeforeIt) {
    auto telemetry = make();
    // The poster is not held, but it may lag behind this loop, so the default queue limit has to
    // leave room for the backlog; a small one could drop early events and fail the count.
    for (int i = 0; i < 20; ++i) telemetry->capture("desktop_e" + std::to_string(i), json::object());
    telemetry->flush();
    const auto events = poster_.events();
    ASSERT_EQ(events.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(events[i], "desktop_e" + std::to_string(i));  // in order
}

TEST_F(TelemetryFixture, FullQueueDropsTheOldestEventsFirst) {
    auto telemetry = make(3);
    poster_.hold();
    telemetry->capture("desktop_in_flight", json::object());
    // The first event must have left the queue before the loop starts, or it would count towards
    // the limit of 3 and be the first one dropped.
    ASSERT_TRUE(poster_.wait_for_started(1));
    for (int i = 0; i < 10; ++i) telemetry->capture("desktop_q" + std::to_string(i), json::object());
    // From q3 on, each new event pushes out the oldest: q3 removes q0, and so on until q9 removes
    // q6, leaving q7, q8 and q9.
    EXPECT_EQ(telemetry->queued_events(), 3u);
    poster_.release();
    telemetry->flush();
    EXPECT_EQ(poster_.events(),
              (std::vector<std::string>{"desktop_in_flight", "desktop_q7", "desktop_q8", "desktop_q9"}));
}

// Each pass leaves out one of the two settings and keeps the other, so either one missing is
// enough to disable sending.
TEST_F(TelemetryFixture, BuildWithoutKeyOrHostSendsNothing) {
    for (const auto& [url, key] : {std::pair<std::string, std::string>{"", std::string(test_key)},
                                   std::pair<std::string, std::string>{"https://telemetry.test/capture/", ""}}) {
        TelemetrySettings off = settings();
        off.capture_url = url;
        off.api_key = key;
        Telemetry telemetry(off, poster_.function(), clock_);
        telemetry.capture("desktop_first_run", json::object());
        telemetry.flush();
        EXPECT_EQ(telemetry.queued_events(), 0u);
    }
    EXPECT_TRUE(poster_.posts().empty());
    EXPECT_EQ(capture_url(""), "");
    EXPECT_EQ(capture_url("telemetry.example"), "https://telemetry.example/capture/");
}

// The step grows with the length: 5 s below a minute, 60 s below an hour, 600 s from there on. So
// 59 gives 55, 3599 gives 59 * 60 = 3540, and 4199 gives 6 * 600 = 3600. The rows sit on both
// sides of each boundary, and a negative length gives 0.
TEST(TelemetryDurationTest, RoundsDownByTheSessionsLength) {
    const std::pair<std::int64_t, std::int64_t> table[] = {
        {0, 0},       {4, 0},       {5, 5},       {59, 55},     {60, 60},     {61, 60},
        {3599, 3540}, {3600, 3600}, {4199, 3600}, {4200, 4200}, {86399, 85800}, {-3, 0},
    };
    for (const auto& [seconds, reported] : table) {
        EXPECT_EQ(rounded_session_duration(seconds), reported) << seconds;
    }
}

TEST_F(TelemetryFixture, SessionEndCarriesReasonDurationAndPhoneProperties) {
    auto telemetry = make();
    telemetry->start_session("phone-a", "Android 14", "2.3.0", "");
    // One second short of an hour, so the 60 s step still applies and 3540 is reported.
    clock_->advance(3599s);
    telemetry->end_session("phone-a", "timeout");
    telemetry->end_session("phone-a", "timeout");  // no session any more: nothing
    telemetry->end_session("phone-b", "timeout");  // never had one: nothing
    telemetry->flush();
    const auto posts = poster_.posts();
    ASSERT_EQ(posts.size(), 1u);
    const json properties = json::parse(posts[0].body)["properties"];
    EXPECT_EQ(json::parse(posts[0].body)["event"], "desktop_session_end");
    EXPECT_EQ(properties["reason"], "timeout");
    EXPECT_EQ(properties["duration"], 3540);
    EXPECT_EQ(properties["phone_os"], "Android 14");
    EXPECT_EQ(properties["phone_app_version"], "2.3.0");
    // A phone detail passed as empty text is left out of the event, not sent as an empty value.
    EXPECT_FALSE(properties.contains("phone_distinct_id"));
}

TEST_F(TelemetryFixture, SecondStartReplacesTheSessionAndEndAllEndsEach) {
    auto telemetry = make();
    telemetry->start_session("phone-a", "", "", "d1");
    clock_->advance(100s);
    telemetry->start_session("phone-a", "", "", "d2");  // replaces, sends nothing
    telemetry->start_session("phone-b", "iOS", "", "");
    clock_->advance(7s);
    telemetry->end_all_sessions("quit");
    telemetry->flush();
    const auto posts = poster_.posts();
    ASSERT_EQ(posts.size(), 2u);
    const json first = json::parse(posts[0].body)["properties"];
    EXPECT_EQ(first["phone_distinct_id"], "d2");
    // The replacing session ran 7 s, which rounds down to 5. Had the first start time been kept,
    // 107 s would have been reported as 60.
    EXPECT_EQ(first["duration"], 5);
    EXPECT_EQ(first["reason"], "quit");
    EXPECT_FALSE(first.contains("phone_os"));
    // phone-a comes before phone-b here, which is both key order and start order.
    EXPECT_EQ(json::parse(posts[1].body)["properties"]["phone_os"], "iOS");
}

TEST(TelemetryPropertiesTest, SuperPropertiesAndOsVersion) {
    const json properties = telemetry_super_properties(
        {.app_version = "1.1.0", .install_channel = "direct", .release_channel = "production", .os_version = "linux 6"});
    // Compared as JSON objects, so key order plays no part here, unlike in the body test.
    EXPECT_EQ(properties,
              (json{{"platform", "desktop_linux"}, {"app_version", "1.1.0"}, {"install_channel", "direct"},
                    {"release_channel", "production"}, {"os_version", "linux 6"}, {"$lib", "mirevo-desktop"},
                    {"$process_person_profile", false}}));
    EXPECT_TRUE(linux_os_version().starts_with("linux "));
    // The version text depends on the machine running the test, so only its presence after the
    // prefix is checked.
    EXPECT_GT(linux_os_version().size(), std::string("linux ").size());
}

TEST(TelemetryHttpsTest, EventArrivesAtTheCaptureEndpoint) {
    test::NoProxy no_proxy;
    testing::HttpsTestServer server;
    server.serve("/capture/", testing::HttpsReply{.status = 200, .body = "{\"status\":1}"});
    test::TempFolder folder("mirevo-telemetry");
    // The test server's certificate is signed by its own authority, which the client must be given
    // to accept it. The flush limit below is raised to the same 60 s, so flush does not give up
    // before the request itself would.
    const HttpOptions options{.extra_ca_file = server.ca_file(), .timeout = 60s};
    Telemetry telemetry(
        TelemetrySettings{.capture_url = capture_url(server.host()),
                          .api_key = std::string(test_key),
                          .distinct_id = "0123456789abcdef0123456789abcdef",
                          .off_marker = folder / "telemetry-off",
                          .flush_limit = 60s},
        [options](std::string_view url, std::string_view type, std::string_view body) {
            return post_blocking(options, url, type, body);
        },
        std::make_shared<platform::FakeClock>());
    telemetry.capture("desktop_first_run", json::object());
    telemetry.flush();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/capture/");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // No super properties were set, and an event without properties still carries an empty object.
    EXPECT_EQ(requests[0].body,
              "{\"api_key\":\"phc_0123456789abcdefghijABCDEFGHIJklmnopqrstuvwx\",\"distinct_id\":"
              "\"0123456789abcdef0123456789abcdef\",\"event\":\"desktop_first_run\",\"properties\":{}}");
}

}  // namespace
}  // namespace mirevo::online
