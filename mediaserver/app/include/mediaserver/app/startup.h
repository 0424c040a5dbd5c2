#pragma once
// How start-up puts ZebManager's libraries together: the handlers through
// which the lower libraries reach the upper ones, and the timer slots of the
// libraries above core/.

#include <cstdint>

namespace kvt::zbm {

// Gives the server and the tree what the libraries above them serve: the
// request handlers, the client items, the release of a client's channels
// (signalling, then media, then VDI), the stimulus, media and VDI channels'
// texts. Once, before the switch query and the pipe; a
// second call changes nothing.
void ZbmHandlersRegister();

// Start-up's slots after the tray poll, in table order: pending-request
// time-outs (period 4), RTP statistics (2) and, unless `t38_unload_delay_ms`
// is 0, the delayed T.38 unload (1); each only while a slot is free.
void StartupTimerSlotsAdd(std::uint32_t t38_unload_delay_ms);

}  // namespace kvt::zbm
