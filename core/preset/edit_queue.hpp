#pragma once
// The bounded queue of edits from the desktop preset editor to one phone's session task.
//
// Overflow policy: at most edit_queue_capacity requests wait; a send into a full queue,
// or one whose session task has let go of its end, fails at once and the request is
// dropped (the editor is told false and fetches the snapshot again). The sender never
// waits, so the event-loop thread is never held up by a slow phone. When the session
// ends, the requests still waiting are dropped unsent.
//
// Threads: the sending end sits in the phone's PresetMirror and is used under the
// server-state lock from the event-loop thread; the receiving end is the session task's.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/preset/operation.hpp"

namespace mirevo {

inline constexpr std::size_t edit_queue_capacity = 8;

namespace detail {
struct EditQueueCore {
  std::mutex lock;
  std::deque<EditRequest> waiting;  // oldest first, at most edit_queue_capacity
  bool sender_alive = true;
  bool receiver_alive = true;
  std::function<void()> waiter;
};
}  // namespace detail

struct EditQueue;
[[nodiscard]] EditQueue make_edit_queue();

class EditSender {
 public:
  EditSender() = default;  // not connected: every send fails
  EditSender(EditSender&&) noexcept = default;
  EditSender& operator=(EditSender&& other) noexcept;
  EditSender(const EditSender&) = delete;
  EditSender& operator=(const EditSender&) = delete;
  ~EditSender();

  // Queues the request and wakes the receiver; false at once (the request dropped) when
  // the queue is full or closed.
  [[nodiscard]] bool try_send(EditRequest request);

 private:
  friend EditQueue make_edit_queue();
  explicit EditSender(std::shared_ptr<detail::EditQueueCore> core) : core_(std::move(core)) {}
  void detach();
  std::shared_ptr<detail::EditQueueCore> core_;
};

class EditReceiver {
 public:
  EditReceiver() = default;  // not connected: closed
  EditReceiver(EditReceiver&&) noexcept = default;
  EditReceiver& operator=(EditReceiver&& other) noexcept;
  EditReceiver(const EditReceiver&) = delete;
  EditReceiver& operator=(const EditReceiver&) = delete;
  // Drops what still waits and makes later sends fail.
  ~EditReceiver();

  // The oldest waiting request, or none.
  [[nodiscard]] std::optional<EditRequest> try_receive();
  // The sender is gone and nothing waits.
  [[nodiscard]] bool closed() const;

  // For async_wait_ready: calls `wake` once when a request waits or the queue closed; at
  // once, on this thread, when that is so already. `wake` must not block.
  void on_ready(std::function<void()> wake);
  void cancel_wait();

 private:
  friend EditQueue make_edit_queue();
  explicit EditReceiver(std::shared_ptr<detail::EditQueueCore> core) : core_(std::move(core)) {}
  void detach();
  std::shared_ptr<detail::EditQueueCore> core_;
};

struct EditQueue {
  EditSender sender;
  EditReceiver receiver;
};

[[nodiscard]] EditQueue make_edit_queue();

}  // namespace mirevo
