/*
 * Connects the libraries to the program at start-up: one function registers their request
 * handlers, the other puts their periodic work into the timer table. Neither returns a result; the
 * slots run later, from TimerProc.
 */
#include "mediaserver/app/startup.h"

#include "mediaserver/core/settings.h"
#include "mediaserver/core/timers.h"
#include "mediaserver/drivers/driver_channels.h"
#include "mediaserver/drivers/rtp_stats.h"
#include "mediaserver/inventory/switch_query.h"
#include "mediaserver/media/media_channels.h"
#include "mediaserver/media/monitor_requests.h"
#include "mediaserver/resources/pending_requests.h"
#include "mediaserver/resources/resource_requests.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/tree/tree_model.h"
#include "mediaserver/vdi/vdi_channels.h"

namespace kvt::zbm {
namespace {

// The RTP slot also ends the key-system trigger's minute of RTP logging,
// which needs no RTP set.
void RtpSlotTick() {
  RtpTraceTriggerExpire();
  RtpStatsTimerTick();
}

}  // namespace

void ZbmHandlersRegister() {
  TreeHandlersRegister();
  SignalingHandlersRegister();
  ResourcesHandlersRegister();
  MediaHandlersRegister();
  MonitorHandlersRegister();
  SetMediaRowTnSource(MediaChannelFirstTn);
  VdiHandlersRegister();
  InventoryHandlersRegister();
}

void StartupTimerSlotsAdd(std::uint32_t t38_unload_delay_ms) {
  // Periods count 500-ms ticks: 4 is 2 s, 2 is 1 s and 1 is every tick.
  TimerSlotAdd(AsyncRequestTimerTick, 4);
  TimerSlotAdd(RtpSlotTick, 2);
  // A delay of 0 takes no slot at all, so the next slot added lands one index lower.
  if (t38_unload_delay_ms != 0) TimerSlotAdd(T38UnloadTimerTick, 1);
}

}  // namespace kvt::zbm
