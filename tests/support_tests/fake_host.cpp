/*
 * Plays the host's end of the wire for the phone tests, over blocking sockets and OpenSSL. A
 * HostIdentity lends its key and certificate to a FakeHost, which listens before it starts its
 * thread, so its port is ready for a phone as soon as the constructor returns. That thread takes
 * one connection through TLS and gives the script a HostConnection, which frames data as one kind
 * byte, two length bytes (high byte first) and the payload. What the thread or script records is
 * read after join(), which orders the two threads. UdpReceiver works alone, on its caller's
 * thread.
 */
#include "tests/support_tests/fake_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tests/support/phone_crypto.hpp"

namespace mirevo::test {
namespace {

// Milliseconds; serve() divides by 1000 for the socket timeouts, so a part below a second would be
// lost there.
constexpr int kWaitMs = 5000;

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname() reads back
// which one.
int loopback_socket(int type, std::uint16_t& port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("bind failed");
    port = ntohs(address.sin_port);
    return fd;
}

// A timeout and a poll() error both give false.
bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

}  // namespace

HostIdentity::HostIdentity() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    if (key == nullptr || certificate == nullptr) throw std::runtime_error("key generation failed");
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test host"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs itself, which makes the certificate
    // self-signed.
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    // Signing follows the setters because the signature covers the fields they fill.
    if (X509_sign(certificate, key, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    unsigned char* bytes = nullptr;
    int length = i2d_X509(certificate, &bytes);
    if (length <= 0) throw std::runtime_error("certificate encoding failed");
    der.assign(bytes, bytes + length);
    OPENSSL_free(bytes);
    fingerprint = certificate_fingerprint(der);
}

HostIdentity::~HostIdentity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
}

nlohmann::json HostFrame::json() const { return nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false); }

std::optional<HostFrame> HostConnection::read_frame() {
    // SSL_read_ex may deliver fewer bytes than asked, so this loops until the count is met; a
    // count of 0 succeeds without reading, which lets an empty payload through.
    auto read_exactly = [this](std::uint8_t* out, std::size_t count) {
        while (count > 0) {
            std::size_t got = 0;
            if (SSL_read_ex(ssl_, out, count, &got) != 1) return false;
            out += got;
            count -= got;
        }
        return true;
    };
    std::uint8_t header[3];
    if (!read_exactly(header, 3)) return std::nullopt;
    HostFrame frame;
    frame.kind = header[0];
    // Header bytes 70, 0, 10 mean kind 70 with 0 << 8 | 10 = 10 payload bytes.
    frame.payload.resize(std::size_t{header[1]} << 8 | header[2]);
    if (!read_exactly(frame.payload.data(), frame.payload.size())) return std::nullopt;
    return frame;
}

bool HostConnection::write_raw(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    return bytes.empty() || (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
}

bool HostConnection::write_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    // The payload may hold at most 65535 bytes, what two length bytes can express; 300 is sent as
    // 1, 44.
    std::vector<std::uint8_t> bytes{kind, static_cast<std::uint8_t>(payload.size() >> 8),
                                    static_cast<std::uint8_t>(payload.size())};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return write_raw(bytes);
}

bool HostConnection::write_json(std::uint8_t kind, const nlohmann::json& value) {
    std::string text = value.dump();
    return write_frame(kind, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void HostConnection::close_notify() { SSL_shutdown(ssl_); }

FakeHost::FakeHost(const HostIdentity& identity, Script script) {
    // OpenSSL writes with plain send(); a phone that has gone must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    listener_ = loopback_socket(SOCK_STREAM, port_);
    if (::listen(listener_, 4) != 0) throw std::runtime_error("listen failed");
    // The identity is captured by reference and must outlive the thread; the script is moved in.
    thread_ = std::thread([this, &identity, script = std::move(script)]() mutable { serve(identity, std::move(script)); });
}

// The thread still uses the listener in serve(), so it has to end before the descriptor is closed.
FakeHost::~FakeHost() {
    join();
    if (listener_ >= 0) ::close(listener_);
}

void FakeHost::join() {
    if (thread_.joinable()) thread_.join();
}

void FakeHost::serve(const HostIdentity& identity, Script script) {
    if (!wait_readable(listener_, kWaitMs)) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{kWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_use_certificate(context.get(), identity.certificate);
    SSL_CTX_use_PrivateKey(context.get(), identity.key);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // Fails when the phone turns the certificate down, and the script is then not run.
    tls_accepted_ = SSL_accept(ssl.get()) == 1;
    if (tls_accepted_) {
        HostConnection connection(ssl.get());
        script(connection);
    }
    // SSL_set_fd leaves the descriptor to the caller, so it is closed by hand. Neither step sends
    // a close notification: unless the script called close_notify(), the phone sees the stream cut
    // off.
    ssl.reset();
    ::close(fd);
}

UdpReceiver::UdpReceiver() { socket_ = loopback_socket(SOCK_DGRAM, port_); }

UdpReceiver::~UdpReceiver() {
    if (socket_ >= 0) ::close(socket_);
}

std::optional<std::vector<std::uint8_t>> UdpReceiver::receive(int timeout_ms) {
    if (!wait_readable(socket_, timeout_ms)) return std::nullopt;
    std::vector<std::uint8_t> bytes(2048);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    ssize_t got = ::recvfrom(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    // The raw address is kept for reply(); a receive that fails leaves the previous sender in
    // place.
    last_sender_.assign(reinterpret_cast<std::uint8_t*>(&sender), reinterpret_cast<std::uint8_t*>(&sender) + length);
    return bytes;
}

void UdpReceiver::reply(std::string_view bytes) {
    if (last_sender_.empty()) return;
    ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(last_sender_.data()),
             static_cast<socklen_t>(last_sender_.size()));
}

}  // namespace mirevo::test

namespace mirevo::test {

std::string UdpReceiver::last_sender_address() const {
    if (last_sender_.size() < sizeof(sockaddr_in)) return {};
    sockaddr_in sender{};
    std::memcpy(&sender, last_sender_.data(), sizeof sender);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    return text;
}

}  // namespace mirevo::test
