/*
 * Keeps one lane per event kind, each with its last send time and a held flag. changed either lets
 * the event out at once or marks the lane held, next_due tells the owner when to come back, and
 * take_due then releases what has waited long enough.
 */
#include "core/preset/preset_event_gate.hpp"

#include <algorithm>

namespace mirevo {

bool PresetEventGate::may_send(const Lane& lane, TimePoint now) noexcept {
  // With the 50 ms interval, an event sent at 100 lets the next out at 150, not at 149.
  return !lane.last_sent || now - *lane.last_sent >= preset_event_interval;
}

bool PresetEventGate::changed(MirrorChange kind, TimePoint now) noexcept {
  if (kind == MirrorChange::none) return false;
  Lane& lane = lanes_[kind == MirrorChange::snapshot ? 0 : 1];
  if (may_send(lane, now)) {
    lane.last_sent = now;
    lane.held = false;
    return true;
  }
  lane.held = true;
  return false;
}

PresetEventGate::Due PresetEventGate::take_due(TimePoint now) noexcept {
  Due due;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = lanes_[i];
    if (!lane.held || !may_send(lane, now)) continue;
    lane.held = false;
    lane.last_sent = now;
    (i == 0 ? due.snapshot : due.interaction) = true;
  }
  return due;
}

std::optional<PresetEventGate::TimePoint> PresetEventGate::next_due() const noexcept {
  std::optional<TimePoint> next;
  for (const Lane& lane : lanes_) {
    if (!lane.held) continue;
    // A held lane has always sent before: holding happens only inside an interval.
    const TimePoint due = *lane.last_sent + preset_event_interval;
    next = next ? std::min(*next, due) : due;
  }
  return next;
}

// The send times stay, so pacing carries on across a clear.
void PresetEventGate::clear() noexcept {
  for (Lane& lane : lanes_) lane.held = false;
}

}  // namespace mirevo
