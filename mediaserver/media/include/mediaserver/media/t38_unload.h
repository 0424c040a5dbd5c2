#pragma once
// The delayed unload of T.38 tasks: a slot of the 500-ms timer table, added
// only when T38UnloadDelay is not 0.

namespace kvt::zbm {

void T38UnloadTimerTick();

}  // namespace kvt::zbm
