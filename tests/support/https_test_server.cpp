/*
 * Serves fixed replies over TLS on the loopback address, with a certificate signed by a test CA
 * made afresh for each server, whose PEM file lets a client verify it. The accept thread gives
 * each connection a worker, which reads one request after another, records each and answers it by
 * path. One mutex guards the replies, the records, the open descriptors and the stop flag, and one
 * condition variable announces both new requests and the stop. Teardown shuts the sockets, joins
 * the accept thread, then the workers, and last removes the folder.
 */
#include "tests/support/https_test_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace mirevo::testing {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void fail(const char* what) { throw std::runtime_error(std::string("test HTTPS server: ") + what); }

// The context names the certificate and its issuer, from which OpenSSL works out values such as
// "hash" and "keyid:always". X509_add_ext stores a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) fail("extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// With a null issuer and issuer key the certificate signs itself, as the CA does. The order
// matters: the subject is set before it can be copied as the issuer name, the public key before
// the extension that hashes it, and the signature comes last because it covers all the rest.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    Cert cert(X509_new());
    if (!cert) fail("X509_new");
    // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the serial's encoding needs no leading zero byte to stay positive: a
    // first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Starting an hour in the past keeps a small clock difference from making the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    X509_set_pubkey(cert.get(), key);
    if (ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's authority key identifier is copied from this one, and
        // "keyid:always" fails when the issuer has none.
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // url() names the server by its address, which a client checks against the IP entry here.
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) fail("X509_sign");
    return cert;
}

Key make_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("key generation");
    return key;
}

// BIO_get_mem_data gives a pointer into the BIO's own memory, so the text is copied before the BIO
// is freed.
std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

bool ssl_write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        // SSL_write takes an int length, so each call is given at most 1 MiB: a reply of 2.5 MiB
        // goes out in three calls.
        const int wrote = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Reads until the peer closes or the connection is shut down.
void drain(SSL* ssl) {
    char buffer[4096];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char matters: std::tolower is undefined for the negative values a plain char
    // can hold.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// SSL_CTX_free accepts null, which is what the context still is if the constructor throws before
// creating it.
struct HttpsTestServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

// Names compare without regard to case. When a header is repeated, the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return std::nullopt;
}

HttpsTestServer::HttpsTestServer() : tls_(std::make_unique<Tls>()) {
    // A client that hangs up mid-reply (a download cut at its cap, a stalled request given up)
    // must fail that reply, not kill the test process: OpenSSL's socket writes raise SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / "mirevo-https-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable string and
    // holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    folder_ = pattern;
    ca_file_ = folder_ / "ca.pem";

    const Key ca_key = make_key();
    const Cert ca = make_certificate(ca_key.get(), "Mirevo test CA", nullptr, nullptr, true);
    const Key server_key = make_key();
    const Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    {
        std::ofstream out(ca_file_, std::ios::binary);
        out << to_pem(ca.get());
        if (!out) fail("writing the CA file");
    }

    tls_->context = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificates and the key, so they outlive the
    // local pointers freed at the end of the constructor.
    if (tls_->context == nullptr || SSL_CTX_use_certificate(tls_->context, server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->context, server_key.get()) != 1 ||
        SSL_CTX_add1_chain_cert(tls_->context, ca.get()) != 1) {
        fail("TLS context");
    }

    // Started last, because the workers it launches use the finished context.
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

HttpsTestServer::~HttpsTestServer() {
    {
        // Set under the lock that accept_loop holds while it registers a client: a connection is
        // either in open_fds_ already and shut down here, or accept_loop sees the flag and closes
        // it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // A shutdown wakes a worker blocked in a read but leaves the descriptor open, and the
        // worker closes it itself.
        for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    arrived_.notify_all();
    acceptor_.request_stop();
    listener_.wake();
    if (acceptor_.joinable()) acceptor_.join();
    // With the accept thread joined nothing adds workers any more. The lock must not be held here,
    // since each worker takes it to finish.
    workers_.clear();  // joins each
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void HttpsTestServer::serve(std::string path, HttpsReply reply) {
    std::lock_guard lock(mutex_);
    // A known path is overwritten in place, so each path has one entry and the first match in
    // reply_for() is the latest reply.
    for (auto& [known, earlier] : replies_) {
        if (known == path) {
            earlier = std::move(reply);
            return;
        }
    }
    replies_.emplace_back(std::move(path), std::move(reply));
}

std::string HttpsTestServer::url(std::string_view path) const { return "https://" + host() + std::string(path); }

std::string HttpsTestServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpsTestServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool HttpsTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns at once when enough requests are already recorded. The notification sent at the stop
    // does not count as a request, because the condition is checked again.
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Returns a copy, so a worker can go on using its reply while serve() replaces the stored one.
std::optional<HttpsReply> HttpsTestServer::reply_for(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [known, reply] : replies_) {
        if (known == path) return reply;
    }
    return std::nullopt;
}

void HttpsTestServer::accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const std::optional<int> accepted = listener_.accept();
        if (!accepted) return;
        const int client = *accepted;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(client);
            return;
        }
        const std::size_t number = ++connections_;
        // Registered before the worker starts, so that the worker's finish always has an entry to
        // erase.
        open_fds_.insert(client);
        workers_.emplace_back([this, client, number] { serve_connection(client, number); });
    }
}

