#include "core/input/input_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace mirevo {

namespace detail {
struct InputQueue {
    mutable std::mutex mutex;
    std::condition_variable arrived;  // a message was queued or the last sender left
    std::deque<InputMessage> messages;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

std::string_view send_error_text(SendError error) noexcept {
    switch (error) {
        case SendError::Full:
            return "full";
        case SendError::Closed:
            return "closed";
    }
    return "closed";
}

namespace {

void add_sender(detail::InputQueue* queue) noexcept {
    if (!queue) return;
    std::lock_guard lock(queue->mutex);
    ++queue->senders;
}

void drop_sender(std::shared_ptr<detail::InputQueue>& queue) noexcept {
    if (!queue) return;
    bool last = false;
    {
        std::lock_guard lock(queue->mutex);
        last = --queue->senders == 0;
    }
    if (last) queue->arrived.notify_all();
    queue.reset();
}

SessionInput& gate_of(const InputMessage& message) {
    SessionInput* gate = message.session_input();
    if (!gate) throw std::invalid_argument("input message without its session gate");
    return *gate;
}

}  // namespace

InputSender::InputSender(std::shared_ptr<detail::InputQueue> queue) noexcept : queue_(std::move(queue)) {
    add_sender(queue_.get());
}

InputSender::InputSender(const InputSender& other) noexcept : queue_(other.queue_) { add_sender(queue_.get()); }

InputSender::InputSender(InputSender&& other) noexcept : queue_(std::move(other.queue_)) {}

InputSender& InputSender::operator=(const InputSender& other) noexcept {
    if (this != &other) {
        InputSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
    if (this != &other) {
        drop_sender(queue_);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

InputSender::~InputSender() { drop_sender(queue_); }

bool InputSender::is_closed() const noexcept {
    if (!queue_) return true;
    std::lock_guard lock(queue_->mutex);
    return queue_->receiver_gone;
}

std::expected<void, SendError> InputSender::push(InputMessage message) const {
    if (!queue_) return std::unexpected(SendError::Closed);
    bool queued = false;
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_gone) {
            queue_->messages.push_back(std::move(message));
            queued = true;
        }
    }
    if (queued) {
        // After the lock is released, so that the woken receiver does not block on it at
        // once. The queue outlives the receiver: this sender holds it.
        queue_->arrived.notify_one();
        return {};
    }
    // Not queued: the count taken for it goes back, and the message (with its reply
    // sender, if any) is destroyed outside the lock.
    if (message.is_counted()) message.session_input()->release();
    return std::unexpected(SendError::Closed);
}

std::expected<void, SendError> InputSender::try_send(InputMessage message, std::uint64_t limit) const {
    if (message.is_counted() && !gate_of(message).try_reserve(limit)) return std::unexpected(SendError::Full);
    return push(std::move(message));
}

void InputSender::try_send_all(std::span<InputMessage> messages, std::uint64_t limit,
                               std::span<std::expected<void, SendError>> results) const {
    if (results.size() < messages.size()) throw std::invalid_argument("no room for every send's result");
    bool any = false;
    {
        // A message without its gate further on throws: the counts already taken for the
        // messages before it go back, and nothing is queued.
        struct GiveBack {
            std::span<InputMessage> messages;
            std::span<std::expected<void, SendError>> results;
            std::size_t looked_at = 0;
            bool keep = false;
            ~GiveBack() {
                if (keep) return;
                for (std::size_t i = 0; i < looked_at; ++i) {
                    if (results[i] && messages[i].is_counted()) messages[i].session_input()->release();
                }
            }
        } give_back{messages, results};
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].is_counted() && !gate_of(messages[i]).try_reserve(limit)) {
                results[i] = std::unexpected(SendError::Full);
            } else {
                results[i] = {};
                any = true;
            }
            give_back.looked_at = i + 1;
        }
        give_back.keep = true;
    }
    if (!any) return;
    bool queued = false;
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_gone) {
            for (std::size_t i = 0; i < messages.size(); ++i) {
                if (results[i]) queue_->messages.push_back(std::move(messages[i]));
            }
            queued = true;
        }
    }
    if (queued) {
        // As in push: after the lock, once for the whole batch.
        queue_->arrived.notify_one();
        return;
    }
    // Not queued: the counts taken go back; the messages stay with the caller, who destroys
    // them outside the lock.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!results[i]) continue;
        if (messages[i].is_counted()) messages[i].session_input()->release();
        results[i] = std::unexpected(SendError::Closed);
    }
}

std::expected<void, SendError> InputSender::send(InputMessage message) const {
    if (message.is_counted()) gate_of(message).reserve();
    return push(std::move(message));
}

InputReceiver::InputReceiver(std::shared_ptr<detail::InputQueue> queue) noexcept : queue_(std::move(queue)) {}

InputReceiver::InputReceiver(InputReceiver&& other) noexcept : queue_(std::move(other.queue_)) {}

InputReceiver& InputReceiver::operator=(InputReceiver&& other) noexcept {
    if (this != &other) {
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

InputReceiver::~InputReceiver() { close(); }

void InputReceiver::close() noexcept {
    if (!queue_) return;
    std::deque<InputMessage> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_gone = true;
        dropped.swap(queue_->messages);
    }
    queue_.reset();
    // `dropped` goes out of scope here, outside the lock: a Sync's reply sender and the
    // sessions' gates are released without the channel's mutex held.
}

namespace {

// Takes the front message; the lock is held by the caller and the queue is not empty.
InputMessage take_front(detail::InputQueue& queue) {
    InputMessage message = std::move(queue.messages.front());
    queue.messages.pop_front();
    if (message.is_counted()) message.session_input()->release();
    return message;
}

}  // namespace

std::expected<InputMessage, ReceiveError> InputReceiver::receive() {
    if (!queue_) return std::unexpected(ReceiveError::Closed);
    std::unique_lock lock(queue_->mutex);
    queue_->arrived.wait(lock, [this] { return !queue_->messages.empty() || queue_->senders == 0; });
    if (queue_->messages.empty()) return std::unexpected(ReceiveError::Closed);
    return take_front(*queue_);
}

std::expected<InputMessage, ReceiveError> InputReceiver::receive_for(std::chrono::nanoseconds timeout) {
    if (timeout >= std::chrono::hours(24 * 365)) return receive();  // a deadline that far ahead would overflow
    if (!queue_) return std::unexpected(ReceiveError::Closed);
    std::unique_lock lock(queue_->mutex);
    const bool ready = queue_->arrived.wait_for(
        lock, timeout, [this] { return !queue_->messages.empty() || queue_->senders == 0; });
    if (!queue_->messages.empty()) return take_front(*queue_);
    return std::unexpected(ready ? ReceiveError::Closed : ReceiveError::TimedOut);
}

std::expected<InputMessage, ReceiveError> InputReceiver::try_receive() {
    if (!queue_) return std::unexpected(ReceiveError::Closed);
    std::lock_guard lock(queue_->mutex);
    if (!queue_->messages.empty()) return take_front(*queue_);
    return std::unexpected(queue_->senders == 0 ? ReceiveError::Closed : ReceiveError::TimedOut);
}

std::size_t InputReceiver::pending() const noexcept {
    if (!queue_) return 0;
    std::lock_guard lock(queue_->mutex);
    return queue_->messages.size();
}

InputChannel make_input_channel() {
    auto queue = std::make_shared<detail::InputQueue>();
    return InputChannel{InputSender(queue), InputReceiver(queue)};
}

}  // namespace mirevo
