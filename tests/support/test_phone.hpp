#pragma once
// A phone for tests and load drivers: speaks the phone's side of the link over loopback
// (TLS pinned to the host certificate's fingerprint, the handshake frames, the session
// frames and the "MVM1" motion datagrams) with a blocking API in which every wait has a
// deadline, so a test never hangs on a host that stays silent.
//
// Threads: a TestPhone is used by one thread at a time. It runs its own I/O context on
// the calling thread, inside each call; nothing runs between calls, so a load driver
// gives each phone a thread (or drives several phones in turn from one).
//
// Errors are texts:
//   "timeout"            nothing (or not enough) arrived before the deadline
//   "closed"             the host ended the TLS stream in order (close notification)
//   "truncated"          the host dropped the connection without a close notification
//   "refused:<error>"    a kind 6 came instead of what was awaited; <error> is its "error"
//   "unexpected:<kind>"  another frame came; it stays unread and is the next read_frame
//   "pin_mismatch"       the host's certificate has another fingerprint than the pin
//   "host_closed:<why>"  a kind 48 ended a wait for another kind; <why> is its "reason"
//   "pin_mismatch"       the host's certificate has another fingerprint than the pin
//   "protocol"           the host's frame could not be understood
//   "not_connected"      no TLS stream (never connected, dropped, or failed before)
//   "no_nonce", "no_commitment", "no_motion"   a step called before what it builds on
//   "too_long"           a payload over 65535 bytes (nothing is sent)
//   anything else        a connect, TLS, read or write failure with the library's message
// A read that times out leaves the connection usable; a write that times out drops it.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/phone_crypto.hpp"

namespace mirevo::test {

using Millis = std::chrono::milliseconds;

// One frame as it crossed the stream: kind byte, then the payload.
struct PhoneFrame {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;

    [[nodiscard]] std::string text() const { return {payload.begin(), payload.end()}; }
    // The payload as JSON, or "protocol".
    [[nodiscard]] std::expected<nlohmann::json, std::string> json() const;
};

enum class TlsVersion { any, v1_2, v1_3 };

struct PhoneOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // SHA-256 of the host certificate's DER as 64 hex digits; the connection is refused
    // ("pin_mismatch") for any other certificate. Also the fingerprint in the transcripts.
    std::string pin;
    // 32 lower-case hex digits; a random id when left empty.
    std::string id;
    std::string name = "Test Phone";
    std::string model = "Test Model";
    std::string os = "android";
    std::string app = "1.0.0";
    std::string aid = "test-phone";
    bool preset_mirror = false;  // sends "preset_mirror": "preset_mirror_v1"
    bool motion = false;
    bool auto_idle = false;
    // The token of an earlier pairing, for prove(); pairing replaces it.
    std::string token;
    // The local address that TCP and UDP leave from ("" for the system's choice); any
    // 127.x.y.z works on Linux, which lets a test play phones on several addresses.
    std::string bind_address;
    TlsVersion tls = TlsVersion::any;
    // The deadline of every call that is not given one.
    Millis timeout{3000};
};

// What the host's kind 2 said.
struct HostHello {
    std::string nonce;
    std::string host;
    bool auto_idle = false;
    nlohmann::json message;
};

// What the host's kind 20 said.
struct MotionSetup {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 8> sid{};
    std::uint16_t port = 0;
};

// The start of a session: the host status (kind 5) and, when its caps hold "motion",
// the motion set-up (kind 20) that follows it.
struct SessionStart {
    nlohmann::json status;
    std::optional<MotionSetup> motion;
};

// The phone's kind 8 to 10 exchange: its reveal r, its commitment c, the host's n and
// the code that both screens show.
struct CodePairing {
    std::string reveal;
    std::string commitment;
    std::string host_value;
    std::uint32_t number = 0;
    std::string code;  // "012 345"
};

class TestPhone {
public:
    explicit TestPhone(PhoneOptions options);
    ~TestPhone();  // drops the connection without a close notification
    TestPhone(const TestPhone&) = delete;
    TestPhone& operator=(const TestPhone&) = delete;
    TestPhone(TestPhone&&) noexcept;
    TestPhone& operator=(TestPhone&&) noexcept;

    [[nodiscard]] const PhoneOptions& options() const;
    [[nodiscard]] const std::string& id() const;
    [[nodiscard]] const std::string& token() const;  // empty until known
    void set_token(std::string token);

