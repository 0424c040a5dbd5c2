#include "mediaserver/drivers/rtp_stats.h"

namespace kvt::zbm {

// Not built yet: no RTP set is ever open, so there are no statistics to
// read or send.
void RtpStatsTimerTick() {}

}  // namespace kvt::zbm
