#pragma once
// The statistics of the RTP sets: a sample of the drivers' counters every
// second for the client that monitors a set (notice 0x2037), for the
// statistics dialog and for the RTP log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvt::zbm {

inline constexpr std::size_t kNoStatsRow = 92;

// The drivers' counters: four pairs of u32 bytes then u32 packets. Pair 0 is
// what the channel received from its outer end (the network, or the DSP for
// KX64), pair 1 what it sent there, pair 2 what it got from the linked
// channel, pair 3 what it passed on to it.
struct DrvChannelStats {
  std::array<std::uint32_t, 8> words{};
  std::uint32_t Bytes(std::size_t pair) const { return words[pair * 2]; }
  std::uint32_t Packets(std::size_t pair) const { return words[pair * 2 + 1]; }
};

struct RtpStatsSample {
  std::uint16_t row = kNoStatsRow;
  std::uint16_t jitter_present = 0;
  std::uint32_t tick = 0;  // ms, wraps
  DrvChannelStats kx64;
  DrvChannelStats rtp;
  std::array<std::uint32_t, 4> jitter{};  // the jitter channel's pairs 2 and 3
};

// 87 for a row outside the table, 5023 when it has no RTP set. A counter read
// that fails leaves its counters at 0 and does not fail the sample.
int RtpSetStats(std::size_t row, RtpStatsSample* out);
// One entry in the RTP log ("ZebRtp.log").
int RtpStatsLog(const RtpStatsSample& sample, std::uint32_t ms_since_open);
// The body of notice 0x2037 for `owner`: owner, item 0x10000 + row, then
// the sample from its tick on (jitter bytes only when present).
std::vector<std::uint8_t> RtpStatsNoticePayload(std::uint16_t owner, const RtpStatsSample& sample);

// The statistics dialog: the row it shows (kNoStatsRow: none) and its last
// sample. The window gets each new sample, and the close of the row's set,
// through these hooks (run on the timer's thread).
struct StatsDialogHooks {
  void (*updated)(const RtpStatsSample& sample) = nullptr;
  void (*closed)() = nullptr;
};
void StatsDialogSetHooks(StatsDialogHooks hooks);
RtpStatsSample StatsDialogSample();
// Called by the RTP set's close: when the dialog shows this row it shows
// none and is closed.
void StatsDialogRowClosed(std::size_t row);
void StatsDialogShow(std::size_t row);  // kNoStatsRow: none

// Slot of the 500-ms timer table with period 2: samples the dialog's row and
// each monitored set (all sets while the RTP log is on) and sends notice
// 0x2037 to each set's monitor.
void RtpStatsTimerTick();

}  // namespace kvt::zbm
