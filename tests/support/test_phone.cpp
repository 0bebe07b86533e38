/*
 * Plays the phone's side of the host protocol over real sockets, turning asynchronous Asio work
 * into blocking calls that end by a deadline. Outgoing messages become frames written through TLS,
 * while incoming bytes pass through a partial-frame state into a queue that the read methods take
 * from. The io_context runs only inside a call, so nothing is received between calls. A session
 * needs TCP, TLS with the pinned certificate, the hello exchange and then a proof or a pairing, in
 * that order, because later steps use the nonce, token and motion setup stored by earlier ones.
 */
#include "tests/support/test_phone.hpp"

#include "core/frame/frame.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <deque>

namespace mirevo::test {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using asio::ip::udp;

// The number in an "unexpected:N" error is a frame kind from the wire, so "unexpected:48" means
// that a kClose frame arrived where another kind was wanted.
constexpr std::uint8_t kHello = 1, kHostHello = 2, kMac = 3, kHostStatus = 5, kError = 6, kQrProof = 7,
                       kCommit = 8, kChallenge = 9, kReveal = 10, kToken = 11, kReport = 17, kText = 19,
                       kMotionSetup = 20, kMotion = 21, kPing = 32, kPong = 33, kClose = 48, kLayout = 68,
                       kBluetooth = 69, kWake = 73;

// The three fields are independent: a timed-out operation also carries the error its cancelled
// handler reported, and may still carry bytes. Callers therefore test timed_out before ec.
struct Outcome {
    asio::error_code ec;
    // Stays 0 for operations whose handler takes no size, such as connect, handshake and shutdown.
    std::size_t bytes = 0;
    bool timed_out = false;
};

// Runs `io` until `done` or the deadline. Handlers that are ready when the deadline has
// already passed still run, so a frame that is fully there is never reported late.
bool run_until(asio::io_context& io, const bool& done, Clock::time_point deadline) {
    // An io_context that ran out of work in an earlier call stays stopped, and run_one_for would
    // then return at once without running anything.
    io.restart();
    while (!done) {
        auto now = Clock::now();
        if (now >= deadline) {
            io.poll();
            return done;
        }
        io.run_one_for(deadline - now);
        // With no work left, the awaited handler can no longer arrive, so waiting out the deadline
        // would gain nothing. run_operation treats this like a timeout.
        if (io.stopped() && !done) return false;
    }
    return true;
}

// Starts one asynchronous operation and waits for it. On the deadline `cancel` is called
// and the operation's handler is still run before returning, so nothing it refers to
// outlives the call.
template <class Start, class Cancel>
Outcome run_operation(asio::io_context& io, Clock::time_point deadline, Start start, Cancel cancel) {
    Outcome outcome;
    bool done = false;
    // One generic handler serves both signatures. With a single extra argument the comma fold
    // yields that argument, the byte count; with none the branch is discarded at compile time.
    start([&outcome, &done](const asio::error_code& ec, auto... rest) {
        outcome.ec = ec;
        if constexpr (sizeof...(rest) == 1) outcome.bytes = static_cast<std::size_t>((rest, ...));
        done = true;
    });
    // timed_out is set before the cancelled handler runs and is not cleared afterwards. An
    // operation that completes just as it is cancelled is still reported as timed out, but with
    // its real byte count.
    if (!run_until(io, done, deadline)) {
        outcome.timed_out = true;
        cancel();
        io.restart();
        // A TLS operation is made of several socket steps, so more than one handler may have to
        // run before the final one sets `done`. Returning earlier would leave that handler with
        // references to locals that no longer exist.
        while (!done && io.run_one() > 0) {
        }
    }
    return outcome;
}

// Turns a shared deadline back into a timeout for the public methods, which compute their own
// deadline from it. With 5000 ms granted and 1200 ms used, the next step gets about 3800 ms. A
// passed deadline gives 0 rather than a negative value, and a 0 still lets handlers that are ready
// run.
Millis left_until(Clock::time_point deadline) {
    return std::chrono::duration_cast<Millis>(std::max(deadline - Clock::now(), Clock::duration{}));
}

std::string describe(const asio::error_code& ec) { return ec.message() + " (error " + std::to_string(ec.value()) + ")"; }

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string to_lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Hashes the DER encoding of the certificate. A null certificate or a failed encoding gives an
// empty string, which start_tls refuses in its verify callback.
std::string fingerprint_of(X509* certificate) {
    if (certificate == nullptr) return {};
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, so it has to be released
    // with OPENSSL_free once the fingerprint has been computed from it.
    int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    std::string fingerprint =
        certificate_fingerprint(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    return fingerprint;
}

// The result only views the text, which must outlive it. In send_json the dumped string is a
// temporary that lasts until the whole return expression, including the write, has finished.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Invalid JSON, a value that is not an object, a missing member and a member that is not a string
// all give the same "protocol" error, so callers can pass it on unchanged.
std::expected<std::string, std::string> string_member(const PhoneFrame& frame, const char* name) {
    auto value = frame.json();
    if (!value || !value->is_object()) return std::unexpected("protocol");
    auto it = value->find(name);
    if (it == value->end() || !it->is_string()) return std::unexpected("protocol");
    return it->get<std::string>();
}

// Builds the "refused:<error>" text that the waiting methods return. When the frame has no
// readable "error" member its raw text is used, so that a malformed refusal still shows up in a
// test's message.
std::string refusal_of(const PhoneFrame& frame) {
    auto error = string_member(frame, "error");
    return "refused:" + (error ? *error : frame.text());
}

// Accepts only a hex string that decodes to exactly N bytes, where N comes from the target array.
// `out` is left untouched on failure, since the copy comes after the checks.
template <std::size_t N>
bool hex_into(const nlohmann::json& value, std::array<std::uint8_t, N>& out) {
    if (!value.is_string()) return false;
    auto bytes = from_hex(value.get<std::string>());
    if (!bytes || bytes->size() != N) return false;
    std::ranges::copy(*bytes, out.begin());
    return true;
}

}  // namespace

// The final `false` turns off parse exceptions, so bad input comes back as a discarded value,
// which becomes an error here instead of a throw.
std::expected<nlohmann::json, std::string> PhoneFrame::json() const {
    auto value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded()) return std::unexpected("protocol");
    return value;
}

