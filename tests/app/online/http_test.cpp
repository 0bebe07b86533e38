// The HTTP helper against a real HTTPS server on loopback with its own test CA.
#include "app/online/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/state/install_kind.hpp"
#include "tests/app/online/no_proxy.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::online {
namespace {

using namespace std::chrono_literals;
using testing::HttpsReply;
using testing::HttpsTestServer;

// Sends POST, GET and download requests to an HTTPS test server and checks the status, body or
// error that comes back. The fixture clears the proxy variables, starts the server, and options()
// hands the server's CA file to a request so that its certificate is accepted. A test registers a
// reply for a path, calls a blocking helper with a URL on that server, then reads the requests or
// the connection count that the server recorded. gtest builds a new fixture for each test, so
// those records start empty.
class HttpFixture : public ::testing::Test {
protected:
    // Generous: each request loads the system CA bundle, which is slow under the sanitizers on a
    // loaded machine.
    HttpOptions options(std::chrono::milliseconds timeout = 60s) const {
        return HttpOptions{.extra_ca_file = server_.ca_file(), .timeout = timeout};
    }
    // Must stay above server_: members are built in this order and destroyed in reverse, so the
    // environment changes before the server exists and is restored after it is gone.
    test::NoProxy no_proxy_;
    HttpsTestServer server_;
};

TEST(HttpOptionsTest, BuildDefaultsAreTheTwentySecondLimit) {
    EXPECT_EQ(build_http_options().timeout, 20s);
    EXPECT_EQ(HttpOptions{}.timeout, 20s);
}

TEST_F(HttpFixture, StatusesComeBackAsStatuses) {
    // A 404 or 500 is still a value, not an error, so callers have to look at the status
    // themselves.
    for (const int status : {200, 201, 300, 404, 429, 500}) {
        SCOPED_TRACE(status);
        const std::string path = "/s" + std::to_string(status);
        server_.serve(path, HttpsReply{.status = status, .body = "ignored body"});
        const auto result = post_blocking(options(), server_.url(path), "application/json", "{}");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, status);
    }
}

TEST_F(HttpFixture, PostSendsTheBodyAndTheContentType) {
    server_.serve("/capture/", HttpsReply{});
    const std::string body = "{\"api_key\":\"k\",\"event\":\"e\"}";
    ASSERT_EQ(post_blocking(options(), server_.url("/capture/"), "application/json", body), 200);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/capture/");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("user-agent"), "mirevo-desktop/" + current_version());
    // An Expect header would ask the server for an interim answer before the body is sent; without
    // it the body goes out at once.
    EXPECT_EQ(requests[0].header("expect"), std::nullopt);
}

TEST_F(HttpFixture, LargeBodyArrivesWhole) {
    server_.serve("/big", HttpsReply{});
    // 3,145,735 bytes: the odd 7 keeps the size off any power-of-two buffer boundary, so a last
    // partial chunk has to arrive too.
    const std::string body(3 * 1024 * 1024 + 7, 'x');
    ASSERT_EQ(post_blocking(options(), server_.url("/big"), "application/x-sentry-envelope", body), 200);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].body.size(), body.size());
}

TEST_F(HttpFixture, TwoPostsUseTwoConnections) {
    server_.serve("/p", HttpsReply{});
    ASSERT_EQ(post_blocking(options(), server_.url("/p"), "application/json", "1"), 200);
    ASSERT_EQ(post_blocking(options(), server_.url("/p"), "application/json", "2"), 200);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Reusing a connection between posts would fail here, and the count below rules out extra
    // connections.
    EXPECT_NE(requests[0].connection, requests[1].connection);
    EXPECT_EQ(server_.connections(), 2u);
}

TEST_F(HttpFixture, RedirectIsAStatusAndNotFollowed) {
    // The target exists on this server, so following the redirect would succeed and return its
    // status instead of 302.
    server_.serve("/moved", HttpsReply{.status = 302, .headers = {{"Location", server_.url("/other")}}});
    server_.serve("/other", HttpsReply{});
    EXPECT_EQ(post_blocking(options(), server_.url("/moved"), "application/json", "{}"), 302);
    const auto got = get_blocking(options(), server_.url("/moved"), 1024);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, 302);
    EXPECT_EQ(server_.requests().size(), 2u);  // neither went on to /other
}

