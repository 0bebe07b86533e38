/*
 * Passes edits from one sender to one receiver through a shared core that both ends hold and guard
 * with its mutex. Sends append at the back and receives take from the front, while an idle
 * receiver leaves one callback that the next send, or the loss of the sender, takes out and calls.
 */
#include "core/preset/edit_queue.hpp"

#include <utility>

namespace mirevo {

EditSender& EditSender::operator=(EditSender&& other) noexcept {
  if (this != &other) {
    // Lets go of the old queue first, so that its receiver learns the sender is gone.
    detach();
    core_ = std::move(other.core_);
  }
  return *this;
}

EditSender::~EditSender() { detach(); }

void EditSender::detach() {
  if (!core_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->lock);
    core_->sender_alive = false;
    wake = std::exchange(core_->waiter, nullptr);
  }
  // Called after the lock is released, so a callback that turns to the receiver again does not
  // lock the mutex twice.
  if (wake) wake();
  core_.reset();
}

bool EditSender::try_send(EditRequest request) {
  if (!core_) return false;
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->lock);
    if (!core_->receiver_alive || core_->waiting.size() >= edit_queue_capacity) return false;
    core_->waiting.push_back(std::move(request));
    wake = std::exchange(core_->waiter, nullptr);
  }
  if (wake) wake();
  return true;
}

EditReceiver& EditReceiver::operator=(EditReceiver&& other) noexcept {
  if (this != &other) {
    detach();
    core_ = std::move(other.core_);
  }
  return *this;
}

EditReceiver::~EditReceiver() { detach(); }

void EditReceiver::detach() {
  if (!core_) return;
  std::deque<EditRequest> dropped;
  std::function<void()> old;
  {
    std::lock_guard lock(core_->lock);
    core_->receiver_alive = false;
    dropped.swap(core_->waiting);
    old = std::exchange(core_->waiter, nullptr);
  }
  core_.reset();
}

std::optional<EditRequest> EditReceiver::try_receive() {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->lock);
  if (core_->waiting.empty()) return std::nullopt;
  EditRequest request = std::move(core_->waiting.front());
  core_->waiting.pop_front();
  return request;
}

bool EditReceiver::closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->lock);
  return !core_->sender_alive && core_->waiting.empty();
}

void EditReceiver::on_ready(std::function<void()> wake) {
  if (!core_) {
    wake();
    return;
  }
  std::function<void()> old;
  {
    std::lock_guard lock(core_->lock);
    old = std::exchange(core_->waiter, nullptr);
    // Tested under the same lock that sends take, so no request can slip in between the test and
    // the storing of the callback.
    if (core_->waiting.empty() && core_->sender_alive) {
      core_->waiter = std::move(wake);
      return;
    }
  }
  wake();
}

void EditReceiver::cancel_wait() {
  if (!core_) return;
  // Declared before the lock, so the callback is destroyed after the mutex is released.
  std::function<void()> old;
  std::lock_guard lock(core_->lock);
  old = std::exchange(core_->waiter, nullptr);
}

EditQueue make_edit_queue() {
  auto core = std::make_shared<detail::EditQueueCore>();
  return EditQueue{EditSender(core), EditReceiver(core)};
}

}  // namespace mirevo