// Holds the connection and the protocol state behind TestPhone. Methods here take an absolute
// deadline, whereas the public ones take a timeout, so a sequence of steps can share one limit.
// Options, including the token, and the UDP socket survive a reconnect; the rest of the
// connection's state is cleared by reset_connection.
struct TestPhone::Impl {
    PhoneOptions options;
    // Declared before the sockets, which must go first.
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    // Null until a TCP connect succeeds. After drop() the object remains with its socket closed,
    // so a non-null pointer alone does not mean that there is a connection.
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
    std::unique_ptr<udp::socket> udp_socket;
    // Together with `stream` and `read_error` this tells the phases apart: a stream without TLS
    // and without an error is still at the TCP stage, while a dropped one has an error set.
    bool tls_up = false;
    bool pin_mismatch = false;
    // Stored before it is compared with the pin, so a test can also read it after a mismatch. It
    // is kept until the next connect attempt.
    std::string peer_fingerprint;

    // The frame being received; complete frames wait in `unread` (where expect_frame
    // also puts back a frame of another kind).
    FrameReadState partial;
    // Frames here stay readable after the connection has ended, because read_frame looks at the
    // queue before it looks at read_error.
    std::deque<PhoneFrame> unread;
    std::string read_error;         // once set, the stream is finished for reading

    std::string nonce;
    std::string host_id;
    CodePairing code;
    std::optional<MotionSetup> motion;

    explicit Impl(PhoneOptions given) : options(std::move(given)) {
        // Fingerprints are compared as text, so a pin given in capitals has to be lowered first.
        // The lowered form also goes into the proofs and the code number.
        options.pin = to_lower(options.pin);
        if (options.id.empty()) options.id = random_hex(16);
        SSL_CTX* ctx = tls.native_handle();
        // The default range is TLS 1.2 to 1.3. Choosing v1_2 lowers the maximum and choosing v1_3
        // raises the minimum, so either choice leaves exactly one version.
        int min = TLS1_2_VERSION, max = TLS1_3_VERSION;
        if (options.tls == TlsVersion::v1_2) max = TLS1_2_VERSION;
        if (options.tls == TlsVersion::v1_3) min = TLS1_3_VERSION;
        SSL_CTX_set_min_proto_version(ctx, min);
        SSL_CTX_set_max_proto_version(ctx, max);
        // A host that drops the connection without a close notification then reads as
        // "truncated" instead of a library error.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }

    // An absent timeout means the one from the options. An explicit 0 is kept as 0 and does not
    // fall back to the default.
    Clock::time_point deadline_of(std::optional<Millis> timeout) const {
        return Clock::now() + timeout.value_or(options.timeout);
    }

    // Runs at the start of a connect, so nothing of the previous connection leaks into the next: a
    // stale nonce would let prove() send a proof for the wrong hello, and leftover bytes in
    // `partial` would shift the new frame stream.
    void reset_connection() {
        asio::error_code ignored;
        if (stream) stream->lowest_layer().close(ignored);
        stream.reset();
        tls_up = false;
        pin_mismatch = false;
        peer_fingerprint.clear();
        partial = {};
        unread.clear();
        read_error.clear();
        nonce.clear();
        host_id.clear();
        code = {};
        motion.reset();
    }

    std::expected<asio::ip::address, std::string> address_of(std::string_view text) const {
        asio::error_code ec;
        auto address = asio::ip::make_address(std::string(text), ec);
        if (ec) return std::unexpected("bad address " + std::string(text));
        return address;
    }

    std::expected<void, std::string> connect_tcp(Clock::time_point deadline) {
        reset_connection();
        auto address = address_of(options.host);
        if (!address) return std::unexpected(address.error());
        tcp::endpoint remote(*address, options.port);
        tcp::socket socket(io);
        asio::error_code ec;
        // Opened explicitly because bind needs an open socket of the right address family. Port 0
        // in the bind below lets the system choose the local port.
        socket.open(remote.protocol(), ec);
        if (ec) return std::unexpected("connect failed: " + describe(ec));
        if (!options.bind_address.empty()) {
            auto local = address_of(options.bind_address);
            if (!local) return std::unexpected(local.error());
            socket.bind(tcp::endpoint(*local, 0), ec);
            if (ec) return std::unexpected("bind failed: " + describe(ec));
        }
        auto outcome = run_operation(
            io, deadline, [&](auto handler) { socket.async_connect(remote, handler); },
            [&] { socket.close(ec); });
        if (outcome.timed_out) return std::unexpected("timeout");
        if (outcome.ec) return std::unexpected("connect failed: " + describe(outcome.ec));
        // Turns off Nagle's delay so that small frames leave at once. The result is not checked,
        // since the connection works without the option.
        socket.set_option(tcp::no_delay(true), ec);
        // The socket moves into `stream` only after the connect has succeeded. After a failed
        // attempt `stream` stays null and start_tls answers "not_connected".
        stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
        return {};
    }

    std::expected<void, std::string> start_tls(Clock::time_point deadline) {
        if (!stream) return std::unexpected("not_connected");
        // On the client side OpenSSL goes on with the handshake after a failed verification unless
        // peer verification is requested, so the callback's refusal would otherwise not stop it.
        stream->set_verify_mode(asio::ssl::verify_peer);
        // The pin covers the host's own certificate (depth 0); whatever else the host
        // sends along decides nothing.
        stream->set_verify_callback([this](bool, asio::ssl::verify_context& context) {
            X509_STORE_CTX* store = context.native_handle();
            if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
            peer_fingerprint = fingerprint_of(X509_STORE_CTX_get_current_cert(store));
            // The empty check keeps an unreadable certificate from matching an empty pin.
            if (peer_fingerprint.empty() || peer_fingerprint != options.pin) {
                pin_mismatch = true;
                return false;
            }
            return true;
        });
        asio::error_code ignored;
        auto outcome = run_operation(
            io, deadline,
            [&](auto handler) { stream->async_handshake(asio::ssl::stream_base::client, handler); },
            [&] { stream->lowest_layer().close(ignored); });
        // Checked first because a refusal in the callback also makes the handshake fail, and the
        // general TLS error would hide the actual cause.
        if (pin_mismatch) {
            drop();
            return std::unexpected("pin_mismatch");
        }
        if (outcome.timed_out) {
            drop();
            return std::unexpected("timeout");
        }
        if (outcome.ec) {
            drop();
            return std::unexpected("tls failed: " + describe(outcome.ec));
        }
        // Belt and braces: the certificate the session runs under is the pinned one.
        if (fingerprint_of(SSL_get0_peer_certificate(stream->native_handle())) != options.pin) {
            drop();
            return std::unexpected("pin_mismatch");
        }
        // Set only after both pin checks. write() and read_frame() depend on this flag, so no
        // frame goes through a stream whose certificate was refused.
        tls_up = true;
        return {};
    }

    // Closes the TCP socket without a TLS close notification, so the host sees an abrupt end.
    // Frames already queued can still be read.
    void drop() {
        asio::error_code ignored;
        if (stream) stream->lowest_layer().close(ignored);
        tls_up = false;
        // An earlier cause such as "closed" or "truncated" is kept, so that later reads report how
        // the connection really ended.
        if (read_error.empty()) read_error = "not_connected";
    }

    // The orderly end: async_shutdown sends the close notification and waits for the host's own,
    // within the deadline. Its result is ignored because the socket is dropped either way, and
    // without an established TLS session only the drop happens.
    void close(Clock::time_point deadline) {
        if (stream && tls_up && stream->lowest_layer().is_open()) {
            asio::error_code ignored;
            run_operation(
                io, deadline, [&](auto handler) { stream->async_shutdown(handler); },
                [&] { stream->lowest_layer().close(ignored); });
        }
        drop();
    }

    // Sends the bytes in full or reports an error. A missing connection is found before any I/O.
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
        if (!stream || !tls_up || !stream->lowest_layer().is_open()) return std::unexpected("not_connected");
        asio::error_code ignored;
        auto outcome = run_operation(
            io, deadline, [&](auto handler) { asio::async_write(*stream, asio::buffer(bytes.data(), bytes.size()), handler); },
            [&] { stream->lowest_layer().close(ignored); });
        if (outcome.timed_out) {
            // A write cut off in the middle leaves the TLS stream unusable.
            drop();
            return std::unexpected("write_failed: timeout");
        }
        // Unlike a timeout, this path does not drop the connection, so a later read still goes to
        // the stream and can report a refusal or the way the host ended it.
        if (outcome.ec) return std::unexpected("write_failed: " + describe(outcome.ec));
        return {};
    }