TEST_F(HttpFixture, ClosedPortIsAnErrorAtOnce) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still zero, so the kernel picks a free port; getsockname() then writes it into
    // address in network byte order, hence the ntohs() below.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);  // nothing listens there now
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/capture/";
    const auto started = std::chrono::steady_clock::now();
    const auto result = post_blocking(options(), url, "application/json", "{}");
    EXPECT_FALSE(result.has_value());
    // Half of the 60 s timeout in options(), so passing means that the refused connection ended
    // the request, not the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(HttpFixture, ServerThatNeverAnswersIsAnErrorWithinTheLimit) {
    server_.serve("/silent", HttpsReply{.never_answer = true});
    HttpOptions limited = build_http_options();  // the program's own 20 s
    limited.extra_ca_file = server_.ca_file();
    const auto started = std::chrono::steady_clock::now();
    const auto result = post_blocking(limited, server_.url("/silent"), "application/json", "{}");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.has_value());
    // 100 ms under the 20 s limit leaves room for timer rounding, yet still shows that the request
    // waited instead of failing early.
    EXPECT_GE(took, 19900ms);
    EXPECT_LT(took, 30s);
    EXPECT_EQ(server_.requests().size(), 1u);  // it was sent; only the answer never came
}

TEST_F(HttpFixture, UntrustedCertificateIsRefused) {
    HttpsTestServer stranger;  // its certificate comes from a CA this client does not trust
    stranger.serve("/capture/", HttpsReply{});
    const auto result = post_blocking(options(), stranger.url("/capture/"), "application/json", "{}");
    ASSERT_FALSE(result.has_value());
    // The TLS handshake fails before any HTTP data is sent, so the server records no request even
    // though a TCP connection was made.
    EXPECT_TRUE(stranger.requests().empty());
    // Without the extra CA, the server's own CA is unknown too.
    const auto plain = post_blocking(HttpOptions{.timeout = 5s}, server_.url("/capture/"), "application/json", "{}");
    EXPECT_FALSE(plain.has_value());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpFixture, CertificateForAnotherNameIsRefused) {
    // The certificate names 127.0.0.1 and localhost; the loopback address 127.0.0.2 is neither.
    const std::string url = "https://127.0.0.2:" + std::to_string(server_.port()) + "/capture/";
    const auto result = post_blocking(options(), url, "application/json", "{}");
    EXPECT_FALSE(result.has_value());
}

