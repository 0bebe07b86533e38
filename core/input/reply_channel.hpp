#pragma once
// A channel for exactly one empty reply: the quit sequence puts the sending end into a Sync
// message and waits on the receiving end until the pump has handled everything queued
// before it. Either end may be dropped at any time; the other end then sees "closed".
// Both ends are move-only and may live on different threads.
#include <chrono>
#include <memory>
#include <utility>

namespace mirevo {

namespace detail {
struct ReplySlot;
}
class ReplyReceiver;

enum class ReplyWait {
    Replied,   // the reply arrived
    Closed,    // the sending end was dropped without replying
    TimedOut,  // neither within the wait
};

class ReplySender {
public:
    ReplySender() = default;  // already closed
    ReplySender(ReplySender&&) noexcept;
    ReplySender& operator=(ReplySender&&) noexcept;
    ~ReplySender();

    // Sends the reply; later calls do nothing. False when the receiving end is gone (the
    // pump ignores that) or a reply was sent already.
    bool send();

private:
    friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
    explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
public:
    ReplyReceiver() = default;  // already closed
    ReplyReceiver(ReplyReceiver&&) noexcept;
    ReplyReceiver& operator=(ReplyReceiver&&) noexcept;
    ~ReplyReceiver();

    // Blocks until the reply arrives, the sending end is dropped, or `timeout` has passed
    // (real time: this is the only wait of the quit sequence's drain step).
    [[nodiscard]] ReplyWait wait_for(std::chrono::nanoseconds timeout);

private:
    friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
    explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<detail::ReplySlot> slot_;
};

[[nodiscard]] std::pair<ReplySender, ReplyReceiver> make_reply_channel();

}  // namespace mirevo
