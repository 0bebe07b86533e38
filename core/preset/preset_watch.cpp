/*
 * Passes the newest watch from one sender to one receiver through a shared core. The value has its
 * own reader-writer lock; the version counter, the alive flags and the single waiting wake share a
 * second mutex, and no function here takes both at once. A store replaces the value before it
 * counts the version, so a receiver that sees a new count finds a value at least that new. Stored
 * wakes are swapped out under the mutex and called after its release, so a wake may use the
 * channel itself.
 */
#include "core/preset/preset_watch.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/preset/record_json.hpp"

namespace mirevo {

bool watched_id_differs(const PresetWatch& watch, std::string_view id) noexcept {
  const auto& watched = watch.watched_id();
  return !watched || *watched != id;
}

nlohmann::json watch_message_json(const PresetWatch& watch) {
  nlohmann::json inner = nlohmann::json::object();
  inner["dark"] = watch.dark ? nlohmann::json(*watch.dark) : nlohmann::json(nullptr);
  inner["generation"] = watch.generation;
  inner["preset_id"] = watch.preset_id ? nlohmann::json(*watch.preset_id) : nlohmann::json(nullptr);
  if (watch.preview_id) inner["preview_id"] = *watch.preview_id;
  inner["watching"] = watch.watching;
  nlohmann::json message = nlohmann::json::object();
  message["watch"] = std::move(inner);
  return message;
}

std::string watch_message_text(const PresetWatch& watch) { return write_json_text(watch_message_json(watch)); }

// ---- WatchSender

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    detach();
    core_ = std::move(other.core_);
  }
  return *this;
}

WatchSender::~WatchSender() { detach(); }

void WatchSender::detach() {
  if (!core_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->wake_lock);
    core_->sender_alive = false;
    wake = std::exchange(core_->waiter, nullptr);
  }
  if (wake) wake();
  core_.reset();
}

WatchSender::Reading WatchSender::read() const {
  // Static, so the pointer in an unconnected Reading stays valid; its empty shared_lock owns
  // nothing to release.
  static const PresetWatch unconnected{};
  if (!core_) return Reading(std::shared_lock<std::shared_mutex>(), &unconnected);
  return Reading(std::shared_lock(core_->value_lock), &core_->value);
}

void WatchSender::store(PresetWatch watch) {
  if (!core_) return;
  {
    // The calling thread must have let go of its own Reading first: locking a shared_mutex it
    // already holds shared is undefined and usually deadlocks.
    std::unique_lock lock(core_->value_lock);
    core_->value = std::move(watch);
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->wake_lock);
    ++core_->version;
    wake = std::exchange(core_->waiter, nullptr);
  }
  if (wake) wake();
}

// ---- WatchReceiver

WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    detach();
    core_ = std::move(other.core_);
    // The count belongs to the core it was taken from; one left over from the old channel could
    // hide a change or invent one.
    seen_ = other.seen_;
  }
  return *this;
}

WatchReceiver::~WatchReceiver() { detach(); }

void WatchReceiver::detach() {
  if (!core_) return;
  std::function<void()> old;
  {
    std::lock_guard lock(core_->wake_lock);
    core_->receiver_alive = false;
    old = std::exchange(core_->waiter, nullptr);
  }
  core_.reset();
}

bool WatchReceiver::ready_locked() const { return core_->version != seen_ || !core_->sender_alive; }

std::optional<PresetWatch> WatchReceiver::take_changed() {
  if (!core_) return std::nullopt;
  {
    std::lock_guard lock(core_->wake_lock);
    // Another store may slip in once this lock is released: version 1 is marked seen, the value of
    // store 2 is returned, and it is handed out again when version 2 is counted. A repeat is
    // possible, a miss is not.
    if (core_->version == seen_) return std::nullopt;
    seen_ = core_->version;
  }
  // The value current now, which may be newer than the store that woke us.
  std::shared_lock lock(core_->value_lock);
  return core_->value;
}

bool WatchReceiver::closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->wake_lock);
  return !core_->sender_alive && core_->version == seen_;
}

void WatchReceiver::on_ready(std::function<void()> wake) {
  if (!core_) {
    wake();
    return;
  }
  // A replaced wake is destroyed only once the lock is released: it may hold the last
  // reference to a waiting coroutine.
  std::function<void()> old;
  {
    std::lock_guard lock(core_->wake_lock);
    old = std::exchange(core_->waiter, nullptr);
    // Checked and stored under one lock, so no store or closing can fall between the two and leave
    // the new wake uncalled.
    if (!ready_locked()) {
      core_->waiter = std::move(wake);
      return;
    }
  }
  wake();
}

void WatchReceiver::cancel_wait() {
  if (!core_) return;
  std::function<void()> old;
  std::lock_guard lock(core_->wake_lock);
  old = std::exchange(core_->waiter, nullptr);
}

WatchChannel make_watch_channel() {
  auto core = std::make_shared<detail::WatchCore>();
  return WatchChannel{WatchSender(core), WatchReceiver(core)};
}

}  // namespace mirevo
