#pragma once
// The statistics of the RTP sets: a slot of the 500-ms timer table, every
// second.

namespace kvt::zbm {

void RtpStatsTimerTick();

}  // namespace kvt::zbm
