#pragma once
// A TCP listener on 127.0.0.1, on a port the kernel picks, whose wait for the next client can
// be ended from another thread: the accepting side of the tests' HTTP and HTTPS servers.
#include <cstdint>
#include <optional>

namespace mirevo::testing {

class LoopbackListener {
public:
    LoopbackListener();  // listening when it returns; throws std::runtime_error when it cannot
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Waits for the next client and gives its socket (close-on-exec), which the caller closes.
    // None once wake() was called, or when the listener fails.
    [[nodiscard]] std::optional<int> accept();
    // Ends the wait of accept() on any thread, and every later one.
    void wake();
    // Readable once wake() was called: for a server that also waits on a client's socket.
    [[nodiscard]] int wake_fd() const { return wake_[0]; }

private:
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

}  // namespace mirevo::testing
