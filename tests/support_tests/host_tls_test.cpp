// The test phone against the host's own TLS configuration and identity: the pin the
// phone works out from the certificate it is shown equals the fingerprint the host
// publishes, under either TLS version.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <ostream>
#include <thread>

#include "core/server/tls_config.hpp"
#include "core/store/identity.hpp"
#include "tests/support/test_phone.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

// One TLS version with a right or wrong pin; right_pin picks both the pin the phone gets and the
// outcome expected at the two ends.
struct HostTlsCase {
    const char* name;
    TlsVersion tls;
    bool right_pin;
};

void PrintTo(const HostTlsCase& c, std::ostream* os) { *os << c.name; }

class HostTls : public testing::TestWithParam<HostTlsCase> {};

// Runs both ends in one process: the host's accept and handshake on their own thread, the phone on
// the test's thread.
TEST_P(HostTls, PhonePinsTheFingerprintTheHostPublishes) {
    auto identity = generate_identity();
    ASSERT_TRUE(identity) << identity.error();
    auto config = make_tls_server_config(identity->cert_der, identity->key_der);
    ASSERT_TRUE(config) << config.error();
    const std::string published = to_hex(mirevo::certificate_fingerprint(*identity));

    // One accept and one server handshake on the host's configuration, bounded in time.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ssl::stream<asio::ip::tcp::socket> server(io, **config);
    // Stays empty if no accept or handshake completes within the time limit, which the first
    // assertion after the join catches.
    std::optional<asio::error_code> server_result;
    acceptor.async_accept(server.next_layer(), [&](const asio::error_code& ec) {
        if (ec) {
            server_result = ec;
            return;
        }
        server.async_handshake(asio::ssl::stream_base::server,
                               [&](const asio::error_code& handshake) { server_result = handshake; });
    });
    // The handlers refer to locals of this test, so nothing may return before host.join();
    // destroying a joinable std::thread would also end the process.
    std::thread host([&] { io.run_for(5s); });

    PhoneOptions options;
    options.port = acceptor.local_endpoint().port();
    // The wrong pin has the 64 digits of a SHA-256 in hex, so it differs from a usable pin in
    // value and not in form.
    options.pin = GetParam().right_pin ? published : std::string(64, '0');
    options.tls = GetParam().tls;
    TestPhone phone(options);
    auto connected = phone.connect();
    // server_result is a plain variable written on the host's thread, so it is read only after the
    // join.
    host.join();

    ASSERT_TRUE(server_result);
    // Checked before the cases part: the phone reports the certificate it was shown even when it
    // refuses it.
    EXPECT_EQ(phone.peer_fingerprint(), published);
    if (GetParam().right_pin) {
        EXPECT_TRUE(connected) << connected.error();
        EXPECT_FALSE(*server_result) << server_result->message();
    } else {
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), "pin_mismatch");
        EXPECT_TRUE(*server_result) << "the host must see the phone abort the handshake";
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, HostTls,
                         testing::Values(HostTlsCase{"Tls13", TlsVersion::v1_3, true},
                                         HostTlsCase{"Tls12", TlsVersion::v1_2, true},
                                         HostTlsCase{"WrongPinTls13", TlsVersion::v1_3, false},
                                         HostTlsCase{"WrongPinTls12", TlsVersion::v1_2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo::test
