// The frame coroutines over real streams: a connected pair of local sockets, and TLS on
// top of one (the phone link's stream type). No network: the pair never leaves the process.
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include <gtest/gtest-spi.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/frame/frame_io.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

// The reason of a failed read, or "frame" when it gave one.
std::string outcome(const std::expected<Frame, std::string>& r) { return r ? "frame" : r.error(); }

// The values wrap from 255 to 0, so long payloads repeat every 256 bytes.
Bytes counting(std::size_t n, std::uint8_t start = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

// Sizes run from an empty payload to 65535, the largest the length field can hold. The small frame
// after the largest shows whether the reader is still in step.
const std::vector<Frame> kFrames = {
    {1, {}}, {2, {0x7B, 0x7D}}, {17, counting(1000)}, {76, counting(65535, 9)}, {3, {0xFF}},
};

// Writes `frames` on one stream while reading `expected` frames (all of them unless told)
// from the other; returns what was read. A round trip that loses a frame fails the test
// once `limit` has passed, instead of waiting for a frame that never comes: both streams
// are then closed and the coroutines let finish.
template <class Writer, class Reader>
std::vector<Frame> send_and_receive(asio::io_context& io, Writer& writer, Reader& reader,
                                    const std::vector<Frame>& frames, std::optional<std::size_t> expected = {},
                                    std::chrono::milliseconds limit = 10s) {
    // `expected` may exceed the number of frames sent, which is how a test plays a lost frame.
    const std::size_t count = expected.value_or(frames.size());
    std::vector<Frame> got;
    // Read by both coroutines. Once set, the errors that closing the streams brings about are not
    // reported as further failures.
    bool abandoned = false;
    // Counts the coroutines that have not finished; the completion handlers lower it, so a value
    // above 0 after the run means one is still waiting.
    int running = 2;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (const auto& f : frames) {
                auto written = co_await write_frame(writer, f.kind, f.payload);
                if (abandoned) break;
                EXPECT_TRUE(written.has_value()) << written.error().message();
            }
        },
        [&](std::exception_ptr e) {
            --running;
            // An exception thrown from a completion handler leaves through io.run_for, so it
            // reaches the test body.
            if (e) std::rethrow_exception(e);
        });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            FrameReadState state;
            for (std::size_t i = 0; i < count; ++i) {
                auto frame = co_await read_frame(reader, state);
                if (!frame) {
                    if (!abandoned) ADD_FAILURE() << frame.error().message();
                    co_return;
                }
                got.push_back(std::move(*frame));
            }
        },
        [&](std::exception_ptr e) {
            --running;
            if (e) std::rethrow_exception(e);
        });
    // An io_context that has run out of work stays stopped, and running it again returns at once
    // until restart is called. Earlier steps may already have run this one.
    io.restart();
    // Returns as soon as both coroutines are done, so the limit costs time only when something is
    // stuck.
    io.run_for(limit);
    if (running > 0) {
        ADD_FAILURE() << "the round trip did not finish within " << limit.count() << " ms: " << got.size() << " of "
                      << count << " frames read";
        // Must be set before the streams close, since the coroutines check it when their pending
        // operation fails.
        abandoned = true;
        std::error_code ignored;
        // lowest_layer is the socket itself for a plain socket and the socket underneath for a TLS
        // stream, so this code serves both.
        writer.lowest_layer().close(ignored);
        reader.lowest_layer().close(ignored);
        io.restart();
        // The coroutines hold references to locals of this function, so they get the chance to end
        // before it returns.
        io.run_for(limit);
    }
    return got;
}

class SocketPair : public ::testing::Test {
protected:
    SocketPair() { asio::local::connect_pair(a, b); }

