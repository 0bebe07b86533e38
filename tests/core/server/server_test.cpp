// create_server: the identity in its three forms, the server's starting values, the TLS
// configuration (handshakes in memory, no network), and the event broadcast as the
// application sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/crypto/digest.hpp"
#include "core/server/tls_config.hpp"
#include "core/store/identity.hpp"
#include "tests/core/server/server_fixture.hpp"

namespace mirevo::test {
namespace {

// Starts servers on a scratch folder and compares what they expose with what lies on disk, then
// uses the same server for TLS handshakes and events. The fixture's SetUp has already created one
// server, so identity.bin exists before a fixture test begins; this helper opens it with the
// fixture's sealer as the independent value to compare with. The TLS tests drive a client and the
// server's configuration against each other in memory, and a second table spoils the certificate
// or key before a configuration is built. The last tests read the broadcast through receivers,
// where the moment of subscribing and the queue's capacity decide what arrives.
Identity stored_identity(const TempAppFolder& folder, const platform::Sealer& sealer) {
    auto opened = sealer.open(read_file(folder.path() / "identity.bin"));
    EXPECT_TRUE(opened.has_value());
    auto identity = deserialize_identity(opened.value_or(""));
    EXPECT_TRUE(identity.has_value());
    return identity.value_or(Identity{});
}

TEST_F(ServerFixture, CreateServerDerivesTheLinkFormsOfTheStoredIdentity) {
    const Identity identity = stored_identity(folder_, *sealer_);
    EXPECT_EQ(server_->host_id, identity.host_id);
    EXPECT_TRUE(is_lower_hex(server_->host_id, 16));
    // The hash covers the DER bytes of the certificate, so it can be recomputed from what a TLS
    // peer presents. Its 32 bytes give the 64 hex digits checked below.
    EXPECT_EQ(server_->fingerprint, sha256_digest(std::span<const std::uint8_t>(identity.cert_der)));
    EXPECT_EQ(server_->fingerprint_hex, to_hex(server_->fingerprint));
    EXPECT_TRUE(is_lower_hex(server_->fingerprint_hex, 64));
    ASSERT_NE(server_->tls_config, nullptr);
}

TEST_F(ServerFixture, StartingTwiceOnOneFolderKeepsTheHostIdentity) {
    // These are copies because start() replaces server_, and references into the old server would
    // dangle.
    const std::string host_id = server_->host_id;
    const Sha256Digest fingerprint = server_->fingerprint;
    const std::string fingerprint_hex = server_->fingerprint_hex;
    start({});
    EXPECT_EQ(server_->host_id, host_id);
    EXPECT_EQ(server_->fingerprint, fingerprint);
    EXPECT_EQ(server_->fingerprint_hex, fingerprint_hex);
}

TEST_F(ServerFixture, ANewServerStartsClosedIdleAndUnannounced) {
    // SetUp has already started a server with no phones; this second start replaces it, so the
    // values below belong to a server created over an existing identity.
    start({make_phone(1), make_phone(2)});
    const Server& s = *server_;
    EXPECT_EQ(s.config.pc_name, "Desk");
    EXPECT_EQ(s.config.kind, "windows");
    EXPECT_EQ(s.config.tcp_port, 47820);
    EXPECT_EQ(s.config.udp_port, 47821);
    EXPECT_EQ(pc_name(s), "Desk");
    EXPECT_EQ(s.udp_bound_port.load(), 0);
    EXPECT_TRUE(s.discovery_enabled.load());
    EXPECT_FALSE(s.listening.load());
    EXPECT_FALSE(s.preset_mirror_enabled.load());
    EXPECT_FALSE(s.blocked_app.lock()->has_value());
    EXPECT_TRUE(s.bt_view.lock()->empty());
    EXPECT_TRUE(s.bt_carries.lock()->empty());
    EXPECT_TRUE(s.bt_linked.lock()->empty());

    // The guard stays in scope to the end of the test, so all the state fields are read under one
    // lock. The lock() calls above are temporaries that release at the end of their own statement.
    auto state = s.state.lock();
    // Comparing whole vectors checks the order of the records as well as their contents.
    EXPECT_EQ(state->store.phones, (std::vector<Phone>{make_phone(1), make_phone(2)}));
    EXPECT_EQ(state->store.folder, folder_.path());
    EXPECT_FALSE(state->pending_sas.has_value());
    EXPECT_TRUE(state->pending.empty());
    EXPECT_FALSE(state->window.deadline.has_value());
    EXPECT_EQ(state->window.generation, 0u);
    EXPECT_EQ(state->window.attempts, 0u);
    EXPECT_EQ(state->window.in_flight, 0u);
    EXPECT_TRUE(state->window.attempts_by_address.empty());
    // Drawn from the random source (all zero has odds of 2^-128).
    EXPECT_TRUE(std::any_of(state->window.secret.begin(), state->window.secret.end(), [](auto b) { return b != 0; }));
    EXPECT_TRUE(state->failures.empty());
    EXPECT_TRUE(state->sessions.empty());
    EXPECT_EQ(state->pairings_in_progress, 0u);
    EXPECT_EQ(state->sas_requests, 0u);
    EXPECT_EQ(state->connections, 0u);
    EXPECT_FALSE(state->closed);
    EXPECT_FALSE(state->updating);
    EXPECT_FALSE(state->limit);
}

TEST_F(ServerFixture, TwoServersDrawDifferentWindowSecrets) {
    // The secret is copied out, and the temporary lock ends with this statement, before start()
    // replaces the server that owns the state.
    const auto first = server_->state.lock()->window.secret;
    start({});
    EXPECT_NE(server_->state.lock()->window.secret, first);
}

TEST_F(ServerFixture, AnIdentityThatDoesNotOpenFailsTheStartAndStaysUntouched) {
    // The first server goes before the file is read, so the bytes in `before` are compared with
    // the effect of the failing create_server alone.
    server_.reset();
    const std::string before = read_file(folder_.path() / "identity.bin");
    // Built with a value of its own, so it cannot open what the fixture's sealer sealed.
    auto other_user = std::make_shared<platform::FakeSealer>(0x33);
    auto channel = make_input_channel();
    auto created = create_server(test_config(), PhoneStore{folder_.path(), {}, other_user},
                                 std::move(channel.sender), clock_);
    ASSERT_FALSE(created.has_value());
    EXPECT_FALSE(created.error().empty());
    // A start that answered an unreadable identity by writing a new one would silently change the
    // host's id and fingerprint; equal bytes rule that out.
    EXPECT_EQ(read_file(folder_.path() / "identity.bin"), before);
}

// Uses its own folder instead of the fixture, whose SetUp would already have written an identity
// and so left nothing to seal for the first time.
TEST(CreateServer, AFirstStartWhoseIdentityCannotBeSealedBuildsNothing) {
    ScratchFolder folder;
    auto sealer = std::make_shared<platform::FakeSealer>();
    sealer->set_fail_seal(true);
    auto channel = make_input_channel();
    auto created = create_server(test_config(), PhoneStore{folder.path(), {}, sealer}, std::move(channel.sender),
                                 std::make_shared<platform::FakeClock>());
    ASSERT_FALSE(created.has_value());
    EXPECT_NE(created.error().find("os error"), std::string::npos) << created.error();
    // The failed start must leave no file behind, or the next start would find an identity that
    // was never completed.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "identity.bin"));
}

// --- TLS configuration -------------------------------------------------------------

struct SslFree {
    // SSL_free also releases the BIOs attached with SSL_set_bio, which is why handshake() never
    // frees them itself.
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct CtxFree {
    // Each SSL holds its own reference to its context, so the order in which the two owners are
    // destroyed does not matter.
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// An aggregate filled by position in the case table: {TLS1_2_VERSION, TLS1_2_VERSION, false} pins
// the client to TLS 1.2 and offers no ALPN.
struct ClientOptions {
    int min_version = 0;  // 0: the library's default
    int max_version = 0;
    bool offer_alpn = false;
};

// What the client saw. The other fields are filled only after both sides finish, so with ok false
// they keep their defaults and say nothing about the connection.
struct HandshakeResult {
    bool ok = false;
    int version = 0;
    int peer_chain_length = 0;
    std::vector<std::uint8_t> peer_certificate;
    bool alpn_agreed = false;
    bool certificate_requested = false;
};

// Runs a whole handshake between a client and the server configuration over a memory
// BIO pair.
HandshakeResult handshake(asio::ssl::context& server_config, const ClientOptions& options) {
    std::unique_ptr<SSL_CTX, CtxFree> client_ctx(SSL_CTX_new(TLS_client_method()));
    // Let the client try old versions, so that the refusal is the server's.
    SSL_CTX_set_security_level(client_ctx.get(), 0);
    SSL_CTX_set_cipher_list(client_ctx.get(), "DEFAULT:@SECLEVEL=0");
    if (options.min_version) SSL_CTX_set_min_proto_version(client_ctx.get(), options.min_version);
    if (options.max_version) SSL_CTX_set_max_proto_version(client_ctx.get(), options.max_version);
    // A lambda with captures cannot become the plain function pointer OpenSSL takes, so the flag
    // is static, and it is reset on each call to keep one handshake's answer out of the next.
    static bool requested = false;
    requested = false;
    // OpenSSL calls this on the client when the server asks for a certificate. Returning 0 means
    // none is supplied, and the handshake carries on.
    SSL_CTX_set_client_cert_cb(client_ctx.get(), [](SSL*, X509**, EVP_PKEY**) -> int {
        requested = true;
        return 0;
    });

    std::unique_ptr<SSL, SslFree> client(SSL_new(client_ctx.get()));
    std::unique_ptr<SSL, SslFree> server(SSL_new(server_config.native_handle()));
    if (options.offer_alpn) {
        // ALPN's wire form puts a length byte before each name: 2 for "h2", 8 for "http/1.1", 12
        // bytes in all. The size passed below leaves out the literal's terminating zero.
        static const unsigned char protos[] = "\x02h2\x08http/1.1";
        SSL_set_alpn_protos(client.get(), protos, sizeof protos - 1);
    }
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    // What one end writes the other end reads; a size of 0 selects OpenSSL's default buffer.
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    // One BIO serves for both reading and writing, and the SSL takes ownership of it.
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    HandshakeResult result;
    bool client_done = false;
    bool server_done = false;
    // Each side runs until it needs bytes from the other. In TLS 1.3 the client sends its hello
    // and waits, the server answers and waits, and both finish in round two. The limit of 20 keeps
    // a stalled exchange from looping forever.
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
        if (!client_done) {
            const int r = SSL_do_handshake(client.get());
            if (r == 1) {
                client_done = true;
            } else if (SSL_get_error(client.get(), r) != SSL_ERROR_WANT_READ) {
                // WANT_READ only means that it is the other side's turn; a different error ends
                // the attempt with ok still false.
                return result;
            }
        }
        if (!server_done) {
            const int r = SSL_do_handshake(server.get());
            if (r == 1) {
                server_done = true;
            } else if (SSL_get_error(server.get(), r) != SSL_ERROR_WANT_READ) {
                return result;
            }
        }
    }
    if (!(client_done && server_done)) return result;
    result.ok = true;
    result.version = SSL_version(client.get());
    // On the client side this chain includes the server's own certificate, so a server sending
    // just that one gives a length of 1. The pointer is borrowed and must not be freed.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
    result.peer_chain_length = chain ? sk_X509_num(chain) : 0;
    if (X509* peer = SSL_get0_peer_certificate(client.get())) {
        unsigned char* der = nullptr;
        // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
        // after the copy.
        const int length = i2d_X509(peer, &der);
        result.peer_certificate.assign(der, der + length);
        OPENSSL_free(der);
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    // The name points into the SSL's own memory and is not freed; a length of 0 means that no
    // protocol was agreed.
    SSL_get0_alpn_selected(client.get(), &alpn, &alpn_length);
    result.alpn_agreed = alpn_length != 0;
    result.certificate_requested = requested;
    return result;
}

struct TlsCase {
    const char* label;
    ClientOptions client;
    bool ok;
    int version;
};

// WithParamInterface adds GetParam() without a second ::testing::Test base, which ServerFixture
// already brings in.
class TlsConfiguration : public ServerFixture, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsConfiguration, AcceptsTls12And13WithTheOneHostCertificateOnly) {
    const TlsCase& c = GetParam();
    const HandshakeResult result = handshake(*server_->tls_config, c.client);
    ASSERT_EQ(result.ok, c.ok);
    // Refused cases stop here, so the version 0 in their rows is never compared.
    if (!c.ok) return;
    EXPECT_EQ(result.version, c.version);
    EXPECT_EQ(result.peer_chain_length, 1);
    EXPECT_EQ(result.peer_certificate, stored_identity(folder_, *sealer_).cert_der);
    EXPECT_EQ(sha256_digest(std::span<const std::uint8_t>(result.peer_certificate)), server_->fingerprint);
    EXPECT_FALSE(result.certificate_requested);
    EXPECT_FALSE(result.alpn_agreed);
}

// "tls_1_1_refused" lets the client offer both 1.0 and 1.1, while "tls_1_0_refused" pins it to
// 1.0. Labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Versions, TlsConfiguration,
    ::testing::Values(TlsCase{"default_client_gets_1_3", {}, true, TLS1_3_VERSION},
                      TlsCase{"tls_1_2", {TLS1_2_VERSION, TLS1_2_VERSION, false}, true, TLS1_2_VERSION},
                      TlsCase{"tls_1_3", {TLS1_3_VERSION, TLS1_3_VERSION, false}, true, TLS1_3_VERSION},
                      TlsCase{"alpn_offered_none_agreed", {0, 0, true}, true, TLS1_3_VERSION},
                      TlsCase{"tls_1_2_with_alpn", {TLS1_2_VERSION, TLS1_2_VERSION, true}, true, TLS1_2_VERSION},
                      TlsCase{"tls_1_1_refused", {TLS1_VERSION, TLS1_1_VERSION, false}, false, 0},
                      TlsCase{"tls_1_0_refused", {TLS1_VERSION, TLS1_VERSION, false}, false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

struct BadTlsInput {
    const char* label;
    std::function<void(Identity&)> spoil;
    std::string error;
};

class TlsConfigurationErrors : public ::testing::TestWithParam<BadTlsInput> {};

TEST_P(TlsConfigurationErrors, ABadCertificateOrKeyIsAnError) {
    // Each row starts from a newly generated, matching pair, so the part changed by spoil is the
    // only cause of the error.
    auto identity = generate_identity();
    ASSERT_TRUE(identity.has_value());
    GetParam().spoil(*identity);
    auto config = make_tls_server_config(identity->cert_der, identity->key_der);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), GetParam().error);
}

// DER parsers such as d2i_X509 read one certificate and ignore what follows, so the trailing-byte
// row needs the whole length to be checked. In the last row the certificate and the key are each
// well formed, and only comparing them finds the mismatch.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TlsConfigurationErrors,
    ::testing::Values(
        BadTlsInput{"empty_certificate", [](Identity& id) { id.cert_der.clear(); }, "bad certificate"},
        BadTlsInput{"truncated_certificate", [](Identity& id) { id.cert_der.resize(id.cert_der.size() - 1); },
                    "bad certificate"},
        BadTlsInput{"trailing_bytes_after_certificate", [](Identity& id) { id.cert_der.push_back(0); },
                    "bad certificate"},
        BadTlsInput{"empty_key", [](Identity& id) { id.key_der.clear(); }, "bad private key"},
        BadTlsInput{"truncated_key", [](Identity& id) { id.key_der.resize(40); }, "bad private key"},
        BadTlsInput{"key_of_another_identity",
                    [](Identity& id) { id.key_der = generate_identity()->key_der; },
                    "key does not match certificate"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- the event broadcast as the application sees it ---------------------------------

TEST_F(ServerFixture, EventsBeforeTheFirstSubscriptionReachNobody) {
    server_events_ = BroadcastReceiver<ServerEvent>();  // no receiver at all
    broadcast(*server_, ServerEvent{ServerEvent::Changed{}});
    // A receiver starts at the moment it subscribes: the Changed event sent just before is not
    // replayed, while PairingOpened, sent afterwards, arrives.
    auto receiver = subscribe_events(*server_);
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    broadcast(*server_, ServerEvent{ServerEvent::PairingOpened{}});
    EXPECT_EQ(receiver.try_receive(), std::optional<Received<ServerEvent>>(ServerEvent{ServerEvent::PairingOpened{}}));
}

TEST_F(ServerFixture, AReceiverThatMissed65EventsIsToldAndGetsTheNewest64) {
    // One more than the queue keeps: request 1 is pushed out and requests 2 to 65 remain.
    for (std::uint64_t request = 1; request <= 65; ++request) {
        broadcast(*server_, ServerEvent{ServerEvent::SasEnded{request}});
    }
    // The loss is reported once, with the number of events missed, ahead of the oldest one still
    // held.
    EXPECT_EQ(server_events_.try_receive(), std::optional<Received<ServerEvent>>(Lagged{1}));
    for (std::uint64_t request = 2; request <= 65; ++request) {
        EXPECT_EQ(server_events_.try_receive(),
                  std::optional<Received<ServerEvent>>(ServerEvent{ServerEvent::SasEnded{request}}));
    }
    EXPECT_EQ(server_events_.try_receive(), std::nullopt);
}

TEST_F(ServerFixture, DroppingTheServerClosesTheBroadcastAfterWhatWasSent) {
    broadcast(*server_, ServerEvent{ServerEvent::ListenerChanged{}});
    // Destroying the server ends the sending side, but the queued event is still delivered first,
    // and only then does the receiver see Closed.
    server_.reset();
    EXPECT_EQ(server_events_.receive(), Received<ServerEvent>(ServerEvent{ServerEvent::ListenerChanged{}}));
    EXPECT_EQ(server_events_.receive(), Received<ServerEvent>(Closed{}));
}

struct KindCase {
    ServerEvent event;
    int number;
    const char* name;
};

class ServerEventKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ServerEventKinds, EachKindHasItsNumberAndTravelsWhole) {
    const KindCase& c = GetParam();
    EXPECT_EQ(static_cast<int>(c.event.kind()), c.number);
    EXPECT_STREQ(server_event_kind_name(c.event.kind()), c.name);
    // Texts are owned copies: the received event equals what was sent, member by member.
    auto sender = make_broadcast<ServerEvent>(server_event_capacity);
    // Subscribed before the send, since a receiver gets nothing sent earlier.
    auto receiver = sender.subscribe();
    ASSERT_TRUE(sender.send(c.event));
    EXPECT_EQ(receiver.try_receive(), std::optional<Received<ServerEvent>>(c.event));
}

using E = ServerEvent;
// PairingResult appears twice, with and without a method, to cover the optional. The row index in
// the test name keeps the two apart, as PairingResult_6 and PairingResult_7.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ServerEventKinds,
    ::testing::Values(
        KindCase{E{E::SessionStarted{"id1", "Pixel", "android", "1.2.3", "aid", true, false, true, false}}, 0,
                 "SessionStarted"},
        KindCase{E{E::SessionEnded{"id1", "timeout"}}, 1, "SessionEnded"},
        KindCase{E{E::SasRequested{7, "Pixel", "Pixel 8", "012 345"}}, 2, "SasRequested"},
        KindCase{E{E::SasEnded{7}}, 3, "SasEnded"},
        KindCase{E{E::Changed{}}, 4, "Changed"},
        KindCase{E{E::PairingOpened{}}, 5, "PairingOpened"},
        KindCase{E{E::PairingResult{"paired", "qr"}}, 6, "PairingResult"},
        KindCase{E{E::PairingResult{"expired", std::nullopt}}, 6, "PairingResult"},
        KindCase{E{E::ListenerChanged{}}, 7, "ListenerChanged"},
        KindCase{E{E::Refused{"bad_proof"}}, 8, "Refused"},
        KindCase{E{E::PhoneChanged{"id1"}}, 9, "PhoneChanged"},
        KindCase{E{E::PresetsChanged{}}, 10, "PresetsChanged"},
        KindCase{E{E::PresetInteraction{}}, 11, "PresetInteraction"},
        KindCase{E{E::WakeBluetooth{"id1", 42}}, 12, "WakeBluetooth"}),
    [](const auto& info) { return std::string(info.param.name) + "_" + std::to_string(info.index); });

}  // namespace
}  // namespace mirevo::test
