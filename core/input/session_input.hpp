#pragma once
// The input gate of one phone session, shared (std::shared_ptr) by the session's entry in
// the server state, every message of the session still in the input channel, and the pump.
//
// Threads: the session task and the server's UDP loop reserve; the input channel gives a
// reservation back when the pump takes the message off; the session close path clears
// the active flag; the pump and the injector read it. Everything but the number is atomic.
#include <atomic>
#include <cstdint>

namespace mirevo {

class SessionInput {
public:
    explicit SessionInput(std::uint64_t session_number) noexcept : session_number_(session_number) {}
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // The session's number: the key of its state in the pump and the owner of its gamepad.
    [[nodiscard]] std::uint64_t session_number() const noexcept { return session_number_; }

    // How many of this session's Report, Motion, Text and Layout messages wait in the
    // input channel.
    [[nodiscard]] std::uint64_t queued() const noexcept { return queued_.load(std::memory_order_acquire); }

    // Counts one more waiting message unless `limit` or more already wait; false (and
    // nothing counted) then. The check and the count are one atomic step, so a sender with
    // a low limit (motion datagrams) never makes one with a higher limit see a count that
    // was never really reached.
    [[nodiscard]] bool try_reserve(std::uint64_t limit) noexcept {
        std::uint64_t current = queued_.load(std::memory_order_relaxed);
        do {
            if (current >= limit) return false;
        } while (!queued_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                                std::memory_order_relaxed));
        return true;
    }

    // Counts one more waiting message whatever the count.
    void reserve() noexcept { queued_.fetch_add(1, std::memory_order_acq_rel); }

    // One counted message has left the input channel (or was never sent after all).
    // InputReceiver calls this itself for every message it hands out.
    void release() noexcept { queued_.fetch_sub(1, std::memory_order_acq_rel); }

    // Whether input of this session is still wanted. Cleared once, by the session close
    // path before it sends SessionEnded; never set again.
    [[nodiscard]] bool active() const noexcept { return active_.load(std::memory_order_acquire); }
    void deactivate() noexcept { active_.store(false, std::memory_order_release); }

    // The flag itself, for the injector, which looks at it between typed characters.
    [[nodiscard]] const std::atomic<bool>& active_flag() const noexcept { return active_; }

private:
    const std::uint64_t session_number_;
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<bool> active_{true};
};

}  // namespace mirevo
