/*
 * Opens a loopback TCP socket and a pipe, and waits on both at once, so that a byte in the pipe
 * ends the wait for a client. The constructor either has socket, pipe and port ready or throws.
 * accept() polls both descriptors and wake() writes the byte, which accept() never reads back.
 */
#include "tests/support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace mirevo::testing {

LoopbackListener::LoopbackListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind lets the kernel choose one and getsockname then
    // writes the real number over it. A constructor that throws gets no destructor call, so the
    // socket has to be closed here.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::optional<int> LoopbackListener::accept() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // The pipe is checked before the listener, so a wake wins over a client that is waiting
        // too.
        if (fds[1].revents != 0) return std::nullopt;  // the byte stays: every later wait ends too
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) return client;
    }
}

void LoopbackListener::wake() {
    const char byte = 0;
    [[maybe_unused]] const auto wrote = ::write(wake_[1], &byte, 1);
}

}  // namespace mirevo::testing