TEST_F(HttpFixture, OtherSchemesAreRefusedWithoutConnecting) {
    const std::string port = std::to_string(server_.port());
    // Three of these URLs point at the server's real port, so an attempt to use them would show in
    // the connection count at the end. The last is spelled as std::string because a braced list in
    // a range-for needs one element type.
    for (const std::string& url : {"http://127.0.0.1:" + port + "/latest.json", "ftp://127.0.0.1:" + port + "/x",
                                  "127.0.0.1:" + port + "/x", std::string("file:///etc/passwd")}) {
        SCOPED_TRACE(url);
        const auto posted = post_blocking(options(), url, "application/json", "{}");
        ASSERT_FALSE(posted.has_value());
        const auto got = get_blocking(options(), url, 1024);
        ASSERT_FALSE(got.has_value());
        // A folder for each URL, because O_EXCL makes open() fail when the file already exists.
        const test::TempFolder folder("mirevo-http");
        const int fd = ::open((folder / "file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const auto downloaded = download_blocking(options(), url, fd, {.max_bytes = 1024});
        ::close(fd);
        ASSERT_FALSE(downloaded.has_value());
        EXPECT_EQ(downloaded.error().kind, DownloadError::Kind::failed);
    }
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(HttpFixture, ContentTypeWithALineBreakIsRefused) {
    server_.serve("/capture/", HttpsReply{});
    const auto result =
        post_blocking(options(), server_.url("/capture/"), "application/json\r\nX-Injected: 1", "{}");
    EXPECT_FALSE(result.has_value());
    // A line break in a header value would start a header of its own, so the request is refused
    // before a connection is opened.
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(HttpFixture, GetGivesTheBodyOfA2xxAnswer) {
    server_.serve("/latest.json", HttpsReply{.body = "{\"version\":\"1.2.0\"}"});
    server_.serve("/gone", HttpsReply{.status = 404, .body = "not here"});
    const auto got = get_blocking(options(), server_.url("/latest.json"), 1024);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, (HttpResponse{.status = 200, .body = "{\"version\":\"1.2.0\"}"}));
    const auto gone = get_blocking(options(), server_.url("/gone"), 1024);
    ASSERT_TRUE(gone.has_value()) << gone.error();
    // The server did send "not here": outside 2xx the body is dropped, but the call still succeeds
    // with the status.
    EXPECT_EQ(*gone, (HttpResponse{.status = 404, .body = ""}));
    EXPECT_EQ(server_.requests()[0].method, "GET");
}

TEST_F(HttpFixture, GetRefusesABodyOverItsLimit) {
    // Both bodies are 2000 bytes against a limit of 1000. The second one ends when the connection
    // closes, so its length is not announced and the limit has to be applied while bytes arrive.
    server_.serve("/declared", HttpsReply{.body = std::string(2000, 'a')});
    server_.serve("/undeclared", HttpsReply{.body = std::string(2000, 'a'), .close_delimited = true});
    for (const char* path : {"/declared", "/undeclared"}) {
        SCOPED_TRACE(path);
        const auto got = get_blocking(options(), server_.url(path), 1000);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "the body is longer than 1000 bytes");
    }
}

// Adds an open, empty file for the download to write into. The fixture keeps ownership of the
// descriptor: the helper writes to it and TearDown() closes it, also after a failed assertion.
// written() reads by path, so the descriptor's file offset does not matter.
class DownloadFixture : public HttpFixture {
protected:
    void SetUp() override {
        fd_ = ::open((folder_ / "download").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        // A fatal failure in SetUp() makes gtest skip the test body.
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { ::close(fd_); }
    std::string written() const { return test::read_bytes(folder_ / "download"); }

    test::TempFolder folder_{"mirevo-download"};
    int fd_ = -1;
};

TEST_F(DownloadFixture, WritesTheBodyToTheDescriptor) {
    const std::string body(300 * 1024, 'z');
    server_.serve("/setup.bin", HttpsReply{.body = body});
    // The limit equals the body's 307,200 bytes, so a body of exactly max_bytes must pass.
    const auto result = download_blocking(options(), server_.url("/setup.bin"), fd_, {.max_bytes = body.size()});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, body.size());
    EXPECT_EQ(written(), body);
}

TEST_F(DownloadFixture, FailuresByKind) {
    using Kind = DownloadError::Kind;
    server_.serve("/declared-long", HttpsReply{.body = std::string(5000, 'a')});
    server_.serve("/undeclared-long", HttpsReply{.body = std::string(5000, 'a'), .close_delimited = true});
    // Announces 3000 bytes but sends 1000. Both are under the 4000 limit used below, so the early
    // end counts as failed and not as too_long.
    server_.serve("/cut", HttpsReply{.body = std::string(3000, 'a'), .send_only = 1000});
    server_.serve("/missing", HttpsReply{.status = 404, .body = "no"});
    // Following this redirect would end in too_long, so the expected status 301 also shows that it
    // was not followed.
    server_.serve("/moved", HttpsReply{.status = 301, .headers = {{"Location", server_.url("/declared-long")}}});
    const struct {
        const char* path;
        Kind kind;
        HttpStatus status;
    } cases[] = {
        {"/declared-long", Kind::too_long, 0},
        {"/undeclared-long", Kind::too_long, 0},
        {"/cut", Kind::failed, 0},
        {"/missing", Kind::status, 404},
        {"/moved", Kind::status, 301},
    };
    // The cases share one descriptor; just the errors are checked, so bytes left by an earlier
    // case do no harm.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = download_blocking(options(), server_.url(c.path), fd_, {.max_bytes = 4000});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_EQ(result.error().status, c.status);
    }
}

TEST_F(DownloadFixture, StalledDownloadEndsAfterTheStallLimit) {
    server_.serve("/stall", HttpsReply{.body = std::string(5000, 'a'), .send_only = 100, .stall = true});
    const auto started = std::chrono::steady_clock::now();
    // 100 of 5000 bytes arrive and then nothing. The body is under max_bytes and the request may
    // take 120 s, so the 1.5 s stall limit is the one that ends it.
    const auto result = download_blocking(options(120s), server_.url("/stall"), fd_,
                                          {.max_bytes = 10000, .stall_limit = 1500ms});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DownloadError::Kind::stalled);
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 60s);  // well before the whole request's limit
}

}  // namespace
}  // namespace mirevo::online
