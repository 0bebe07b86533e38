/*
 * Answers plain HTTP from one thread, which takes a client from the listener, reads its request up
 * to the blank line, notes the target and sends the reply set for it. Since the next client is
 * accepted only after the last is closed, a stalled reply holds up later ones. The test's calls
 * and this thread share the replies and the recorded targets under one mutex. While it waits on a
 * client, the thread also polls the listener's wake descriptor, so the destructor can cut the wait
 * short.
 */
#include "tests/support/http_test_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace mirevo::testing {
namespace {

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// send() may take only part of the bytes, so the loop drops what went and sends the rest.
// MSG_NOSIGNAL turns a client that hung up into a false result instead of a SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

HttpTestServer::HttpTestServer() {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

HttpTestServer::~HttpTestServer() {
    // The stop is requested before the wake, so that a loop that wakes finds it already set.
    thread_.request_stop();
    listener_.wake();
    thread_.join();
}

void HttpTestServer::serve(std::string path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_.emplace_back(std::move(path), std::move(reply));
}

std::string HttpTestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<HttpReply> HttpTestServer::reply_for(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // serve() appends, so the search runs from the newest: a later reply for a path replaces an
    // earlier one.
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
        if (it->first == path) return it->second;
    }
    return std::nullopt;
}

void HttpTestServer::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const std::optional<int> client = listener_.accept();
        if (!client) return;
        answer(*client, stop);
        ::close(*client);
    }
}

void HttpTestServer::answer(int client, const std::stop_token& stop) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 64 * 1024) {
        pollfd fds[2] = {{client, POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
        // Five seconds of silence, a poll error or a wake gives the client up without a reply, and
        // run() closes it.
        if (::poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) return;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    // "GET /path HTTP/1.1"
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a". A
    // query stays part of the target and must match too.
    const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
    }

    HttpReply reply = reply_for(target).value_or(HttpReply{.status = 404, .body = "not here"});
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    if (!reply.close_delimited) {
        head += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    // Never more than the body holds: a send_only of 10 on a body of 4 bytes sends 4.
    const std::size_t body_bytes = std::min(reply.send_only.value_or(reply.body.size()), reply.body.size());
    if (!send_all(client, head) || !send_all(client, std::string_view(reply.body).substr(0, body_bytes))) return;

    if (reply.stall) {
        // Until the client gives up: its end of the connection closes (a read of 0 bytes).
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{client, POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents != 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) return;
        }
    }
    ::shutdown(client, SHUT_WR);
}

}  // namespace mirevo::testing