    // ---- connection
    // TCP then TLS with the pin. A phone may connect again after close() or drop();
    // the handshake state (nonce, host, motion set-up) starts afresh, id and token stay.
    [[nodiscard]] std::expected<void, std::string> connect(std::optional<Millis> timeout = {});
    // The two halves of connect(), for tests that stop between them.
    [[nodiscard]] std::expected<void, std::string> connect_tcp(std::optional<Millis> timeout = {});
    [[nodiscard]] std::expected<void, std::string> start_tls(std::optional<Millis> timeout = {});
    [[nodiscard]] bool connected() const;
    // The fingerprint of the certificate the host presented (lower-case hex), once seen.
    [[nodiscard]] const std::string& peer_fingerprint() const;
    // The TCP address the phone connected from, "a.b.c.d:port".
    [[nodiscard]] std::string local_endpoint() const;
    // TLS close notification (waiting at most `timeout` for the host's), then the socket.
    void close(std::optional<Millis> timeout = {});
    // Closes the socket at once: no close notification.
    void drop();

    // ---- frames
    [[nodiscard]] std::expected<void, std::string> send_frame(std::uint8_t kind,
                                                              std::span<const std::uint8_t> payload,
                                                              std::optional<Millis> timeout = {});
    [[nodiscard]] std::expected<void, std::string> send_frame(std::uint8_t kind, std::string_view payload,
                                                              std::optional<Millis> timeout = {});
    // The value's compact dump as the payload.
    [[nodiscard]] std::expected<void, std::string> send_json(std::uint8_t kind, const nlohmann::json& value,
                                                             std::optional<Millis> timeout = {});
    // Bytes on the TLS stream exactly as given: split frames, several frames in one write.
    [[nodiscard]] std::expected<void, std::string> send_raw(std::span<const std::uint8_t> bytes,
                                                            std::optional<Millis> timeout = {});
    // Appends one frame's bytes to `out`, for drivers that batch frames into one send_raw;
    // false (and nothing appended) for a payload over 65535 bytes.
    [[nodiscard]] static bool encode_frame(std::uint8_t kind, std::span<const std::uint8_t> payload,
                             std::vector<std::uint8_t>& out);

    // The next frame; a frame that is only partly there when the deadline passes stays
    // buffered and is returned whole by a later read.
    [[nodiscard]] std::expected<PhoneFrame, std::string> read_frame(std::optional<Millis> timeout = {});
    // The next frame, which must be of `kind` (else "refused:..." or "unexpected:...").
    [[nodiscard]] std::expected<PhoneFrame, std::string> expect_frame(std::uint8_t kind,
                                                                      std::optional<Millis> timeout = {});
    // Reads past frames of other kinds until one of `kind`; a kind 6 ("refused:...") or a
    // kind 48 ("host_closed:<reason>") ends the wait unless it is the awaited kind.
    [[nodiscard]] std::expected<PhoneFrame, std::string> wait_for_frame(std::uint8_t kind,
                                                                        std::optional<Millis> timeout = {});
    // The "error" of the next frame, which must be a kind 6.
    [[nodiscard]] std::expected<std::string, std::string> read_refusal(std::optional<Millis> timeout = {});
    // The "reason" of the next kind 48, reading past other kinds (kind 6 ends it: "refused:...").
    [[nodiscard]] std::expected<std::string, std::string> read_close_reason(std::optional<Millis> timeout = {});
    // Reads frames until the host ends the stream and returns the frames read on the way;
    // "closed" and "truncated" both count as ended, any other error is returned ("timeout"
    // while the stream stays open). Before start_tls it waits for the TCP connection to end.
    [[nodiscard]] std::expected<std::vector<PhoneFrame>, std::string> wait_closed(
        std::optional<Millis> timeout = {});

    // ---- handshake
    // The hello that send_hello() sends, built from the options; a test may change it
    // and send it with send_json(1, ...).
    [[nodiscard]] nlohmann::json hello_message() const;
    [[nodiscard]] std::expected<void, std::string> send_hello(std::optional<Millis> timeout = {});
    // Reads the kind 2 and keeps its nonce and host id.
    [[nodiscard]] std::expected<HostHello, std::string> read_host_hello(std::optional<Millis> timeout = {});
    // send_hello() then read_host_hello().
    [[nodiscard]] std::expected<HostHello, std::string> hello(std::optional<Millis> timeout = {});
    [[nodiscard]] const std::string& nonce() const;  // empty before kind 2
    [[nodiscard]] const std::string& host_id() const;

