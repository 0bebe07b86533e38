#pragma once
// Paces one session's preset events, so that a phone streaming hovers, drags or small
// snapshots cannot fill the server's 64-slot event broadcast and push session and
// pairing events out of it: each kind (presets changed, interaction) goes out at most
// once per preset_event_interval. A change inside the interval is held, and one event
// goes out when the interval has passed, so the latest state is always announced. The
// events carry no data: the front end fetches the views when one arrives.
//
// Times come from the server's clock (steady time). One gate per session task, used by
// that task alone; it keeps no lock.

#include <array>
#include <chrono>
#include <optional>

#include "core/preset/preset_mirror.hpp"

namespace mirevo {

inline constexpr std::chrono::milliseconds preset_event_interval{50};

class PresetEventGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The events due now, each sent at most once.
  struct Due {
    bool snapshot = false;
    bool interaction = false;
    [[nodiscard]] bool any() const noexcept { return snapshot || interaction; }
  };

  // A change of this kind was kept at `now`: true when its event goes out now (then
  // counted as sent at `now`); false when it is held for later (`none` is never sent).
  [[nodiscard]] bool changed(MirrorChange kind, TimePoint now) noexcept;

  // The held events whose interval has passed at `now`, counted as sent at `now`.
  [[nodiscard]] Due take_due(TimePoint now) noexcept;

  // When the next held event falls due; none when nothing is held.
  [[nodiscard]] std::optional<TimePoint> next_due() const noexcept;

  // Forgets what is held (the session is no longer current).
  void clear() noexcept;

 private:
  struct Lane {
    std::optional<TimePoint> last_sent;
    bool held = false;
  };
  [[nodiscard]] static bool may_send(const Lane& lane, TimePoint now) noexcept;

  std::array<Lane, 2> lanes_{};  // snapshot, interaction
};

}  // namespace mirevo
