/*
 * Passes one reply between two threads through a ReplySlot that both ends share by shared_ptr. The
 * sender sets a flag under the slot's mutex and notifies; the receiver waits until a reply or the
 * sender's end is recorded. Dropping an end leaves its mark in the slot, which lives until both
 * ends have let go of it.
 */
#include "core/input/reply_channel.hpp"

#include <condition_variable>
#include <mutex>

namespace mirevo {

namespace detail {
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable changed;
    bool replied = false;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

ReplySender::ReplySender(ReplySender&&) noexcept = default;

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        // The temporary takes the old slot, and its destructor at the end of this block marks that
        // channel as closed, so a receiver waiting there is woken.
        ReplySender dropped(std::move(*this));
        slot_ = std::move(other.slot_);
    }
    return *this;
}

ReplySender::~ReplySender() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->sender_gone = true;
    }
    slot_->changed.notify_all();
}

bool ReplySender::send() {
    if (!slot_) return false;
    bool delivered = false;
    {
        std::lock_guard lock(slot_->mutex);
        if (!slot_->replied && !slot_->receiver_gone) {
            slot_->replied = true;
            delivered = true;
        }
    }
    slot_->changed.notify_all();
    return delivered;
}

ReplyReceiver::ReplyReceiver(ReplyReceiver&&) noexcept = default;

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
        ReplyReceiver dropped(std::move(*this));
        slot_ = std::move(other.slot_);
    }
    return *this;
}

ReplyReceiver::~ReplyReceiver() {
    if (!slot_) return;
    // No notify is needed, as the sender never waits; send reads the flag under the same mutex.
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_gone = true;
}

ReplyWait ReplyReceiver::wait_for(std::chrono::nanoseconds timeout) {
    if (!slot_) return ReplyWait::Closed;
    std::unique_lock lock(slot_->mutex);
    const auto settled = [this] { return slot_->replied || slot_->sender_gone; };
    bool done = true;
    if (timeout >= std::chrono::hours(24 * 365)) {
        slot_->changed.wait(lock, settled);  // "for ever"; a deadline that far ahead would overflow
    } else {
        done = slot_->changed.wait_for(lock, timeout, settled);
    }
    // Tested first because a sender that replied and was then dropped has set both flags, and the
    // reply must win.
    if (slot_->replied) return ReplyWait::Replied;
    return done ? ReplyWait::Closed : ReplyWait::TimedOut;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
    auto slot = std::make_shared<detail::ReplySlot>();
    return {ReplySender(slot), ReplyReceiver(slot)};
}

}  // namespace mirevo