    std::expected<void, std::string> send_frame(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                                Clock::time_point deadline) {
        // A payload that cannot be encoded gives "too_long" before anything is written, so the
        // connection stays usable.
        auto wire = mirevo::encode_frame(kind, payload);
        if (!wire) return std::unexpected("too_long");
        return write(*wire, deadline);
    }

    std::expected<void, std::string> send_json(std::uint8_t kind, const nlohmann::json& value,
                                               Clock::time_point deadline) {
        return send_frame(kind, bytes_of(value.dump()), deadline);
    }

    // One TLS read can hold several frames or only a part of one. feed() reports how many bytes it
    // took and fills `frame` when one is complete, so a chunk of two and a half frames queues two
    // and leaves the half in `partial`.
    void take_frames(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            std::optional<Frame> frame;
            bytes = bytes.subspan(partial.feed(bytes, frame));
            if (frame) unread.push_back(PhoneFrame{frame->kind, std::move(frame->payload)});
        }
    }

    // Takes the oldest queued frame, reading from the stream only while the queue is empty. Once
    // the stream has ended, the stored error is returned on later calls without touching the
    // socket again.
    std::expected<PhoneFrame, std::string> read_frame(Clock::time_point deadline) {
        std::array<std::uint8_t, 16384> chunk{};
        while (unread.empty()) {
            if (!read_error.empty()) return std::unexpected(read_error);
            if (!stream || !tls_up) return std::unexpected("not_connected");
            asio::error_code ignored;
            // A timeout here cancels the read instead of closing the socket, as write() does, so
            // the connection outlives it and the test can read again.
            auto outcome = run_operation(
                io, deadline, [&](auto handler) { stream->async_read_some(asio::buffer(chunk), handler); },
                [&] { stream->lowest_layer().cancel(ignored); });
            // Bytes count even when the deadline passed; a frame they leave unfinished
            // stays in `partial` for the next read.
            take_frames(std::span(chunk).first(outcome.bytes));
            // Frames win over an error reported with the same read. The error is not recorded
            // then; the next read on the stream meets it again.
            if (!unread.empty()) break;
            if (outcome.timed_out) return std::unexpected("timeout");
            // An end of file means the host sent its TLS close notification, reported as "closed".
            // An end without one, or a reset, is "truncated", which lets tests tell an orderly
            // close from a dropped connection.
            if (outcome.ec == asio::error::eof) {
                read_error = "closed";
            } else if (outcome.ec == asio::ssl::error::stream_truncated ||
                       outcome.ec == asio::error::connection_reset) {
                read_error = "truncated";
            } else if (outcome.ec) {
                read_error = "read_failed: " + describe(outcome.ec);
            }
        }
        PhoneFrame frame = std::move(unread.front());
        unread.pop_front();
        return frame;
    }

    // For steps where the next frame must be of one kind. An error frame is consumed and becomes
    // "refused:..."; a frame of a third kind goes back to the front of the queue, so the order is
    // kept and the test can still read it.
    std::expected<PhoneFrame, std::string> expect_frame(std::uint8_t kind, Clock::time_point deadline) {
        auto frame = read_frame(deadline);
        if (!frame) return frame;
        if (frame->kind == kind) return frame;
        if (frame->kind == kError) return std::unexpected(refusal_of(*frame));
        std::string error = "unexpected:" + std::to_string(frame->kind);
        unread.push_front(std::move(*frame));
        return std::unexpected(error);
    }

    // Unlike expect_frame this discards frames of other kinds until the wanted one comes, all
    // within one deadline. Error and close frames end the wait early, but the wanted kind is
    // compared first, so waiting for kClose or kError itself returns that frame.
    std::expected<PhoneFrame, std::string> wait_for_frame(std::uint8_t kind, Clock::time_point deadline) {
        for (;;) {
            auto frame = read_frame(deadline);
            if (!frame || frame->kind == kind) return frame;
            if (frame->kind == kError) return std::unexpected(refusal_of(*frame));
            if (frame->kind == kClose) {
                auto reason = string_member(*frame, "reason");
                return std::unexpected("host_closed:" + (reason ? *reason : frame->text()));
            }
        }
    }

    // Before TLS: waits for the host to close the TCP connection, discarding what it sends.
    std::expected<void, std::string> wait_tcp_closed(Clock::time_point deadline) {
        // Reads the TCP socket beneath the TLS layer, since no handshake has taken place. The
        // caller must have checked that `stream` exists. A reset counts as a close just like an
        // end of file.
        std::array<std::uint8_t, 4096> sink{};
        for (;;) {
            asio::error_code ignored;
            auto outcome = run_operation(
                io, deadline,
                [&](auto handler) { stream->next_layer().async_read_some(asio::buffer(sink), handler); },
                [&] { stream->next_layer().cancel(ignored); });
            if (outcome.timed_out) return std::unexpected("timeout");
            if (outcome.ec == asio::error::eof || outcome.ec == asio::error::connection_reset) {
                drop();
                return {};
            }
            if (outcome.ec) return std::unexpected("read_failed: " + describe(outcome.ec));
        }
    }

    std::expected<udp::endpoint, std::string> host_udp_endpoint(std::uint16_t port) {
        auto address = address_of(options.host);
        if (!address) return std::unexpected(address.error());
        return udp::endpoint(*address, port);
    }

    // Opens the UDP socket on first use and keeps it, so later datagrams come from the same local
    // port, even after a reconnect.
    std::expected<void, std::string> send_datagram(std::span<const std::uint8_t> bytes, std::uint16_t port) {
        auto remote = host_udp_endpoint(port);
        if (!remote) return std::unexpected(remote.error());
        asio::error_code ec;
        if (!udp_socket) {
            auto socket = std::make_unique<udp::socket>(io);
            socket->open(remote->protocol(), ec);
            if (ec) return std::unexpected("udp failed: " + describe(ec));
            if (!options.bind_address.empty()) {
                auto local = address_of(options.bind_address);
                if (!local) return std::unexpected(local.error());
                socket->bind(udp::endpoint(*local, 0), ec);
                if (ec) return std::unexpected("bind failed: " + describe(ec));
            }
            // Stored only after open and bind have worked, so a failed attempt leaves no
            // half-prepared socket and the next call starts afresh.
            udp_socket = std::move(socket);
        }
        udp_socket->send_to(asio::buffer(bytes.data(), bytes.size()), *remote, 0, ec);
        if (ec) return std::unexpected("udp failed: " + describe(ec));
        return {};
    }
};

