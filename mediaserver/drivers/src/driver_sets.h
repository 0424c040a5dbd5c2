#pragma once
// The RTP set table, shared by the sets and their statistics. Each row has
// its own lock, held while the row changes and while it is sampled, so that
// the statistics never read a set that is half closed.

#include <array>
#include <cstdint>
#include <mutex>

#include "mediaserver/drivers/driver_channels.h"

namespace kvt::zbm {

struct RtpSetRow {
  std::mutex lock;
  std::uint32_t in_use = 0;
  std::uint16_t monitor = kNoMonitor;
  std::uint16_t owner = 0;
  std::uint32_t open_tick = 0;
  DrvChannelRef kx64, rtp, jitter;
};

extern std::array<RtpSetRow, kDriverSetRows> g_rtp_sets;

// The tick count: milliseconds of the process clock, as a u32 that wraps.
std::uint32_t TickNow();

}  // namespace kvt::zbm
