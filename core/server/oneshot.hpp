#pragma once
// A channel for one value, sent at most once: the answer to a code confirmation, the
// eviction signal of a pending connection. Either end may be dropped at any time; a
// receiver whose sender went without sending gets Closed, which is how "not evicted, the
// connection just left the list" and "nobody will answer" look.
//
// Threads: the ends may live on different threads; each end is used by one at a time.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/server/channel_status.hpp"

namespace mirevo {

template <class T>
using OneShotResult = std::variant<T, Closed>;

namespace detail {
template <class T>
struct OneShotCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> waiter;
};
}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;  // not connected
    OneShotSender(OneShotSender&& other) noexcept : core_(std::move(other.core_)) {}
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            finish(std::nullopt);
            core_ = std::move(other.core_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { finish(std::nullopt); }

    // Sends the value and lets go of the channel. False when the receiver was already
    // gone (or this sender was used or never connected); the caller may ignore that.
    bool send(T value) { return finish(std::move(value)); }

    [[nodiscard]] bool connected() const noexcept { return core_ != nullptr; }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}

    bool finish(std::optional<T> value) {
        if (!core_) return false;
        auto core = std::move(core_);
        std::function<void()> wake;
        bool delivered = false;
        {
            std::lock_guard lock(core->mutex);
            core->sender_alive = false;
            if (value && core->receiver_alive) {
                core->value = std::move(value);
                delivered = true;
            }
            wake = std::exchange(core->waiter, nullptr);
        }
        core->ready.notify_all();
        if (wake) wake();
        return delivered;
    }

    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;  // not connected: reads as Closed
    OneShotReceiver(OneShotReceiver&& other) noexcept : core_(std::move(other.core_)) {}
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            detach();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { detach(); }

    // The value or Closed once the sender is done; nullopt while it may still send. The
    // value can be taken once; after that the receiver reads Closed.
    [[nodiscard]] std::optional<OneShotResult<T>> poll() {
        if (!core_) return OneShotResult<T>(Closed{});
        std::lock_guard lock(core_->mutex);
        return poll_locked();
    }

    // Blocks until poll() would give something.
    [[nodiscard]] OneShotResult<T> wait() {
        if (!core_) return Closed{};
        std::unique_lock lock(core_->mutex);
        for (;;) {
            if (auto got = poll_locked()) return std::move(*got);
            core_->ready.wait(lock);
        }
    }

    // For async_wait_ready (async_ready.hpp).
    void on_ready(std::function<void()> wake) {
        std::function<void()> old;  // destroyed after the mutex is released
        if (core_) {
            std::lock_guard lock(core_->mutex);
            old = std::exchange(core_->waiter, nullptr);
            if (core_->sender_alive) {
                core_->waiter = std::move(wake);
                return;
            }
        }
        wake();
    }
    void cancel_wait() {
        if (!core_) return;
        std::function<void()> old;
        std::lock_guard lock(core_->mutex);
        old = std::exchange(core_->waiter, nullptr);
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}

    std::optional<OneShotResult<T>> poll_locked() {
        if (core_->sender_alive) return std::nullopt;
        if (core_->value) {
            OneShotResult<T> got(std::in_place_index<0>, std::move(*core_->value));
            core_->value.reset();
            return got;
        }
        return OneShotResult<T>(Closed{});
    }

    void detach() {
        if (!core_) return;
        std::function<void()> old;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            old = std::exchange(core_->waiter, nullptr);
        }
        core_.reset();
    }

    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto core = std::make_shared<detail::OneShotCore<T>>();
    return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

// The eviction signal carries nothing but the fact that it was fired.
struct Evicted {
    bool operator==(const Evicted&) const = default;
};

}  // namespace mirevo
