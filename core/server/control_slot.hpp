#pragma once
// The close-request slot of one phone session: a single value that closers store and the
// session task waits for. A store replaces the value and wakes the receiver, which sees
// the latest one. The receiving end stays with the session task; the sending end lives
// in the session's entry of the server state, and close_phone_session stores through it.
//
// Threads: stores come from any thread (another session's attach, a command, the quit
// sequence); the receiver is used by the session task alone.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirevo {

// What a closer asks of a session. The session treats every value but 1, 2 and 3 like
// Other, and so a slot whose senders are all gone without a store.
enum class CloseCode : std::uint8_t {
    None = 0,  // the slot's value before any store; never stored
    TakenOver = 1,
    HostDisconnected = 2,
    Revoked = 3,
    Other = 4,  // any other reason, "quit" among them
};

namespace detail {
struct ControlCore {
    std::mutex mutex;
    std::condition_variable changed;
    CloseCode value = CloseCode::None;
    std::uint64_t version = 0;  // bumped by every store
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> waiter;
};
}  // namespace detail

class ControlReceiver;

class ControlSender {
public:
    ControlSender() = default;  // not connected
    ControlSender(ControlSender&& other) noexcept : core_(std::move(other.core_)) {}
    ControlSender& operator=(ControlSender&& other) noexcept {
        if (this != &other) {
            detach();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ControlSender(const ControlSender&) = delete;
    ControlSender& operator=(const ControlSender&) = delete;
    ~ControlSender() { detach(); }

    // Stores `code` and wakes the session task. False, and nothing stored, when the task
    // has already let go of its receiver (or this sender is not connected).
    bool store(CloseCode code) {
        if (!core_) return false;
        std::function<void()> wake;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return false;
            core_->value = code;
            ++core_->version;
            wake = std::exchange(core_->waiter, nullptr);
        }
        core_->changed.notify_all();
        if (wake) wake();
        return true;
    }

    // Whether the session task still holds its receiver.
    [[nodiscard]] bool receiver_alive() const {
        if (!core_) return false;
        std::lock_guard lock(core_->mutex);
        return core_->receiver_alive;
    }

private:
    friend std::pair<ControlSender, ControlReceiver> make_control_slot();
    explicit ControlSender(std::shared_ptr<detail::ControlCore> core) : core_(std::move(core)) {}
    void detach();

    std::shared_ptr<detail::ControlCore> core_;
};

class ControlReceiver {
public:
    ControlReceiver() = default;  // not connected: reads as closed
    ControlReceiver(ControlReceiver&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
    ControlReceiver& operator=(ControlReceiver&& other) noexcept {
        if (this != &other) {
            detach();
            core_ = std::move(other.core_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ControlReceiver(const ControlReceiver&) = delete;
    ControlReceiver& operator=(const ControlReceiver&) = delete;
    ~ControlReceiver() { detach(); }

    // The value stored since the last poll (the latest one when there were several); when
    // there was none and every sender is gone, CloseCode::Other; else nullopt (go on).
    [[nodiscard]] std::optional<CloseCode> poll();

    // Blocks until poll() would give a value, and gives it.
    [[nodiscard]] CloseCode wait();

    // For async_wait_ready (async_ready.hpp): calls `wake` once when poll() would give a
    // value, at once when it would already.
    void on_ready(std::function<void()> wake);
    void cancel_wait();

private:
    friend std::pair<ControlSender, ControlReceiver> make_control_slot();
    explicit ControlReceiver(std::shared_ptr<detail::ControlCore> core) : core_(std::move(core)) {}
    std::optional<CloseCode> poll_locked();
    void detach();

    std::shared_ptr<detail::ControlCore> core_;
    std::uint64_t seen_ = 0;
};

// A new slot holding CloseCode::None, with one sender.
[[nodiscard]] std::pair<ControlSender, ControlReceiver> make_control_slot();

}  // namespace mirevo
