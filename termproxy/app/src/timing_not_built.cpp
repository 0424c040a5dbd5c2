// The tick and the watchdog are not built: nothing runs on either.

#include "termproxy/app/timing.h"

namespace kvt::vorx {

void StartDeadlockWatchdog() {}
void OnTimerTick(std::uintptr_t) {}

}  // namespace kvt::vorx
