#pragma once
// The 100-ms tick and the deadlock watchdog, not built yet: until they are,
// the tick timer runs and does nothing, and no watchdog watches the sockets.

#include <cstdint>

namespace kvt::vorx {

// Starts the watchdog thread (its result is not looked at).
void StartDeadlockWatchdog();
// The main window's timer handler: id 0 is the 100-ms tick.
void OnTimerTick(std::uintptr_t timer_id);

}  // namespace kvt::vorx
