// The pacing of one session's preset events: at most one of each kind per 50 ms, and
// a change inside the interval still announced once it has passed.

#include <gtest/gtest.h>

#include <chrono>

#include "core/preset/preset_event_gate.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using TimePoint = PresetEventGate::TimePoint;

const TimePoint start = TimePoint(1000h);

TEST(PresetEventGate, TheFirstChangeGoesOutAtOnce) {
  PresetEventGate gate;
  EXPECT_TRUE(gate.changed(MirrorChange::interaction, start));
  EXPECT_EQ(gate.next_due(), std::nullopt);
  EXPECT_FALSE(gate.changed(MirrorChange::none, start));
}

TEST(PresetEventGate, AStreamOfChangesBecomesOneEventPerInterval) {
  PresetEventGate gate;
  int sent = 0;
  // A change every 5 ms for 200 ms, flushing whenever the gate says something is due.
  for (auto t = 0ms; t <= 200ms; t += 5ms) {
    const TimePoint now = start + t;
    if (gate.take_due(now).interaction) ++sent;
    if (gate.changed(MirrorChange::interaction, now)) ++sent;
  }
  EXPECT_EQ(sent, 5);  // at 0, 50, 100, 150 and 200 ms
  // The change at 200 ms is held for the next interval.
  EXPECT_EQ(gate.next_due(), start + 250ms);
}

TEST(PresetEventGate, TheLastChangeOfABurstIsAnnouncedWhenTheIntervalEnds) {
  PresetEventGate gate;
  ASSERT_TRUE(gate.changed(MirrorChange::interaction, start));
  EXPECT_FALSE(gate.changed(MirrorChange::interaction, start + 10ms));
  EXPECT_FALSE(gate.changed(MirrorChange::interaction, start + 30ms));
  EXPECT_EQ(gate.next_due(), start + 50ms);
  EXPECT_FALSE(gate.take_due(start + 49ms).any());
  const auto due = gate.take_due(start + 50ms);
  EXPECT_TRUE(due.interaction);
  EXPECT_FALSE(due.snapshot);
  EXPECT_FALSE(gate.take_due(start + 200ms).any());
  // The held event counted as sent: the next change waits for its interval again.
  EXPECT_FALSE(gate.changed(MirrorChange::interaction, start + 60ms));
  EXPECT_TRUE(gate.take_due(start + 100ms).interaction);
}

TEST(PresetEventGate, KindsArePacedApart) {
  PresetEventGate gate;
  EXPECT_TRUE(gate.changed(MirrorChange::interaction, start));
  EXPECT_TRUE(gate.changed(MirrorChange::snapshot, start + 1ms));
  EXPECT_FALSE(gate.changed(MirrorChange::snapshot, start + 20ms));
  EXPECT_FALSE(gate.changed(MirrorChange::interaction, start + 40ms));
  EXPECT_EQ(gate.next_due(), start + 50ms);
  auto due = gate.take_due(start + 50ms);
  EXPECT_TRUE(due.interaction);
  EXPECT_FALSE(due.snapshot);
  EXPECT_EQ(gate.next_due(), start + 51ms);
  due = gate.take_due(start + 51ms);
  EXPECT_TRUE(due.snapshot);
}

TEST(PresetEventGate, ClearForgetsWhatIsHeld) {
  PresetEventGate gate;
  ASSERT_TRUE(gate.changed(MirrorChange::snapshot, start));
  EXPECT_FALSE(gate.changed(MirrorChange::snapshot, start + 1ms));
  gate.clear();
  EXPECT_EQ(gate.next_due(), std::nullopt);
  EXPECT_FALSE(gate.take_due(start + 1s).any());
}

}  // namespace
}  // namespace mirevo
