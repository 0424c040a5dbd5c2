#pragma once
// The requests that wait for the resource manager's answer, and their
// time-outs: a slot of the 500-ms timer table, every 2 s.

namespace kvt::zbm {

void AsyncRequestTimerTick();

}  // namespace kvt::zbm
