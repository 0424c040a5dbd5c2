#pragma once
// The 500-ms timer table that drives all periodic work: six slots, only ever
// added, served in table order on the main thread. A slot's callback runs
// when its counter, counted up once per tick, reaches or passes its period;
// a period of 0 parks the slot.

#include <cstddef>
#include <cstdint>

namespace kvt::zbm {

inline constexpr std::size_t kTimerSlots = 6;
inline constexpr std::uint32_t kTimerTickMs = 500;
inline constexpr std::uintptr_t kMainTimerId = 1;

using TimerCallback = void (*)();

// Adds a slot while fewer than six are in use: its index, or -1.
int TimerSlotAdd(TimerCallback callback, std::uint32_t period, std::uint32_t counter = 0);
// Sets a slot's period (0 parks it) and, when asked, its counter. 87 for a
// slot that is not in use.
int TimerSlotSet(int slot, std::uint32_t period, bool reset_counter);
std::uint32_t TimerSlotPeriod(int slot);
std::size_t TimerSlotCount();
// Empties the table (start-up, and tests).
void TimerTableClear();

// One 500-ms tick.
void TimerProc();

// The gateway-watch slot, added parked at start-up; -1 before.
int GatewayWatchSlot();
void GatewayWatchSlotSet(int slot);
// 120 ticks (60 s) while a client watches the platform; 0 when the last one
// has gone.
inline constexpr std::uint32_t kGatewayWatchPeriod = 120;

}  // namespace kvt::zbm