    // Runs one read to its end and returns its result. The run has no limit of its own: the read
    // has to finish by frame, error or deadline. "not finished" remains only if the completion
    // handler never ran.
    std::expected<Frame, std::string> read_with_deadline(Socket& s, asio::steady_timer::time_point deadline) {
        std::expected<Frame, std::string> out = std::unexpected(std::string("not finished"));
        asio::co_spawn(io, read_frame_with_timeout(s, deadline),
                       [&](std::exception_ptr e, std::expected<Frame, std::string> r) {
                           if (e) std::rethrow_exception(e);
                           out = std::move(r);
                       });
        io.restart();
        io.run();
        return out;
    }

    // A blocking write with nobody reading at the other end, so the bytes must fit in the socket's
    // buffer; the largest use here is 5003 bytes.
    void put(Socket& s, const Bytes& bytes) { asio::write(s, asio::buffer(bytes)); }

    // Declared before the sockets, which are built on it and must be destroyed before it.
    asio::io_context io;
    Socket a{io};
    Socket b{io};
};

TEST_F(SocketPair, FramesRoundTripInOrder) {
    EXPECT_EQ(send_and_receive(io, a, b, kFrames), kFrames);
}

TEST_F(SocketPair, ALostFrameFailsTheRoundTripInsteadOfHangingIt) {
    const std::vector<Frame> two(kFrames.begin(), kFrames.begin() + 2);
    std::vector<Frame> got;
    // The macro wants exactly one non-fatal failure containing this text, so it also proves that
    // closing the streams adds no second one. The reader gets two frames and waits 200 ms for a
    // third.
    EXPECT_NONFATAL_FAILURE(got = send_and_receive(io, a, b, two, 3, 200ms), "did not finish");
    EXPECT_EQ(got, two);
}

TEST_F(SocketPair, PassedDeadlineStillReturnsAFrameThatIsThere) {
    put(a, encode_frame(1, counting(5000)).value());
    // The whole frame is already in the socket and the deadline passed a second ago: the deadline
    // limits waiting, not the reading of what has arrived.
    const auto got = read_with_deadline(b, asio::steady_timer::clock_type::now() - 1s);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->payload, counting(5000));
}

TEST_F(SocketPair, PassedDeadlineTimesOutWhenTheReadMustWait) {
    const auto passed = asio::steady_timer::clock_type::now() - 1s;
    // Nothing has been sent yet, so the read would have to wait from its first byte.
    EXPECT_EQ(outcome(read_with_deadline(b, passed)), "timeout");
    const Bytes wire = encode_frame(1, counting(10)).value();
    // 7 of the 13 bytes: the header and 4 payload bytes. A frame that has begun earns no extra
    // time.
    put(a, Bytes(wire.begin(), wire.begin() + 7));
    EXPECT_EQ(outcome(read_with_deadline(b, passed)), "timeout");
}

TEST_F(SocketPair, ACancelledReadIsNeitherTimeoutNorProtocol) {
    // The read loses a race to another wait: it says so, and nothing about the peer.
    const Bytes wire = encode_frame(1, counting(10)).value();
    put(a, Bytes(wire.begin(), wire.begin() + 5));
    std::expected<Frame, std::string> out = std::unexpected(std::string("not finished"));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto executor = co_await asio::this_coro::executor;
            // Fires long before the read's own deadline of 10 s, so the read can only end by being
            // cancelled.
            asio::steady_timer other(executor, 50ms);
            // `order` lists the operations as they finished; the results follow in the order the
            // operations were passed: two values from the read, one from the timer.
            auto [order, read_error, read, wait_error] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, read_frame_with_timeout(b, asio::steady_timer::clock_type::now() + 10s),
                                   asio::experimental::deferred),
                    [&](auto token) { return other.async_wait(std::move(token)); })
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // Index 1 is the timer, the second operation in the group.
            EXPECT_EQ(order[0], 1u);
            (void)wait_error;
            if (read_error) std::rethrow_exception(read_error);
            out = std::move(read);
        },
        [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.restart();
    // Shorter than the read's 10 s, so a cancellation that has no effect shows as "not finished"
    // and not as a timeout.
    io.run_for(5s);
    EXPECT_EQ(outcome(out), "cancelled");
}

