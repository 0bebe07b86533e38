#pragma once
// An HTTPS/1.1 server on 127.0.0.1 (a port picked by the kernel) for the program's HTTP client.
// It makes its own test CA at construction, with a server certificate for 127.0.0.1 and
// "localhost", and writes the CA to a PEM file that the client under test trusts. Another
// server's CA file does not fit this server: that is the untrusted case.
//
// It answers fixed replies by path (404 for a path it has none for), keeps a connection open
// for further requests until the client closes it, and records every request (method, target,
// headers, body, and which connection carried it) and every accepted connection.
//
// Threads: accepts on a thread of its own and serves each connection on another; every
// method may be called at any time. The destructor shuts every connection down.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_listener.hpp"

namespace mirevo::testing {

struct HttpsReply {
    int status = 200;
    std::string body{};
    // The Content-Length sent; by default the body's size. With close_delimited none is sent
    // and the body ends with the connection.
    std::optional<std::size_t> content_length{};
    bool close_delimited = false;
    // Send only this many bytes of the body, then close the connection (a body cut short).
    std::optional<std::size_t> send_only{};
    // Read the request and never answer; the connection stays open until the client leaves.
    bool never_answer = false;
    // After the head and the bytes sent, send nothing more and keep the connection open.
    bool stall = false;
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, std::string>> headers{};
};

struct RecordedRequest {
    std::size_t connection = 0;  // 1 for the first accepted connection, and so on
    std::string method{};
    std::string target{};
    std::vector<std::pair<std::string, std::string>> headers{};  // names as sent
    std::string body{};
    // The value of the first header of that name (case-insensitive), if any.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class HttpsTestServer {
public:
    HttpsTestServer();  // listening when it returns; throws std::runtime_error when it cannot
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Answers `path` with `reply` from now on, in place of an earlier reply for it.
    void serve(std::string path, HttpsReply reply);
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path) const;
    // "127.0.0.1:<port>".
    [[nodiscard]] std::string host() const;
    // The PEM file of the CA that signed this server's certificate.
    [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t connections() const;
    // Waits until at least `count` requests arrived; false when `limit` passed first.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct Tls;
    void accept_loop(std::stop_token stop);
    void serve_connection(int fd, std::size_t number);
    std::optional<HttpsReply> reply_for(const std::string& path) const;

    std::unique_ptr<Tls> tls_;
    std::filesystem::path folder_;
    std::filesystem::path ca_file_;
    LoopbackListener listener_;
    std::uint16_t port_ = listener_.port();
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::pair<std::string, HttpsReply>> replies_;
    std::vector<RecordedRequest> requests_;
    std::size_t connections_ = 0;
    std::set<int> open_fds_;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;
    std::jthread acceptor_;
};

}  // namespace mirevo::testing