// The special members are defined here, where Impl is complete, because unique_ptr needs its full
// type to destroy it. A moved-from phone has no Impl and may only be assigned to or destroyed.
TestPhone::TestPhone(PhoneOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
TestPhone::~TestPhone() = default;
TestPhone::TestPhone(TestPhone&&) noexcept = default;
TestPhone& TestPhone::operator=(TestPhone&&) noexcept = default;

const PhoneOptions& TestPhone::options() const { return impl_->options; }
const std::string& TestPhone::id() const { return impl_->options.id; }
const std::string& TestPhone::token() const { return impl_->options.token; }
void TestPhone::set_token(std::string token) { impl_->options.token = std::move(token); }

// One deadline covers both steps, so a slow TCP connect leaves less time for the handshake. Tests
// that need the state between them call connect_tcp and start_tls separately.
std::expected<void, std::string> TestPhone::connect(std::optional<Millis> timeout) {
    auto deadline = impl_->deadline_of(timeout);
    if (auto tcp = impl_->connect_tcp(deadline); !tcp) return tcp;
    return impl_->start_tls(deadline);
}

std::expected<void, std::string> TestPhone::connect_tcp(std::optional<Millis> timeout) {
    return impl_->connect_tcp(impl_->deadline_of(timeout));
}

std::expected<void, std::string> TestPhone::start_tls(std::optional<Millis> timeout) {
    return impl_->start_tls(impl_->deadline_of(timeout));
}

// Tells what earlier calls have found out, not the state of the wire: a close by the host is
// noticed only when a read meets it.
bool TestPhone::connected() const {
    return impl_->stream && impl_->tls_up && impl_->stream->lowest_layer().is_open() && impl_->read_error.empty();
}

const std::string& TestPhone::peer_fingerprint() const { return impl_->peer_fingerprint; }

// Gives "address:port", or an empty string before a connect and after a drop, when the socket has
// no local endpoint to ask for.
std::string TestPhone::local_endpoint() const {
    if (!impl_->stream) return {};
    asio::error_code ec;
    auto endpoint = impl_->stream->lowest_layer().local_endpoint(ec);
    if (ec) return {};
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

void TestPhone::close(std::optional<Millis> timeout) { impl_->close(impl_->deadline_of(timeout)); }

void TestPhone::drop() { impl_->drop(); }

std::expected<void, std::string> TestPhone::send_frame(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                                       std::optional<Millis> timeout) {
    return impl_->send_frame(kind, payload, impl_->deadline_of(timeout));
}

std::expected<void, std::string> TestPhone::send_frame(std::uint8_t kind, std::string_view payload,
                                                       std::optional<Millis> timeout) {
    return impl_->send_frame(kind, bytes_of(payload), impl_->deadline_of(timeout));
}

std::expected<void, std::string> TestPhone::send_json(std::uint8_t kind, const nlohmann::json& value,
                                                      std::optional<Millis> timeout) {
    return impl_->send_json(kind, value, impl_->deadline_of(timeout));
}

// Skips the frame encoding, so tests can send split, joined or malformed frames. The bytes still
// travel inside TLS and need a finished handshake.
std::expected<void, std::string> TestPhone::send_raw(std::span<const std::uint8_t> bytes,
                                                     std::optional<Millis> timeout) {
    return impl_->write(bytes, impl_->deadline_of(timeout));
}

// Appends to `out` instead of replacing it, so several frames can be collected and sent with a
// single send_raw. On failure `out` is unchanged.
bool TestPhone::encode_frame(std::uint8_t kind, std::span<const std::uint8_t> payload,
                             std::vector<std::uint8_t>& out) {
    auto wire = mirevo::encode_frame(kind, payload);
    if (!wire) return false;
    out.insert(out.end(), wire->begin(), wire->end());
    return true;
}

std::expected<PhoneFrame, std::string> TestPhone::read_frame(std::optional<Millis> timeout) {
    return impl_->read_frame(impl_->deadline_of(timeout));
}

std::expected<PhoneFrame, std::string> TestPhone::expect_frame(std::uint8_t kind, std::optional<Millis> timeout) {
    return impl_->expect_frame(kind, impl_->deadline_of(timeout));
}

std::expected<PhoneFrame, std::string> TestPhone::wait_for_frame(std::uint8_t kind, std::optional<Millis> timeout) {
    return impl_->wait_for_frame(kind, impl_->deadline_of(timeout));
}

// Returns the bare "error" text, without the "refused:" prefix that expect_frame adds. Any other
// frame is put back before the error is returned.
std::expected<std::string, std::string> TestPhone::read_refusal(std::optional<Millis> timeout) {
    auto frame = impl_->read_frame(impl_->deadline_of(timeout));
    if (!frame) return std::unexpected(frame.error());
    if (frame->kind != kError) {
        std::string error = "unexpected:" + std::to_string(frame->kind);
        impl_->unread.push_front(std::move(*frame));
        return std::unexpected(error);
    }
    return string_member(*frame, "error");
}

// An error frame that arrives before the close still ends the wait, as "refused:...". Frames of
// other kinds before the close are discarded.
std::expected<std::string, std::string> TestPhone::read_close_reason(std::optional<Millis> timeout) {
    auto frame = impl_->wait_for_frame(kClose, impl_->deadline_of(timeout));
    if (!frame) return std::unexpected(frame.error());
    return string_member(*frame, "reason");
}

// Succeeds when the host ends the connection and returns the frames that were still readable
// before that. On a timeout or another read error the frames collected so far are not returned.
std::expected<std::vector<PhoneFrame>, std::string> TestPhone::wait_closed(std::optional<Millis> timeout) {
    auto deadline = impl_->deadline_of(timeout);
    // Before TLS there are no frames to collect, so the raw socket is watched instead. The
    // read_error test keeps a dropped connection, which also has tls_up false, out of this branch.
    if (impl_->stream && !impl_->tls_up && impl_->read_error.empty()) {
        auto ended = impl_->wait_tcp_closed(deadline);
        if (!ended) return std::unexpected(ended.error());
        return std::vector<PhoneFrame>{};
    }
    std::vector<PhoneFrame> frames;
    for (;;) {
        auto frame = impl_->read_frame(deadline);
        if (frame) {
            frames.push_back(std::move(*frame));
            continue;
        }
        if (frame.error() == "closed" || frame.error() == "truncated") return frames;
        return std::unexpected(frame.error());
    }
}

// The whole path of a known phone under one deadline. hello() has to come before prove(), which
// needs the host's nonce, and the empty token makes prove() use the stored one.
std::expected<SessionStart, std::string> TestPhone::connect_paired(std::optional<Millis> timeout) {
    auto deadline = impl_->deadline_of(timeout);
    if (auto done = impl_->connect_tcp(deadline); !done) return std::unexpected(done.error());
    if (auto done = impl_->start_tls(deadline); !done) return std::unexpected(done.error());
    if (auto done = hello(left_until(deadline)); !done) return std::unexpected(done.error());
    if (auto done = prove({}, left_until(deadline)); !done) return std::unexpected(done.error());
    return await_session(left_until(deadline));
}

// Differs from connect_paired in proving the QR secret instead of a token. read_token stores the
// token it receives, so the same phone can use connect_paired afterwards.
std::expected<SessionStart, std::string> TestPhone::connect_and_pair_qr(std::span<const std::uint8_t> secret,
                                                                        std::optional<Millis> timeout) {
    auto deadline = impl_->deadline_of(timeout);
    if (auto done = impl_->connect_tcp(deadline); !done) return std::unexpected(done.error());
    if (auto done = impl_->start_tls(deadline); !done) return std::unexpected(done.error());
    if (auto done = hello(left_until(deadline)); !done) return std::unexpected(done.error());
    if (auto done = pair_qr(secret, left_until(deadline)); !done) return std::unexpected(done.error());
    if (auto done = read_token(left_until(deadline)); !done) return std::unexpected(done.error());
    return await_session(left_until(deadline));
}

nlohmann::json TestPhone::hello_message() const {
    const auto& o = impl_->options;
    nlohmann::json hello = {{"v", 3},          {"id", o.id},   {"name", o.name},         {"model", o.model},
                            {"os", o.os},      {"app", o.app}, {"aid", o.aid},           {"motion", o.motion},
                            {"auto_idle", o.auto_idle}};
    // The member is left out when the option is off, rather than sent as false.
    if (o.preset_mirror) hello["preset_mirror"] = "preset_mirror_v1";
    return hello;
}

std::expected<void, std::string> TestPhone::send_hello(std::optional<Millis> timeout) {
    return impl_->send_json(kHello, hello_message(), impl_->deadline_of(timeout));
}

// Checks the host's answer and remembers its nonce and id for the proofs that follow. The stored
// values change only when both members are present as strings.
std::expected<HostHello, std::string> TestPhone::read_host_hello(std::optional<Millis> timeout) {
    auto frame = impl_->expect_frame(kHostHello, impl_->deadline_of(timeout));
    if (!frame) return std::unexpected(frame.error());
    auto value = frame->json();
    if (!value || !value->is_object()) return std::unexpected("protocol");
    auto nonce = value->find("nonce");
    auto host = value->find("host");
    if (nonce == value->end() || !nonce->is_string() || host == value->end() || !host->is_string())
        return std::unexpected("protocol");
    HostHello hello;
    hello.nonce = nonce->get<std::string>();
    hello.host = host->get<std::string>();
    // Comparing the JSON value with true makes a missing member, a number or a string count as
    // false instead of throwing a type error.
    hello.auto_idle = value->value("auto_idle", nlohmann::json()) == true;
    // Moved last, because `nonce` and `host` are iterators into this value.
    hello.message = std::move(*value);
    impl_->nonce = hello.nonce;
    impl_->host_id = hello.host;
    return hello;
}

std::expected<HostHello, std::string> TestPhone::hello(std::optional<Millis> timeout) {
    auto deadline = impl_->deadline_of(timeout);
    if (auto sent = impl_->send_json(kHello, hello_message(), deadline); !sent) return std::unexpected(sent.error());
    return read_host_hello(left_until(deadline));
}

const std::string& TestPhone::nonce() const { return impl_->nonce; }
const std::string& TestPhone::host_id() const { return impl_->host_id; }

// A given token replaces the stored one for this call only, which lets a test prove with a
// different token. The MAC covers the nonce, the pin and the phone's id, so it fits just this
// hello, host certificate and phone.
std::expected<void, std::string> TestPhone::prove(std::string_view token, std::optional<Millis> timeout) {
    if (impl_->nonce.empty()) return std::unexpected("no_nonce");
    std::string key(token.empty() ? std::string_view(impl_->options.token) : token);
    auto mac = phone_auth_mac(key, impl_->nonce, impl_->options.pin, impl_->options.id);
    return impl_->send_json(kMac, {{"mac", mac}}, impl_->deadline_of(timeout));
}

// Uses the same nonce, pin and id as prove(), but takes the secret from the QR code in place of a
// token, so it works before the phone has one.
std::expected<void, std::string> TestPhone::pair_qr(std::span<const std::uint8_t> secret,
                                                    std::optional<Millis> timeout) {
    if (impl_->nonce.empty()) return std::unexpected("no_nonce");
    auto proof = phone_qr_proof(secret, impl_->nonce, impl_->options.pin, impl_->options.id);
    return impl_->send_json(kQrProof, {{"proof", proof}}, impl_->deadline_of(timeout));
}

// First step of the code pairing: only the commitment is sent, while the value behind it is kept
// for pair_code_reveal. The phone is thus bound to its value before it sees the host's. Starting
// again clears the host value and code of an earlier attempt.
std::expected<void, std::string> TestPhone::pair_code_commit(std::string_view reveal, std::optional<Millis> timeout) {
    impl_->code = {};
    impl_->code.reveal = reveal.empty() ? random_hex(32) : std::string(reveal);
    impl_->code.commitment = code_commitment(impl_->code.reveal);
    return impl_->send_json(kCommit, {{"c", impl_->code.commitment}}, impl_->deadline_of(timeout));
}

// With the host's value both contributions are known, so the code can be computed before the
// phone's own value is revealed. It is written into the shared state, where code_pairing() finds
// it as well.
std::expected<CodePairing, std::string> TestPhone::read_code_challenge(std::optional<Millis> timeout) {
    auto frame = impl_->expect_frame(kChallenge, impl_->deadline_of(timeout));
    if (!frame) return std::unexpected(frame.error());
    auto n = string_member(*frame, "n");
    if (!n) return std::unexpected(n.error());
    auto& code = impl_->code;
    code.host_value = *n;
    code.number = code_number(impl_->options.pin, impl_->options.id, code.reveal, code.host_value);
    code.code = code_text(code.number);
    return code;
}

// Needs an earlier commit on this connection, as the revealed value must be the one committed to.
// Otherwise nothing is sent.
std::expected<void, std::string> TestPhone::pair_code_reveal(std::optional<Millis> timeout) {
    if (impl_->code.reveal.empty()) return std::unexpected("no_commitment");
    return impl_->send_json(kReveal, {{"r", impl_->code.reveal}}, impl_->deadline_of(timeout));
}

// Runs commit, challenge and reveal under one deadline and returns the code. It does not wait for
// the token; read_token fetches that as a separate step.
std::expected<CodePairing, std::string> TestPhone::pair_code(std::optional<Millis> timeout) {
    auto deadline = impl_->deadline_of(timeout);
    auto left = [&] { return left_until(deadline); };
    if (auto sent = pair_code_commit({}, left()); !sent) return std::unexpected(sent.error());
    auto code = read_code_challenge(left());
    if (!code) return code;
    if (auto sent = pair_code_reveal(left()); !sent) return std::unexpected(sent.error());
    return code;
}

const CodePairing& TestPhone::code_pairing() const { return impl_->code; }

// Keeps the received token in the options, where token() shows it and prove() uses it by default.
// The stored token is left as it was when the frame is missing or malformed.
std::expected<std::string, std::string> TestPhone::read_token(std::optional<Millis> timeout) {
    auto frame = impl_->expect_frame(kToken, impl_->deadline_of(timeout));
    if (!frame) return std::unexpected(frame.error());
    auto token = string_member(*frame, "token");
    if (!token) return token;
    impl_->options.token = *token;
    return token;
}

// Reads the status frame that opens a session and, when its "caps" list holds "motion", the setup
// frame that has to follow directly. Without that capability no second frame is awaited, so a
// later frame stays unread for the test.
std::expected<SessionStart, std::string> TestPhone::await_session(std::optional<Millis> timeout) {
    auto deadline = impl_->deadline_of(timeout);
    auto status_frame = impl_->expect_frame(kHostStatus, deadline);
    if (!status_frame) return std::unexpected(status_frame.error());
    auto status = status_frame->json();
    if (!status || !status->is_object()) return std::unexpected("protocol");
    SessionStart start{std::move(*status), std::nullopt};
    auto caps = start.status.find("caps");
    bool has_motion = caps != start.status.end() && caps->is_array() &&
                      std::find(caps->begin(), caps->end(), "motion") != caps->end();
    if (has_motion) {
        auto setup_frame = impl_->expect_frame(kMotionSetup, deadline);
        if (!setup_frame) return std::unexpected(setup_frame.error());
        auto setup = setup_frame->json();
        if (!setup || !setup->is_object()) return std::unexpected("protocol");
        MotionSetup motion;
        auto port = setup->value("port", nlohmann::json());
        // On a missing member operator[] inserts null, which hex_into rejects because it is not a
        // string. The port is checked at full width before it is narrowed: 65536 would otherwise
        // become 0.
        if (!hex_into((*setup)["key"], motion.key) || !hex_into((*setup)["sid"], motion.sid) ||
            !port.is_number_unsigned() || port.get<std::uint64_t>() == 0 || port.get<std::uint64_t>() > 0xFFFF)
            return std::unexpected("protocol");
        motion.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
        start.motion = motion;
    }
    // Assigned even when empty, so a session without motion clears the setup of an earlier one. A
    // failed check above returns before this point and leaves the stored value alone.
    impl_->motion = start.motion;
    return start;
}

const std::optional<MotionSetup>& TestPhone::motion_setup() const { return impl_->motion; }

// Sends without waiting, so the answer remains for the test to read.
std::expected<void, std::string> TestPhone::send_ping(std::string_view payload, std::optional<Millis> timeout) {
    return impl_->send_frame(kPing, bytes_of(payload), impl_->deadline_of(timeout));
}

// Frames that arrive before the pong are discarded. The first pong is the one compared, so answers
// still owed to earlier send_ping calls must be read before this is used.
std::expected<void, std::string> TestPhone::ping(std::string_view payload, std::optional<Millis> timeout) {
    auto deadline = impl_->deadline_of(timeout);
    if (auto sent = impl_->send_frame(kPing, bytes_of(payload), deadline); !sent) return sent;
    auto pong = impl_->wait_for_frame(kPong, deadline);
    if (!pong) return std::unexpected(pong.error());
    if (pong->text() != payload) return std::unexpected("protocol");
    return {};
}

std::expected<void, std::string> TestPhone::send_report(std::span<const std::uint8_t> report,
                                                        std::optional<Millis> timeout) {
    return impl_->send_frame(kReport, report, impl_->deadline_of(timeout));
}

std::expected<void, std::string> TestPhone::send_text(std::string_view text, std::optional<Millis> timeout) {
    return impl_->send_frame(kText, bytes_of(text), impl_->deadline_of(timeout));
}

// Sends the sample over TLS instead of UDP. The payload is the sequence number in 8 bytes, highest
// first, followed by the sample.
std::expected<void, std::string> TestPhone::send_motion(std::uint64_t sequence, const MotionReport& sample,
                                                        std::optional<Millis> timeout) {
    std::array<std::uint8_t, 13> payload{};
    // The shift falls from 56 to 0, so sequence 258 gives six zero bytes, then 1 (258 >> 8) and 2
    // (the low byte).
    for (int i = 0; i < 8; ++i) payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    std::ranges::copy(sample, payload.begin() + 8);
    return impl_->send_frame(kMotion, payload, impl_->deadline_of(timeout));
}

std::expected<void, std::string> TestPhone::send_layout(std::string_view locale, std::optional<Millis> timeout) {
    return impl_->send_json(kLayout, {{"layout", std::string(locale)}}, impl_->deadline_of(timeout));
}

std::expected<void, std::string> TestPhone::send_bluetooth_status(const nlohmann::json& status,
                                                                  std::optional<Millis> timeout) {
    return impl_->send_json(kBluetooth, status, impl_->deadline_of(timeout));
}

std::expected<void, std::string> TestPhone::send_wake_request(std::optional<Millis> timeout) {
    return impl_->send_frame(kWake, std::span<const std::uint8_t>{}, impl_->deadline_of(timeout));
}

// Only sends the close frame. The connection stays open, so the test can watch how the host reacts
// before it calls close() or drop().
std::expected<void, std::string> TestPhone::send_close(std::optional<Millis> timeout) {
    return impl_->send_frame(kClose, std::span<const std::uint8_t>{}, impl_->deadline_of(timeout));
}

// Seals a datagram with the session's key and sid without sending it, so a test can change, repeat
// or reorder it first. The counter is the caller's to choose; none is kept here.
std::expected<std::vector<std::uint8_t>, std::string> TestPhone::motion_datagram(
    std::uint64_t counter, std::span<const MotionReport> newest_first) const {
    if (!impl_->motion) return std::unexpected("no_motion");
    return seal_motion_datagram(impl_->motion->key, impl_->motion->sid, counter, newest_first);
}

std::expected<void, std::string> TestPhone::send_motion_datagram(std::uint64_t counter,
                                                                 std::span<const MotionReport> newest_first) {
    auto datagram = motion_datagram(counter, newest_first);
    if (!datagram) return std::unexpected(datagram.error());
    // The setup is known to exist here, because motion_datagram would have failed without it.
    return impl_->send_datagram(*datagram, impl_->motion->port);
}

// Port 0 stands for the session's motion port and so needs a motion setup. Another port works
// without a session, as only the host address from the options is used.
std::expected<void, std::string> TestPhone::send_datagram(std::span<const std::uint8_t> bytes, std::uint16_t port) {
    if (port == 0) {
        if (!impl_->motion) return std::unexpected("no_motion");
        port = impl_->motion->port;
    }
    return impl_->send_datagram(bytes, port);
}

// Needs no TestPhone: the socket lives for this call only, so successive calls are not tied to one
// source port.
std::expected<void, std::string> send_udp_datagram(std::string_view host, std::uint16_t port,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::string_view bind_address) {
    asio::io_context io;
    asio::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::unexpected("bad address " + std::string(host));
    udp::endpoint remote(address, port);
    udp::socket socket(io);
    socket.open(remote.protocol(), ec);
    // The guards skip the remaining steps after a failure and keep the first error in `ec`, so the
    // single check at the end reports it.
    if (!ec && !bind_address.empty()) {
        auto local = asio::ip::make_address(std::string(bind_address), ec);
        if (!ec) socket.bind(udp::endpoint(local, 0), ec);
    }
    if (!ec) socket.send_to(asio::buffer(bytes.data(), bytes.size()), remote, 0, ec);
    if (ec) return std::unexpected("udp failed: " + describe(ec));
    return {};
}

// The buffer starts as zeros and takes as much of the magic as fits: size 64 gives its 11 bytes
// and 53 zeros, while size 5 gives only "MVDIS". Tests can thus make probes that are too short.
std::vector<std::uint8_t> discovery_probe(std::size_t size) {
    std::vector<std::uint8_t> probe(size, 0);
    constexpr std::string_view magic = "MVDISCOVER3";
    std::copy_n(magic.begin(), std::min(size, magic.size()), probe.begin());
    return probe;
}

// Sends one probe and returns the first reply from the probed endpoint as text. The probe is not
// repeated, so a lost datagram ends in "timeout".
std::expected<std::string, std::string> probe_discovery(std::uint16_t port, std::span<const std::uint8_t> probe,
                                                        Millis timeout, std::string_view host,
                                                        std::string_view bind_address) {
    asio::io_context io;
    asio::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::unexpected("bad address " + std::string(host));
    udp::endpoint remote(address, port);
    udp::socket socket(io);
    socket.open(remote.protocol(), ec);
    if (!ec && !bind_address.empty()) {
        auto local = asio::ip::make_address(std::string(bind_address), ec);
        if (!ec) socket.bind(udp::endpoint(local, 0), ec);
    }
    if (!ec) socket.send_to(asio::buffer(probe.data(), probe.size()), remote, 0, ec);
    if (ec) return std::unexpected("udp failed: " + describe(ec));
    std::array<char, 2048> reply{};
    udp::endpoint sender;
    // The deadline is fixed once, before the loop, so refused receives and datagrams from others
    // do not extend the wait.
    for (auto deadline = Clock::now() + timeout;;) {
        auto outcome = run_operation(
            io, deadline, [&](auto handler) { socket.async_receive_from(asio::buffer(reply), sender, handler); },
            [&] { socket.cancel(ec); });
        if (outcome.timed_out) return std::unexpected("timeout");
        // A port that nobody holds answers with an ICMP error, seen here as refused.
        if (outcome.ec == asio::error::connection_refused) continue;
        if (outcome.ec) return std::unexpected("udp failed: " + describe(outcome.ec));
        // Only a datagram from the very address and port that were probed counts; others are
        // ignored and the wait goes on.
        if (sender == remote) return std::string(reply.data(), outcome.bytes);
    }
}

}  // namespace mirevo::test