// Handles one connection until the client leaves, a reply calls for its end or the server stops.
// The buffer outlives each round: bytes read beyond one request are the start of the next. Every
// way out goes through finish.
void HttpsTestServer::serve_connection(int fd, std::size_t number) {
    SSL* ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    // SSL_free leaves a descriptor given by SSL_set_fd open. It is erased and closed under one
    // lock, or the destructor could shut down a number the kernel had since given to another file.
    auto finish = [&] {
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        open_fds_.erase(fd);
        ::close(fd);
    };
    if (SSL_accept(ssl) != 1) {
        finish();
        return;
    }
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
        // The head.
        std::size_t head_end;
        // The whole buffer is searched again after each read, since the blank line may arrive
        // split over two. A request already buffered needs no read at all.
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const int got = SSL_read(ssl, chunk, sizeof chunk);
            if (got <= 0) {
                finish();
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        RecordedRequest request;
        request.connection = number;
        const std::string head = buffer.substr(0, head_end);
        buffer.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        const auto second_space = request_line.find(' ', first_space + 1);
        request.method = request_line.substr(0, first_space);
        // For "POST /a?x=1 HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters
        // from 5: "/a?x=1".
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        std::size_t content_length = 0;
        // The head was cut before its final line break, so the last header runs to the end of the
        // string, and finding no further break ends the loop. line_end moves on before the colon
        // check, so a line without a colon is skipped without looping on it.
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::string value(trim(std::string_view(line).substr(colon + 1)));
            if (lower(name) == "content-length") content_length = std::stoul(value);
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        // The body.
        while (buffer.size() < content_length) {
            // Part or all of the body may have come with the head; only a shortfall is read.
            // Without a Content-Length the body counts as empty.
            const int got = SSL_read(ssl, chunk, sizeof chunk);
            if (got <= 0) {
                finish();
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        request.body = buffer.substr(0, content_length);
        buffer.erase(0, content_length);
        // Replies are looked up without the query, "/a" for "/a?x=1", while the record keeps the
        // full target.
        const std::string path = request.target.substr(0, request.target.find('?'));
        {
            std::lock_guard lock(mutex_);
            // Recorded before any reply is sent, so a test can wait for a request that is delayed
            // or never answered.
            requests_.push_back(std::move(request));
        }
        arrived_.notify_all();

        HttpsReply reply = reply_for(path).value_or(HttpsReply{.status = 404, .body = "not found"});
        if (reply.never_answer) {
            drain(ssl);
            finish();
            return;
        }
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            // Waiting on the condition instead of sleeping lets the destructor cut the delay
            // short. New requests wake it too, but only the stop ends it early; a timeout gives
            // false and the reply goes out.
            if (arrived_.wait_for(lock, reply.delay, [&] { return stopping_; })) {
                // finish takes the same mutex, so it must be released first or the worker would
                // deadlock.
                lock.unlock();
                finish();
                return;
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
        if (!reply.close_delimited) {
            out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
        } else {
            out += "Connection: close\r\n";
        }
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "\r\n";
        // The announced length does not follow send_only: a body of 100 bytes with send_only 10
        // says 100, sends 10 and then closes, which the client sees as a body cut short.
        const std::size_t body_bytes = std::min(reply.send_only.value_or(reply.body.size()), reply.body.size());
        out.append(reply.body, 0, body_bytes);
        if (!ssl_write_all(ssl, out)) {
            finish();
            return;
        }
        if (reply.stall) {
            // Holds the connection open without sending, until the client closes it or the
            // destructor shuts the socket.
            drain(ssl);
            finish();
            return;
        }
        if (reply.send_only || reply.close_delimited) {
            // Sends the TLS close alert first, so the client can tell a deliberate end from a
            // dropped connection. Replies that do not get here leave the connection open for the
            // next request.
            SSL_shutdown(ssl);
            finish();
            return;
        }
    }
}

}  // namespace mirevo::testing
