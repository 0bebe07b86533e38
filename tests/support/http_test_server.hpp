#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (a port picked by the kernel) that answers fixed
// replies by path, one connection at a time, each closed after its reply. Enough for an HTTP
// client under test: whole, short, over-long, close-delimited and stalled bodies, error
// statuses and redirects. Paths it has no reply for get 404.
//
// Threads: serves on a thread of its own; serve() and requests() may be called at any time.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_listener.hpp"

namespace mirevo::testing {

struct HttpReply {
    int status = 200;
    std::string body{};
    // The Content-Length sent; by default the body's size. With close_delimited none is sent
    // and the end of the body is the end of the connection.
    std::optional<std::size_t> content_length{};
    bool close_delimited = false;
    // Send only this many bytes of the body, then close (a body cut short).
    std::optional<std::size_t> send_only{};
    // After the headers and the bytes sent, send nothing more and keep the connection open
    // until the client goes away (or the server ends).
    bool stall = false;
    std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Location", url}
};

class HttpTestServer {
public:
    HttpTestServer();  // listening when it returns; throws std::runtime_error when it cannot
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    void serve(std::string path, HttpReply reply);
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path) const;
    // The request targets received so far, in order.
    [[nodiscard]] std::vector<std::string> requests() const;

private:
    void run(std::stop_token stop);
    void answer(int client, const std::stop_token& stop);
    std::optional<HttpReply> reply_for(const std::string& path) const;

    LoopbackListener listener_;
    std::uint16_t port_ = listener_.port();
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, HttpReply>> replies_;
    std::vector<std::string> requests_;
    std::jthread thread_;
};

}  // namespace mirevo::testing
