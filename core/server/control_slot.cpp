/*
 * Both ends share one mutex-guarded core, whose version counter tells the receiver whether a store
 * is new. A blocked thread waits on the condition variable, while a coroutine leaves a one-time
 * wake. The last sender's departure triggers both, as a store does.
 */
#include "core/server/control_slot.hpp"

namespace mirevo {

void ControlSender::detach() {
    if (!core_) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) wake = std::exchange(core_->waiter, nullptr);
    }
    core_->changed.notify_all();
    if (wake) wake();
    core_.reset();
}

std::optional<CloseCode> ControlReceiver::poll_locked() {
    // Versions are compared, not values, so a repeated code still counts; after two unseen stores
    // seen_ goes from 0 to 2 and the latest value is returned once.
    if (core_->version != seen_) {
        seen_ = core_->version;
        return core_->value;
    }
    if (core_->senders == 0) return CloseCode::Other;
    return std::nullopt;
}

std::optional<CloseCode> ControlReceiver::poll() {
    if (!core_) return CloseCode::Other;
    std::lock_guard lock(core_->mutex);
    return poll_locked();
}

CloseCode ControlReceiver::wait() {
    if (!core_) return CloseCode::Other;
    std::unique_lock lock(core_->mutex);
    for (;;) {
        if (auto code = poll_locked()) return *code;
        core_->changed.wait(lock);
    }
}

// A replaced or removed wake is destroyed only after the mutex is released: it may own
// the last reference to a waiting coroutine, whose destruction can come back here.
void ControlReceiver::on_ready(std::function<void()> wake) {
    std::function<void()> old;
    if (core_) {
        std::lock_guard lock(core_->mutex);
        old = std::exchange(core_->waiter, nullptr);
        // Checked and installed under one lock, so no store slips in between and leaves the wake
        // uncalled.
        if (core_->version == seen_ && core_->senders != 0) {
            core_->waiter = std::move(wake);
            return;
        }
    }
    wake();
}

void ControlReceiver::cancel_wait() {
    if (!core_) return;
    std::function<void()> old;
    // Locked after old is declared, so the mutex is released before old is destroyed.
    std::lock_guard lock(core_->mutex);
    old = std::exchange(core_->waiter, nullptr);
}

void ControlReceiver::detach() {
    if (!core_) return;
    std::function<void()> old;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        old = std::exchange(core_->waiter, nullptr);
    }
    core_.reset();
}

std::pair<ControlSender, ControlReceiver> make_control_slot() {
    auto core = std::make_shared<detail::ControlCore>();
    // The sender's constructor does not count itself.
    core->senders = 1;
    return {ControlSender(core), ControlReceiver(core)};
}

}  // namespace mirevo
