/*
 * Samples the traffic counters of open RTP sets and hands them to the statistics dialog, the RTP
 * log and the clients that monitor a channel. RtpStatsTimerTick drives this: it refreshes the
 * dialog's row first, then walks all the sets. Each set is read under its row's lock, while the
 * dialog's state has a lock of its own. Samples are copied out, so that hooks, log entries and
 * pipe writes run with neither lock held.
 */
#include "mediaserver/drivers/rtp_stats.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "driver_sets.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/server/client.h"
#include "mediaserver/server/pipe_server.h"
#include "outside/zbm_wire.h"
#include "platform/bytes.h"

namespace kvt::zbm {

namespace {

std::mutex g_dialog_lock;  // the dialog's row, sample and hooks
RtpStatsSample g_dialog;
StatsDialogHooks g_dialog_hooks;

// A failed read leaves the words as they were. SampleLocked clears them first, so such a channel
// shows zeros.
void ReadStats(const DrvChannelRef& ref, DrvChannelStats* out) {
  std::uint8_t buffer[mediacard::kChannelStatsSize] = {};
  if (DrvChannelGetStats(ref, buffer, sizeof buffer) != 0) return;
  for (std::size_t i = 0; i < out->words.size(); ++i) out->words[i] = bytes::ReadLe32(buffer + 4 * i);
}

// With the row's lock held.
void SampleLocked(std::size_t row, const RtpSetRow& set, RtpStatsSample* out) {
  *out = RtpStatsSample{};
  out->row = static_cast<std::uint16_t>(row);
  out->tick = TickNow();
  ReadStats(set.kx64, &out->kx64);
  ReadStats(set.rtp, &out->rtp);
  if (set.jitter.kind != 0) {
    std::uint8_t buffer[mediacard::kChannelStatsSize] = {};
    if (DrvChannelGetStats(set.jitter, buffer, sizeof buffer) == 0) {
      // The four jitter figures are words 4 to 7 of the channel's block, from byte 16 on.
      for (std::size_t i = 0; i < 4; ++i) out->jitter[i] = bytes::ReadLe32(buffer + 16 + 4 * i);
    }
    // Set even when the read failed: the set has a jitter channel, and its figures then appear as
    // zeros.
    out->jitter_present = 1;
  }
}

}  // namespace

int RtpSetStats(std::size_t row, RtpStatsSample* out) {
  if (row >= kDriverSetRows || out == nullptr) return err::kInvalidParameter;
  RtpSetRow& set = g_rtp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use == 0) return err::kInvalidState;
  SampleLocked(row, set, out);
  return err::kSuccess;
}

int RtpStatsLog(const RtpStatsSample& s, std::uint32_t ms_since_open) {
  const QrvHandle log = RtpLogHandle();
  if (log == 0) return err::kInvalidData;
  // At most 21 decimal figures of up to 11 characters, 231 in all, plus the short fixed text. The
  // line fits, so n stays below the size and the subtractions below cannot wrap.
  char text[512];
  int n = std::snprintf(text, sizeof text, "%X - %d:\r\nTx: %d/%d KX64 %d/%d => %d/%d RTP %d/%d\r\nRx: %d/%d RTP %d/%d => ",
                        s.row + 1u, static_cast<int>(ms_since_open), s.kx64.Bytes(0), s.kx64.Packets(0), s.kx64.Bytes(3),
                        s.kx64.Packets(3), s.rtp.Bytes(2), s.rtp.Packets(2), s.rtp.Bytes(1), s.rtp.Packets(1),
                        s.rtp.Bytes(0), s.rtp.Packets(0), s.rtp.Bytes(3), s.rtp.Packets(3));
  if (s.jitter_present != 0)
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%d/%d JITTER %d/%d => ", s.jitter[0],
                       s.jitter[1], s.jitter[2], s.jitter[3]);
  std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%d/%d KX64 %d/%d", s.kx64.Bytes(2),
                s.kx64.Packets(2), s.kx64.Bytes(1), s.kx64.Packets(1));
  return QrvDiagAddLogEntry(log, kQrvLogToFile, kSeverityInformation, kQrvNoEventId, text);
}

std::vector<std::uint8_t> RtpStatsNoticePayload(std::uint16_t owner, const RtpStatsSample& s) {
  std::vector<std::uint8_t> p;
  bytes::AppendLe16(&p, owner);
  // The row is zero-based here, so row 5 goes out as 0x10005, while the log line prints the same
  // row as 6.
  bytes::AppendLe32(&p, 0x10000u + s.row);
  bytes::AppendLe32(&p, s.tick);
  for (std::uint32_t w : s.kx64.words) bytes::AppendLe32(&p, w);
  for (std::uint32_t w : s.rtp.words) bytes::AppendLe32(&p, w);
  // The jitter words come last and only when present, so the payload's length varies with the set.
  if (s.jitter_present != 0)
    for (std::uint32_t w : s.jitter) bytes::AppendLe32(&p, w);
  return p;
}

