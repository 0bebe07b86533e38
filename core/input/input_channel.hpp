#pragma once
// The input channel: many senders (the server, every phone session, the server's UDP
// loop, the quit sequence) to one receiver (the input pump on the thread "mv-input").
//
// Overflow policy. The channel itself is unbounded and first-in-first-out, and sending
// never waits. What bounds it is each session's gate (SessionInput): a counted message
// (Report, Motion, Text, Layout) is refused with SendError::Full when its session already
// has `limit` messages waiting, and nothing already queued is ever dropped or reordered.
// The session's own input uses session_input_limit (the 257th waiting message is refused,
// and the session then ends "input_busy"); motion datagrams use motion_datagram_input_limit
// (a datagram beyond 128 waiting messages is dropped, while the session's TLS input still
// goes in up to its own limit). SessionEnded and Sync are never refused while the
// receiver lives.
//
// Lifetime. Senders are copyable handles, reference-counted: when the last one is gone,
// the receiver hands out what is still queued and then reports the channel closed. When
// the receiver is gone, every send fails with SendError::Closed and whatever was still
// queued is dropped (a dropped Sync closes its reply channel).
//
// Threads: every member of InputSender may be called from any thread at once;
// InputReceiver belongs to one thread at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "core/input/input_message.hpp"

namespace mirevo {

// At most this many of one session's own messages wait in the channel at once.
inline constexpr std::uint64_t session_input_limit = 256;
// A motion datagram is taken only while fewer than this many of its session's messages wait.
inline constexpr std::uint64_t motion_datagram_input_limit = 128;

enum class SendError {
    Full,    // the message's session already has its limit of messages waiting
    Closed,  // the receiver is gone; the message is dropped
};
[[nodiscard]] std::string_view send_error_text(SendError error) noexcept;  // "full", "closed"

enum class ReceiveError {
    Closed,    // every sender is gone and nothing is left to hand out
    TimedOut,  // nothing arrived within the wait
};

namespace detail {
struct InputQueue;
}
struct InputChannel;
InputChannel make_input_channel();

class InputSender {
public:
    InputSender() = default;  // not connected: every send fails with SendError::Closed
    InputSender(const InputSender& other) noexcept;
    InputSender(InputSender&& other) noexcept;
    InputSender& operator=(const InputSender& other) noexcept;
    InputSender& operator=(InputSender&& other) noexcept;
    ~InputSender();

    // Queues a message of a session within that session's limit, without waiting. A
    // counted message is first counted against its gate: Full (nothing queued, nothing
    // counted) when `limit` or more of the session's messages already wait; Closed (the
    // count taken back) when the receiver is gone. SessionEnded and Sync ignore `limit`.
    // A counted message without its gate is a broken invariant (std::invalid_argument).
    [[nodiscard]] std::expected<void, SendError> try_send(InputMessage message, std::uint64_t limit) const;

    // try_send for each message in order, within `limit`, but queued under one lock and
    // with one wake of the receiver: `results[i]` is what try_send would have answered for
    // `messages[i]` (`results` has room for every message). The messages queued are moved
    // from; the others stay with the caller.
    void try_send_all(std::span<InputMessage> messages, std::uint64_t limit,
                      std::span<std::expected<void, SendError>> results) const;

    // Queues a message without any limit; a counted message is still counted, so that the
    // receiver's release balances it. Fails only with Closed. For SessionEnded and Sync.
    [[nodiscard]] std::expected<void, SendError> send(InputMessage message) const;

    // True once the receiver is gone (or for a sender that is not connected).
    [[nodiscard]] bool is_closed() const noexcept;

private:
    friend InputChannel make_input_channel();
    explicit InputSender(std::shared_ptr<detail::InputQueue> queue) noexcept;
    [[nodiscard]] std::expected<void, SendError> push(InputMessage message) const;
    std::shared_ptr<detail::InputQueue> queue_;
};

class InputReceiver {
public:
    InputReceiver() = default;  // not connected: always Closed
    InputReceiver(InputReceiver&& other) noexcept;
    InputReceiver& operator=(InputReceiver&& other) noexcept;
    InputReceiver(const InputReceiver&) = delete;
    InputReceiver& operator=(const InputReceiver&) = delete;
    ~InputReceiver();  // closes the channel for the senders and drops what is queued

    // The next message, in sending order, blocking until one arrives; nothing once every
    // sender is gone and the queue is empty.
    //
    // Taking a counted message off the channel gives its reservation back to its gate
    // (SessionInput::release), whether or not the session is still active: the pump must
    // not release it again.
    [[nodiscard]] std::expected<InputMessage, ReceiveError> receive();
    // As receive(), but gives up with TimedOut after `timeout` (real time).
    [[nodiscard]] std::expected<InputMessage, ReceiveError> receive_for(std::chrono::nanoseconds timeout);
    // As receive(), but never waits: TimedOut when nothing is queued right now.
    [[nodiscard]] std::expected<InputMessage, ReceiveError> try_receive();

    // How many messages wait right now (any session, counted or not).
    [[nodiscard]] std::size_t pending() const noexcept;

private:
    friend InputChannel make_input_channel();
    explicit InputReceiver(std::shared_ptr<detail::InputQueue> queue) noexcept;
    void close() noexcept;
    std::shared_ptr<detail::InputQueue> queue_;
};

struct InputChannel {
    InputSender sender;
    InputReceiver receiver;
};

// A new, open channel with one sender and its receiver.
[[nodiscard]] InputChannel make_input_channel();

}  // namespace mirevo
