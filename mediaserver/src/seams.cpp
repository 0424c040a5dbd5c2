// Bodies for the calls into ZebManager's parts still to come; see seams.h.

#include "mediaserver/seams.h"

#include "mediaserver/settings.h"

namespace kvt::zbm {

// No request waits on the resource manager yet.
void AsyncRequestTimerTick() {}

// No RTP set is open yet; what the tick already owns is the end of the
// key-system trigger's 60 seconds of RTP logging.
void RtpStatsTimerTick() { RtpTraceTriggerExpire(); }

// No T.38 task is loaded yet.
void T38UnloadTimerTick() {}

}  // namespace kvt::zbm
