#pragma once
// A scripted stand-in for the host, built on plain OpenSSL and blocking sockets (so it
// shares no I/O code with the test phone): it listens on 127.0.0.1, accepts one
// connection, completes TLS under a self-signed P-256 certificate and hands the stream
// to a script that runs on the host's own thread. Every socket wait is bounded, so a
// script waiting for a frame that never comes fails instead of hanging.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_st SSL;

namespace mirevo::test {

// A self-signed certificate and its key, with the fingerprint a phone pins.
struct HostIdentity {
    HostIdentity();  // a fresh ECDSA P-256 key and certificate
    ~HostIdentity();
    HostIdentity(const HostIdentity&) = delete;
    HostIdentity& operator=(const HostIdentity&) = delete;

    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::vector<std::uint8_t> der;
    std::string fingerprint;
};

struct HostFrame {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
    [[nodiscard]] std::string text() const { return {payload.begin(), payload.end()}; }
    [[nodiscard]] nlohmann::json json() const;  // discarded value when not JSON
};

// The host's end of one TLS connection, used by the script on the host's thread.
class HostConnection {
public:
    explicit HostConnection(SSL* ssl) : ssl_(ssl) {}
    [[nodiscard]] std::optional<HostFrame> read_frame();  // none on end of stream or the 5 s limit
    bool write_raw(std::span<const std::uint8_t> bytes);
    bool write_frame(std::uint8_t kind, std::span<const std::uint8_t> payload);
    bool write_json(std::uint8_t kind, const nlohmann::json& value);
    void close_notify();  // sends the TLS close notification

private:
    SSL* ssl_;
};

class FakeHost {
public:
    using Script = std::function<void(HostConnection&)>;
    FakeHost(const HostIdentity& identity, Script script);
    ~FakeHost();  // waits for the script
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Waits for the host's thread; afterwards tls_accepted() tells whether TLS came up.
    void join();
    [[nodiscard]] bool tls_accepted() const { return tls_accepted_; }

private:
    void serve(const HostIdentity& identity, Script script);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    bool tls_accepted_ = false;
    std::thread thread_;
};

// A UDP socket on 127.0.0.1 for datagrams from the phone.
class UdpReceiver {
public:
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The next datagram, waiting at most `timeout_ms`.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> receive(int timeout_ms = 2000);
    // Answers the sender of the last datagram received.
    void reply(std::string_view bytes);
    // The IPv4 address the last datagram came from, "a.b.c.d".
    [[nodiscard]] std::string last_sender_address() const;

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::uint8_t> last_sender_;
};

}  // namespace mirevo::test