TEST_F(SocketPair, PeerClosingIsProtocol) {
    const Bytes wire = encode_frame(1, counting(10)).value();
    // The header and one payload byte, then the end of the stream in the middle of a frame. The
    // distant deadline keeps a timeout from being the answer.
    put(a, Bytes(wire.begin(), wire.begin() + 4));
    a.close();
    EXPECT_EQ(outcome(read_with_deadline(b, asio::steady_timer::clock_type::now() + 10s)), "protocol");
}

// --- TLS ---------------------------------------------------------------------------------

// A throwaway P-256 key and self-signed certificate for the server side of the pair.
struct TestIdentity {
    TestIdentity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago until an hour ahead, in seconds relative to now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("frame test"), -1, -1, 0);
        // Issuer equal to subject is what makes the certificate self-signed. Signing comes last
        // because the signature covers the fields set above.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~TestIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// An SSL object copies its context's certificate when it is made, so the server context
// is complete before the streams are.
asio::ssl::context server_context(const TestIdentity& identity) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), identity.cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), identity.key), 1);
    return ctx;
}

class TlsPair : public SocketPair {
protected:
    void SetUp() override {
        std::error_code server_ec, client_ec;
        // Both handshakes are started before the context runs, since each side needs the other's
        // messages to go on.
        server.async_handshake(asio::ssl::stream_base::server, [&](std::error_code ec) { server_ec = ec; });
        client.async_handshake(asio::ssl::stream_base::client, [&](std::error_code ec) { client_ec = ec; });
        io.run();
        // A fatal failure in SetUp keeps the test body from running on a half-open session.
        ASSERT_FALSE(server_ec) << server_ec.message();
        ASSERT_FALSE(client_ec) << client_ec.message();
    }

    // Members are built in this order: the identity feeds the server context, and both contexts
    // must exist before their streams. The streams only refer to the sockets of the base class.
    TestIdentity identity;
    asio::ssl::context server_ctx = server_context(identity);
    asio::ssl::context client_ctx{asio::ssl::context::tls_client};
    asio::ssl::stream<Socket&> server{a, server_ctx};
    asio::ssl::stream<Socket&> client{b, client_ctx};
};

TEST_F(TlsPair, FramesRoundTripBothWays) {
    EXPECT_EQ(send_and_receive(io, client, server, kFrames), kFrames);
    EXPECT_EQ(send_and_receive(io, server, client, kFrames), kFrames);
}

TEST_F(TlsPair, DeadlineRulesHoldOverTls) {
    const std::vector<Frame> two = {{1, counting(3000)}, {2, counting(20)}};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Write errors are dropped here; a failed write would show as a missing frame in the
            // reads below.
            for (const auto& f : two) (void)co_await write_frame(client, f.kind, f.payload);
        },
        asio::detached);
    io.restart();
    io.run();

    // Both frames were sent before either read: both are there, the deadline long gone.
    const auto passed = asio::steady_timer::clock_type::now() - 1s;
    // The first read may pull bytes of the second frame off the socket into the TLS layer. The
    // second turn checks that such bytes still count as being there.
    for (const auto& want : two) {
        std::expected<Frame, std::string> got = std::unexpected(std::string("not finished"));
        asio::co_spawn(io, read_frame_with_timeout(server, passed),
                       [&](std::exception_ptr, std::expected<Frame, std::string> r) { got = std::move(r); });
        io.restart();
        io.run();
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, want);
    }

    // Built this way it holds an empty Frame, so a read that never completed would give "frame"
    // and fail the check.
    std::expected<Frame, std::string> nothing;
    asio::co_spawn(io, read_frame_with_timeout(server, passed),
                   [&](std::exception_ptr, std::expected<Frame, std::string> r) { nothing = std::move(r); });
    io.restart();
    io.run();
    EXPECT_EQ(outcome(nothing), "timeout");
}

}  // namespace
}  // namespace mirevo
