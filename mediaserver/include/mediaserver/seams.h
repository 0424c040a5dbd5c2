#pragma once
// The calls that ZebManager's start-up makes into its parts that are still to
// come, under the names those parts give them. seams.cpp holds the least body
// that lets ZebManager run, until a part brings its own definition and takes
// the body out of seams.cpp.

namespace kvt::zbm {

// 500-ms timer slots, added at start-up.
void AsyncRequestTimerTick();  // pending-request time-outs, every 2 s
void RtpStatsTimerTick();      // the RTP sets' statistics, every second
void T38UnloadTimerTick();     // delayed T.38 unloads, every 500 ms

}  // namespace kvt::zbm
