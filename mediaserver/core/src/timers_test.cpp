#include "mediaserver/core/timers.h"

#include <array>

#include "mediaserver/core/testing/fixture.h"

namespace kvt::zbm::testing {
namespace {

std::array<int, kTimerSlots> g_fired{};
template <int N>
void Fire() {
  ++g_fired[N];
}

using TimerTest = CoreTest;

TEST_F(TimerTest, SlotsFireWhenTheirCounterReachesThePeriodAndAreOnlyAdded) {
  g_fired = {};
  EXPECT_EQ(TimerSlotAdd(Fire<0>, 10, 10), 0);  // the tray poll: due at the first tick
  EXPECT_EQ(TimerSlotAdd(Fire<1>, 4), 1);
  EXPECT_EQ(TimerSlotAdd(Fire<2>, 1), 2);
  EXPECT_EQ(TimerSlotAdd(Fire<3>, 0), 3);  // parked
  EXPECT_EQ(TimerSlotAdd(Fire<4>, 2), 4);
  EXPECT_EQ(TimerSlotAdd(Fire<5>, 3), 5);
  EXPECT_EQ(TimerSlotAdd(Fire<0>, 1), -1);
  EXPECT_EQ(TimerSlotCount(), 6u);
  for (int tick = 0; tick < 8; ++tick) TimerProc();
  EXPECT_EQ(g_fired, (std::array<int, kTimerSlots>{1, 2, 8, 0, 4, 2}));

  // A parked slot starts afresh; a period lowered below its count so far
  // fires at the next tick.
  EXPECT_EQ(TimerSlotSet(3, kGatewayWatchPeriod, true), 0);
  for (int tick = 0; tick < 2; ++tick) TimerProc();  // slot 5 now counts 1
  EXPECT_EQ(TimerSlotSet(5, 1, false), 0);
  g_fired = {};
  TimerProc();
  EXPECT_EQ(g_fired[5], 1);
  EXPECT_EQ(g_fired[3], 0);
  for (std::uint32_t tick = 1; tick < kGatewayWatchPeriod; ++tick) TimerProc();
  EXPECT_EQ(g_fired[3], 1);
  EXPECT_EQ(TimerSlotSet(6, 1, false), 87);
  EXPECT_EQ(TimerSlotSet(-1, 1, false), 87);
}

}  // namespace
}  // namespace kvt::zbm::testing