void StatsDialogSetHooks(StatsDialogHooks hooks) {
  std::lock_guard<std::mutex> lock(g_dialog_lock);
  g_dialog_hooks = hooks;
}

RtpStatsSample StatsDialogSample() {
  std::lock_guard<std::mutex> lock(g_dialog_lock);
  return g_dialog;
}

void StatsDialogShow(std::size_t row) {
  std::lock_guard<std::mutex> lock(g_dialog_lock);
  // Clears the old figures too, so the new row does not start with those of the previous one. A
  // row outside the table means that no row is shown.
  g_dialog = RtpStatsSample{};
  g_dialog.row = static_cast<std::uint16_t>(row < kDriverSetRows ? row : kNoStatsRow);
}

void StatsDialogRowClosed(std::size_t row) {
  void (*closed)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_dialog_lock);
    if (g_dialog.row != row) return;
    g_dialog.row = kNoStatsRow;
    // The hook is copied and called after the lock is released, since one that asked for
    // StatsDialogSample would otherwise block on it. The row is already cleared, so a second close
    // of the same row does nothing.
    closed = g_dialog_hooks.closed;
  }
  if (closed != nullptr) closed();
}

int ChannelMonitorSet(std::size_t row, std::uint16_t monitor, std::uint32_t enable, std::uint16_t owner) {
  if (row >= kDriverSetRows || monitor >= kNoMonitor) return err::kInvalidParameter;
  RtpSetRow& set = g_rtp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use == 0) return err::kInvalidParameter;
  // The dialog does not take the set's monitor slot, so it can watch a channel that a client
  // monitors as well.
  if (monitor == kStatsDialogMonitor) {
    if (enable != 0) {
      // This takes the dialog's lock while the row's lock is held. Keep to that order: taking the
      // row's lock under the dialog's could deadlock.
      StatsDialogShow(row);
      LogInfo("Channel %X monitoring enabled", static_cast<unsigned>(row + 1));
    } else {
      LogInfo("Channel %X monitoring disabled", static_cast<unsigned>(row + 1));
      StatsDialogShow(kNoStatsRow);
    }
    return err::kSuccess;
  }
  if (enable != 0) {
    // One monitor per set. If monitor 2 holds it, monitor 3 is refused, but 2 may enable again to
    // change the owner.
    if (set.monitor != kNoMonitor && set.monitor != monitor) return err::kAlreadyInitialized;
    set.monitor = monitor;
    set.owner = owner;
    return err::kSuccess;
  }
  if (set.monitor != monitor) return err::kInvalidData;
  set.monitor = kNoMonitor;
  return err::kSuccess;
}

void RtpStatsTimerTick() {
  std::size_t dialog_row = StatsDialogSample().row;
  if (dialog_row < kDriverSetRows) {
    RtpStatsSample sample;
    if (RtpSetStats(dialog_row, &sample) != 0) {
      StatsDialogShow(kNoStatsRow);
    } else {
      void (*updated)(const RtpStatsSample&) = nullptr;
      {
        std::lock_guard<std::mutex> lock(g_dialog_lock);
        // No lock was held between sampling and this point, so the dialog may have moved to
        // another row or closed. The sample is then dropped and no hook is called.
        if (g_dialog.row == dialog_row) {
          g_dialog = sample;
          updated = g_dialog_hooks.updated;
        }
      }
      if (updated != nullptr) updated(sample);
    }
  }
  const bool rtp_log = LogOn(kLogRtp);
  for (std::size_t row = 0; row < kDriverSetRows; ++row) {
    RtpSetRow& set = g_rtp_sets[row];
    RtpStatsSample sample;
    std::uint16_t monitor = kNoMonitor, owner = 0;
    std::uint32_t open_tick = 0;
    {
      std::lock_guard<std::mutex> lock(set.lock);
      if (set.in_use == 0) continue;
      // A monitor whose client has disconnected is released here, at the next tick, which frees
      // the set for another.
      if (set.monitor < kPipeClients && g_clients[set.monitor].connected.load() == 0) set.monitor = kNoMonitor;
      // The counters are read only when the log or a monitor wants them.
      if (!rtp_log && set.monitor == kNoMonitor) continue;
      SampleLocked(row, set, &sample);
      monitor = set.monitor;
      owner = set.owner;
      // The difference from the sample's tick is unsigned and survives the wrap: opened at
      // 0xFFFFFFF0 and sampled at 0x10 gives 32 ms.
      open_tick = set.open_tick;
    }
    // Written and sent without the row's lock: a pipe write may wait.
    if (rtp_log) RtpStatsLog(sample, sample.tick - open_tick);
    if (monitor < kPipeClients) {
      std::vector<std::uint8_t> message;
      if (zbmwire::EncodeNotice(zbmwire::notice::kRtpStatistics, RtpStatsNoticePayload(owner, sample), &message) == 0)
        PipeWriteMessage(message, &g_clients[monitor]);
    }
  }
}

}  // namespace kvt::zbm
