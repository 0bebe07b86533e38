#pragma once
// What the desktop asks one phone to mirror, and the single-value channel through which
// the desktop changes it and the phone's session task learns of the change.
//
// The value sits behind a reader-writer lock of its own. That lock is always taken after
// the server-state lock, never before it, and it is never poisoned: a reader or writer
// that throws leaves the value whole, because a store replaces it in one assignment.
//
// Threads: stores and reads come from the event-loop thread (the watch command, the main
// window's close handler) and from the session task (reads); the receiving end is used
// by the session task alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mirevo {

struct PresetWatch {
  std::optional<std::string> preset_id;   // the preset being edited on this phone
  std::optional<std::string> preview_id;  // the preset being browsed (shown without editing)
  // Raised by one (wrapping) on every change of target, mode or id, kept on a change of
  // `dark` alone. The phone stamps it on every mirror frame, the edit path on every edit.
  std::uint32_t generation = 0;
  bool watching = false;     // this phone is the one whose presets the desktop shows
  std::optional<bool> dark;  // the desktop's appearance (true = dark), for the phone's previews

  // preset_id when set, else preview_id; at most one of them is set.
  [[nodiscard]] const std::optional<std::string>& watched_id() const noexcept {
    return preset_id ? preset_id : preview_id;
  }
  bool operator==(const PresetWatch&) const = default;
};

// False only when the watch has a watched id equal to `id` byte for byte.
[[nodiscard]] bool watched_id_differs(const PresetWatch& watch, std::string_view id) noexcept;

// {"watch":{"dark","generation","preset_id","preview_id" (only when set),"watching"}}.
[[nodiscard]] nlohmann::json watch_message_json(const PresetWatch& watch);
// The same as the compact text that goes out in a kind 76 frame.
[[nodiscard]] std::string watch_message_text(const PresetWatch& watch);

namespace detail {
struct WatchCore {
  mutable std::shared_mutex value_lock;  // the watch's reader-writer lock
  PresetWatch value;                     // under value_lock
  std::mutex wake_lock;
  std::uint64_t version = 0;  // stores so far; under wake_lock
  bool sender_alive = true;   // under wake_lock
  bool receiver_alive = true;
  std::function<void()> waiter;
};
}  // namespace detail

class WatchReceiver;
struct WatchChannel;
[[nodiscard]] WatchChannel make_watch_channel();

// The desktop's end, held in the phone's PresetMirror. One per channel, not copyable.
class WatchSender {
 public:
  WatchSender() = default;  // not connected: reads give the default watch, stores vanish
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender();

  // The watch under its read lock, for as long as the Reading lives. Take it after the
  // server-state lock, and hold it only for a few reads.
  class Reading {
   public:
    Reading(Reading&&) = delete;
    const PresetWatch& operator*() const noexcept { return *value_; }
    const PresetWatch* operator->() const noexcept { return value_; }

   private:
    friend class WatchSender;
    Reading(std::shared_lock<std::shared_mutex> lock, const PresetWatch* value)
        : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const PresetWatch* value_;
  };
  [[nodiscard]] Reading read() const;

  // store_preset_watch: replaces the value under the write lock, releases it, counts one
  // change and wakes the receiver. Never waits for the receiver.
  void store(PresetWatch watch);

 private:
  friend WatchChannel make_watch_channel();
  explicit WatchSender(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {}
  void detach();
  std::shared_ptr<detail::WatchCore> core_;
};

// The session task's end. Changes made while it was busy are coalesced: it is handed
// only the value current when it looks. The value the channel starts with is no change.
class WatchReceiver {
 public:
  WatchReceiver() = default;  // not connected: closed
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept;
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver();

  // The current value when it changed since the last take, marking it seen; else none.
  [[nodiscard]] std::optional<PresetWatch> take_changed();
  // The sender is gone (the session's entry went) and no change waits.
  [[nodiscard]] bool closed() const;

  // For async_wait_ready: calls `wake` once when take_changed would give a value or the
  // channel closed; at once, on this thread, when it already would. `wake` must not block.
  void on_ready(std::function<void()> wake);
  void cancel_wait();

 private:
  friend WatchChannel make_watch_channel();
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {}
  [[nodiscard]] bool ready_locked() const;
  void detach();
  std::shared_ptr<detail::WatchCore> core_;
  std::uint64_t seen_ = 0;
};

struct WatchChannel {
  WatchSender sender;
  WatchReceiver receiver;
};

// A channel holding the default watch (unwatched, generation 0).
[[nodiscard]] WatchChannel make_watch_channel();

// Replaces the watch under its write lock and wakes the session task (sender.store).
inline void store_preset_watch(WatchSender& sender, PresetWatch watch) { sender.store(std::move(watch)); }

}  // namespace mirevo
