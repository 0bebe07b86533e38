#pragma once
// A bounded broadcast: every receiver sees every value sent after it subscribed, in
// sending order. The channel keeps the newest `capacity` values; a receiver that falls
// further behind loses the oldest, is told how many on its next receive (Lagged), and
// then goes on from the oldest value still kept. Sending never waits; with no receiver
// alive the value is dropped. Once every sender is gone, receivers take what is left and
// then see Closed.
//
// Threads: sending, subscribing and receiving may happen on any threads at once. One
// Receiver is used by one thread (or task) at a time. Receivers wait either by blocking
// (receive) or through on_ready, which async_receive (broadcast_async.hpp) builds on.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/server/channel_status.hpp"

namespace mirevo {

template <class T>
using Received = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastCore {
    explicit BroadcastCore(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> kept;          // values [next_sequence - kept.size(), next_sequence)
    std::uint64_t next_sequence = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::uint64_t next_receiver_id = 0;
    std::map<std::uint64_t, std::function<void()>> waiters;  // receiver id -> wake

    // Called with the mutex held; hands back the wakes to call once it is released.
    std::vector<std::function<void()>> take_waiters() {
        std::vector<std::function<void()>> wakes;
        wakes.reserve(waiters.size());
        for (auto& [id, wake] : waiters) wakes.push_back(std::move(wake));
        waiters.clear();
        return wakes;
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;  // not connected to a channel: sends go nowhere
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) { attach(); }
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other) {
            detach();
            core_ = other.core_;
            attach();
        }
        return *this;
    }
    BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            detach();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~BroadcastSender() { detach(); }

    // Never waits. False when no receiver was alive (the value is dropped); callers
    // inside the server ignore that.
    bool send(T value) const {
        if (!core_) return false;
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receivers == 0) return false;
            core_->kept.push_back(std::move(value));
            if (core_->kept.size() > core_->capacity) core_->kept.pop_front();
            ++core_->next_sequence;
            wakes = core_->take_waiters();
        }
        core_->ready.notify_all();
        for (auto& wake : wakes) wake();
        return true;
    }

    // A receiver of every value sent after this call.
    [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

    [[nodiscard]] std::size_t receiver_count() const {
        if (!core_) return 0;
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

private:
    template <class U>
    friend BroadcastSender<U> make_broadcast(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) { attach(); }

    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) wakes = core_->take_waiters();
        }
        core_->ready.notify_all();
        for (auto& wake : wakes) wake();
        core_.reset();
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;  // not connected: receives Closed at once
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : core_(std::move(other.core_)), id_(other.id_), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            detach();
            core_ = std::move(other.core_);
            id_ = other.id_;
            next_ = other.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { detach(); }

    // The next value, a lag report, or Closed; nullopt while nothing is there yet.
    [[nodiscard]] std::optional<Received<T>> try_receive() {
        if (!core_) return Received<T>(Closed{});
        std::lock_guard lock(core_->mutex);
        return take_locked();
    }

    // Blocks until try_receive would give something.
    [[nodiscard]] Received<T> receive() {
        if (!core_) return Closed{};
        std::unique_lock lock(core_->mutex);
        for (;;) {
            if (auto got = take_locked()) return std::move(*got);
            core_->ready.wait(lock);
        }
    }

    // Calls `wake` once when try_receive would give something: at once (on this thread)
    // when it would already, else from the thread that sends or drops the last sender.
    // `wake` must not block or take locks that a sender may hold; a later on_ready or
    // cancel_wait replaces or removes it.
    void on_ready(std::function<void()> wake) {
        if (!core_) {
            wake();
            return;
        }
        // A replaced or removed wake is destroyed only after the mutex is released: it may
        // own the last reference to a waiting coroutine, whose destruction can come back.
        typename decltype(core_->waiters)::node_type old;
        {
            std::lock_guard lock(core_->mutex);
            old = core_->waiters.extract(id_);
            if (!has_something_locked()) {
                core_->waiters.emplace(id_, std::move(wake));
                return;
            }
        }
        wake();
    }
    void cancel_wait() {
        if (!core_) return;
        typename decltype(core_->waiters)::node_type old;
        std::lock_guard lock(core_->mutex);
        old = core_->waiters.extract(id_);
    }

private:
    friend class BroadcastSender<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        id_ = core_->next_receiver_id++;
        next_ = core_->next_sequence;
    }

    bool has_something_locked() const {
        return next_ < core_->next_sequence || core_->senders == 0;
    }

    std::optional<Received<T>> take_locked() {
        const std::uint64_t oldest = core_->next_sequence - core_->kept.size();
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return Received<T>(Lagged{missed});
        }
        if (next_ < core_->next_sequence) {
            const T& value = core_->kept[static_cast<std::size_t>(next_ - oldest)];
            ++next_;
            return Received<T>(std::in_place_index<0>, value);
        }
        if (core_->senders == 0) return Received<T>(Closed{});
        return std::nullopt;
    }

    void detach() {
        if (!core_) return;
        typename decltype(core_->waiters)::node_type old;
        {
            std::lock_guard lock(core_->mutex);
            old = core_->waiters.extract(id_);
            // Later subscribers start after everything sent so far: nothing kept is
            // needed once the last receiver is gone.
            if (--core_->receivers == 0) core_->kept.clear();
        }
        core_.reset();
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t id_ = 0;
    std::uint64_t next_ = 0;  // sequence number of the next value this receiver takes
};

// A channel that keeps at most `capacity` values, with no receiver yet: values sent
// before the first subscribe() reach nobody.
template <class T>
[[nodiscard]] BroadcastSender<T> make_broadcast(std::size_t capacity) {
    return BroadcastSender<T>(std::make_shared<detail::BroadcastCore<T>>(capacity));
}

}  // namespace mirevo