    // Kind 3 with the MAC over the kept nonce, keyed with `token` (the kept token when empty).
    [[nodiscard]] std::expected<void, std::string> prove(std::string_view token = {},
                                                         std::optional<Millis> timeout = {});
    // Kind 7 with the proof for the pairing window's 16-byte secret.
    [[nodiscard]] std::expected<void, std::string> pair_qr(std::span<const std::uint8_t> secret,
                                                           std::optional<Millis> timeout = {});
    // Kind 8: draws the reveal r (or takes `reveal`) and sends its commitment.
    [[nodiscard]] std::expected<void, std::string> pair_code_commit(std::string_view reveal = {},
                                                                    std::optional<Millis> timeout = {});
    // Reads the kind 9 and works out the code.
    [[nodiscard]] std::expected<CodePairing, std::string> read_code_challenge(std::optional<Millis> timeout = {});
    // Kind 10 with the reveal sent committed to.
    [[nodiscard]] std::expected<void, std::string> pair_code_reveal(std::optional<Millis> timeout = {});
    // commit, challenge, reveal: returns the code that the host now shows to its user.
    [[nodiscard]] std::expected<CodePairing, std::string> pair_code(std::optional<Millis> timeout = {});
    [[nodiscard]] const CodePairing& code_pairing() const;
    // Reads the kind 11 and keeps the token.
    [[nodiscard]] std::expected<std::string, std::string> read_token(std::optional<Millis> timeout = {});

    // Reads the kind 5 and, when its caps hold "motion", the kind 20 after it.
    [[nodiscard]] std::expected<SessionStart, std::string> await_session(std::optional<Millis> timeout = {});
    [[nodiscard]] const std::optional<MotionSetup>& motion_setup() const;

    // The usual roads in one call, each under one deadline:
    // connect, hello, prove with the kept token, await_session.
    [[nodiscard]] std::expected<SessionStart, std::string> connect_paired(std::optional<Millis> timeout = {});
    // connect, hello, pair_qr, read_token, await_session.
    [[nodiscard]] std::expected<SessionStart, std::string> connect_and_pair_qr(std::span<const std::uint8_t> secret,
                                                                               std::optional<Millis> timeout = {});

    // ---- session, phone to host
    [[nodiscard]] std::expected<void, std::string> send_ping(std::string_view payload = {},
                                                             std::optional<Millis> timeout = {});
    // Kind 32, then waits for the kind 33 that carries the same payload.
    [[nodiscard]] std::expected<void, std::string> ping(std::string_view payload = "ping",
                                                        std::optional<Millis> timeout = {});
    [[nodiscard]] std::expected<void, std::string> send_report(std::span<const std::uint8_t> report,
                                                               std::optional<Millis> timeout = {});
    // Kind 19; the bytes go as given, so invalid UTF-8 can be sent too.
    [[nodiscard]] std::expected<void, std::string> send_text(std::string_view text,
                                                             std::optional<Millis> timeout = {});
    // Kind 21: the sample number (big-endian) and the 5-byte sample.
    [[nodiscard]] std::expected<void, std::string> send_motion(std::uint64_t sequence, const MotionReport& sample,
                                                               std::optional<Millis> timeout = {});
    // Kind 68 {"layout": locale}.
    [[nodiscard]] std::expected<void, std::string> send_layout(std::string_view locale,
                                                               std::optional<Millis> timeout = {});
    // Kind 69, the phone's Bluetooth report, as given.
    [[nodiscard]] std::expected<void, std::string> send_bluetooth_status(const nlohmann::json& status,
                                                                         std::optional<Millis> timeout = {});
    // Kind 73, empty.
    [[nodiscard]] std::expected<void, std::string> send_wake_request(std::optional<Millis> timeout = {});
    // Kind 48, empty: the phone ends the session.
    [[nodiscard]] std::expected<void, std::string> send_close(std::optional<Millis> timeout = {});

    // ---- motion datagrams (UDP, from the phone's own socket)
    // Seals a datagram under the session's motion set-up ("no_motion" without one).
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> motion_datagram(
        std::uint64_t counter, std::span<const MotionReport> newest_first) const;
    // Seals and sends it to the host's motion port.
    [[nodiscard]] std::expected<void, std::string> send_motion_datagram(std::uint64_t counter,
                                                                        std::span<const MotionReport> newest_first);
    // Any bytes to the host's UDP `port` (the motion port when 0).
    [[nodiscard]] std::expected<void, std::string> send_datagram(std::span<const std::uint8_t> bytes,
                                                                 std::uint16_t port = 0);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Any bytes to host:port from a fresh UDP socket bound to `bind_address` ("" for the
// system's choice): a datagram from an address other than the phone's.
[[nodiscard]] std::expected<void, std::string> send_udp_datagram(std::string_view host, std::uint16_t port,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 std::string_view bind_address = {});

// ---- discovery
// A probe as the phone sends it: "MVDISCOVER3" and zeros, `size` bytes in all.
[[nodiscard]] std::vector<std::uint8_t> discovery_probe(std::size_t size = 128);
// Sends `probe` from a fresh UDP socket to host:port and returns the first reply's
// bytes as text, or "timeout" when none comes before the deadline.
[[nodiscard]] std::expected<std::string, std::string> probe_discovery(std::uint16_t port,
                                                                      std::span<const std::uint8_t> probe,
                                                                      Millis timeout,
                                                                      std::string_view host = "127.0.0.1",
                                                                      std::string_view bind_address = {});

}  // namespace mirevo::test
