// The main window's 100-ms tick.

#include "termproxy/timing/tick.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "termproxy/config/config.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/firmware.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/screens.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

// Ticks since each job last ran.
struct TickCounters {
  // Due raises this count and the four after it from zero and clears them again, so each holds the
  // ticks since its job last ran and stays below that job's period.
  std::uint32_t firmware_check = 0;
  std::uint32_t firmware_schedule = 0;
  std::uint32_t audio_poll = 0;
  std::uint32_t pxq_audit = 0;
  std::uint32_t fpp_watch = 0;
  // Runs the other way: it starts at the full delay, falls by one per tick while the remote
  // gateway mode is on, and acts only on the tick that brings it to exactly 0.
  std::int32_t remote_gateway_start = kRemoteGatewayStartTicks;
};
// Plain integers with no lock, so OnTimerTick must be called from one thread at a time.
TickCounters g_counters;

constexpr std::uint8_t kReleaseKey = 0x3B;
constexpr std::uint8_t kFteReminder = 0xDB;
constexpr const char* kBlankPromptLine = "                    ";  // 20 blanks

// Counts a tick for a job; true (and the count starts again) when it is due.
bool Due(std::uint32_t& counter, std::uint32_t period) {
  // With a period of 100, calls 1 to 99 return false and call 100 returns true and clears the
  // count. A period of 0 or 1 is due on every call.
  if (++counter < period) return false;
  counter = 0;
  return true;
}

// Asks only the sets that are in a call and have a stream running. The table lock is held over the
// whole pass, so no row changes between the test and the send.
void PollAudio() {
  SetTableGuard guard(SetTableLock);
  // HighestSetIndex is the last index in use, not a count, hence the <=. At -1 the loop does
  // nothing, and the second test keeps the index inside the table whatever the first value says.
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    const SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    if (row.state == set_state::kInCall && row.activeStreams != 0) SendTemplate(i, Tpl::k16_04_37_10, true);
  }
}

// The payload sizes changed in the registry: every set gets them again.
void WatchPayloadSizes() {
  // The event is only looked at, never waited for, so a tick without a change costs nothing. It is
  // reset before the reload, so a signal raised while the values are being read stays up for the
  // next round.
  if (!FppChangeEvent.IsSignalled()) return;
  FppChangeEvent.Reset();
  LoadFppOverrides(CodecsKey);
  WatchCodecsKey();
  {
    SetTableGuard guard(SetTableLock);
    struct CodecFpp {
      int codec;
      std::int32_t fpp;
    };
    // Built anew on each run so that it picks up the values as they stand after LoadFppOverrides;
    // a static table would keep the old ones. Two codec numbers share each size, for example 4 and
    // 2 both take FppG729.
    const CodecFpp table[] = {{0, FppG711}, {1, FppG711}, {4, FppG729}, {2, FppG729}, {7, FppG723}, {6, FppG723}};
    for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
      for (const CodecFpp& entry : table) MpmSetCodecFpp(i, entry.codec, entry.fpp);
    }
  }
  LogMessage("fpp settings changed\r\n", kSevInfo);
}

// "KVT: 10.1.2.3", the published interface's address.
std::string ServerAddressLine() {
  // An index outside the table, such as -1, falls back to interface 0 instead of reading past the
  // array.
  const int nic = PublishedInterface >= 0 && PublishedInterface < kMaxNics ? PublishedInterface : 0;
  const std::uint32_t address = NicTable[static_cast<std::size_t>(nic)].address;
  // The address is kept in network byte order, so its bytes in memory are already in reading order
  // and need no swap: C0 A8 00 05 gives 192.168.0.5.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  std::string text = "KVT: ";
  for (int k = 0; k < 4; ++k) text += std::to_string(static_cast<int>(b[k])) + ".";
  // The loop puts a dot after all four numbers; the last one goes here.
  text.pop_back();
  return text;
}

// The name of the codec and jitter setting the call negotiated, for
// ZebManager's view of the set.
void ReportNegotiatedMedia(int set_index, SetDataBlock& row) {
  tMediaParameters parameters{};
  int wideband = 0;
  // Any result but 0 is a failure: it is logged and nothing is reported, since the parameters
  // can't be relied on then.
  if (MpmGetNegotiatedParameters(set_index, &parameters, &wideband) != 0) {
    LogMessage("[MPM] Error while perfroming MPM_GetPhysicalSetMediaParametersInUse(2)", kSevInfo);
    return;
  }
  // The bounds test comes before the name lookup. A codec outside 0 to 8 is reported as "?" and
  // the report still goes out.
  std::string text = parameters.codec >= 0 && parameters.codec < 9 ? MpmCodecName(parameters.codec, wideband != 0)
                                                                     : "?";
  // A jitter value outside 0 to 4 drops the whole addition, the frames per packet included, and
  // leaves the codec name alone.
  if (parameters.jitter >= 0 && parameters.jitter < 5) {
    char more[64];
    std::snprintf(more, sizeof more, " %d fpp, %s jb", static_cast<int>(parameters.desiredFramesPerPacket),
                  MpmJitterName(parameters.jitter));
    text += more;
  }
  // The length is bounded by the array because the text may fill it with no terminating zero.
  const std::string dn(row.dnString, strnlen(row.dnString, sizeof row.dnString));
  // Of FarEnd[1] only the upper 16 bits are passed on: 0x12340000 becomes 0x1234.
  ReportSetMediaEndpoint(&row, dn.c_str(), static_cast<std::uint16_t>(row.voice_data_port),
                         static_cast<std::uint32_t>(row.FarEnd[0]),
                         static_cast<std::uint16_t>(static_cast<std::uint32_t>(row.FarEnd[1]) >> 16), 1, 1,
                         text.c_str(), false);
}

// After a prompt: the next step of the network-information display, or the
// media summary of a set in a call.
void StepNetworkInformation(int set_index, SetDataBlock& row) {
  // Zero means that the display sequence is not running; only then does the end of a prompt lead
  // to the media report.
  if (row.display_config_info == 0) {
    if (row.state == set_state::kInCall) ReportNegotiatedMedia(set_index, row);
    return;
  }
  // Raised before the choice, so a sequence started at 1 shows case 2 first. ShowPrompt starts a
  // new countdown, whose end leads back here through EndPrompt; that is how one step follows
  // another.
  ++row.display_config_info;
  std::string text;
  switch (row.display_config_info) {
    case 2: text = "IP: " + net::FormatIpv4(row.socket_address.sin_addr.s_addr); break;
    case 3: text = "NETMASK " + net::FormatIpv4(row.NetMask.sin_addr.s_addr); break;
    case 4: text = "GW: " + net::FormatIpv4(row.Gateway.sin_addr.s_addr); break;
    case 5: text = ServerAddressLine(); break;
    // Each set takes two port numbers, so set 7 shows the first port plus 14.
    case 6: text = "RTP port: " + std::to_string(kFirstVoicePort + 2 * set_index); break;
    // After step 6 the count reaches 7 and lands here. Returning without a prompt starts no
    // countdown, and that ends the chain.
    default: row.display_config_info = 0; return;
  }
  ShowPrompt(set_index, text.c_str(), false);
}

// The entry screen a prompt covered.
void RedrawRegistrationScreen(int set_index, const SetDataBlock& row) {
  // Without a registration mode the screen is asked for again through RequestNewSetPrompt;
  // otherwise it is rebuilt here, and the state tells DN entry from password entry.
  if (RegistrationMode == 0) {
    RequestNewSetPrompt(set_index, nullptr);
  } else if (row.state == set_state::kDnSelect) {
    SendDisplayText(set_index, "190400", "Select a DN for this set");
    const std::string line = "        DN: " + std::string(row.requested_dn, strnlen(row.requested_dn, sizeof row.requested_dn));
    SendDisplayText(set_index, "190440", line.c_str());
  } else {
    SendDisplayText(set_index, "190400", " Registration Password  ");
    SendDisplayText(set_index, "190440", "        PW: ");
  }
}

void EndPrompt(int set_index, SetDataBlock& row) {
  // Must be cleared before StepNetworkInformation runs: a following prompt sets the reason again,
  // and clearing it afterwards would leave that prompt's countdown with nothing to do.
  row.timer_reason = 0;
  WriteDisplayLine(set_index, kBlankPromptLine, 2, 0);
  if (row.last_key_pressed == kReleaseKey) row.last_key_pressed = 0;
  // A set under input lock gets its entry screen back first and its input after that. For other
  // sets, only those with a single main line need a redraw, from the cached third line.
  if (row.disable_input != 0) {
    RedrawRegistrationScreen(set_index, row);
    row.disable_input = 0;
  } else if (row.setCharacteristics.numberOfMainDisplayLines == 1) {
    const std::string third(row.phoneDisplayLine[2], strnlen(row.phoneDisplayLine[2], sizeof row.phoneDisplayLine[2]));
    SendDisplayText(set_index, "190400", third.c_str());
  }
  // Comes last because it may put up the next prompt, which has to land on top of what was just
  // restored.
  StepNetworkInformation(set_index, row);
}

// Called when a row's countdown has just reached 0, with the table lock held. A row has one
// countdown, and timer_reason says what it was for, so a new use replaces a pending one.
void OnCountdownEnd(int set_index, SetDataBlock& row) {
  switch (row.timer_reason) {
    case timer_reason::kPrompt: EndPrompt(set_index, row); break;
    case timer_reason::kNavArrows:
      SendTemplate(set_index, Tpl::k17_05_14_02_3E, true);
      row.timer_reason = 0;
      break;
    case timer_reason::kFirmwareBurst:
      // Cleared before the send so that a reason set again during SendDownloadBlocks survives.
      row.timer_reason = 0;
      SendDownloadBlocks(set_index);
      break;
    case timer_reason::kPxqLine: {
      row.timer_reason = 0;
      // Index 0 and 1 stand for themselves and any other value becomes 2, which keeps both array
      // lookups below in range.
      const int line = row.transient_PXQ_line_index == 0 ? 0 : row.transient_PXQ_line_index == 1 ? 1 : 2;
      static constexpr const char* kHeaders[] = {"190400", "190420", "190440"};
      const char* cached = row.phoneDisplayLine[line];
      const std::string text(cached, strnlen(cached, sizeof row.phoneDisplayLine[line]));
      SendDisplayText(set_index, kHeaders[line], text.c_str());
      break;
    }
    case timer_reason::kPxqRelease:
      row.timer_reason = 0;
      // The session may have ended before the countdown did; then the reason is cleared and
      // nothing else happens.
      if (row.service_state == 2) EndPxqSession(set_index, nullptr);
      break;
    // An unknown reason stays in the row. It does not fire again, because a countdown of 0 is not
    // counted.
    default: break;
  }
}

// The registration of a set that the core has not answered.
void CountRegistration(int set_index, SetDataBlock& row) {
  // Counts down once per tick. From 2400, the value is 1200 after 1200 ticks, which sends the
  // reminder, and 0 after 2400, which ends the wait.
  --row.FTE_timer;
  if (row.FTE_timer == kFteReminderTicks) {
    SendData(row.stimPort, &kFteReminder, 1);
    LogPrintf(kSevInfo, "**2 minute FTE timeout for set index %d\r\n", set_index);
  } else if (row.FTE_timer == 0) {
    // In remote gateway mode the row is kept, the core is reminded again and a new wait begins.
    // Otherwise the set is disconnected, which can leave the row free.
    if (RemoteGatewayMode.load()) {
      SendData(row.stimPort, &kFteReminder, 1);
      row.FTE_timer = kFteRestartTicks;
    } else {
      DisconnectSet(&row);
    }
    LogPrintf(kSevInfo, "**4 minute FTE timeout for set index %d\r\n", set_index);
  }
}

void TickSets() {
  SetTableGuard guard(SetTableLock);
  // Flag and message are read once before the loop, so all rows in one pass are treated alike.
  const bool refresh = Watchdog.refresh_flag.load() != 0;
  const std::uint8_t* watchdog_message = CurrentWatchdogMessage();
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    // Relies on the numeric order of the states: those up to kDownloadPending get no refresh, no
    // registration count and no ordinary countdown.
    if (row.state <= set_state::kDownloadPending) {
      // A downloading set's burst resumes after an overflow whatever its state.
      if (row.timer_reason == timer_reason::kFirmwareBurst && row.timer_countdown != 0 &&
          DownloadSlotState(i) == download_slot::kActive && --row.timer_countdown == 0)
        OnCountdownEnd(i, row);
      continue;
    }
    if (refresh && TakesWatchdogRefresh(row)) SendTemplate(i, watchdog_message, true);
    if (row.state == set_state::kRegistering) {
      CountRegistration(i, row);
      // CountRegistration may just have disconnected the set. Going on would run a countdown on a
      // row that no longer belongs to one.
      if (row.state == set_state::kFree) continue;
    }
    // The first test keeps a stopped countdown at 0 instead of taking it below. A countdown of 3
    // therefore fires on the third tick, and once.
    if (row.timer_countdown != 0 && --row.timer_countdown == 0) OnCountdownEnd(i, row);
  }
}

}  // namespace

// Runs the periodic jobs first and the per-set work last. Jobs don't exclude one another: several
// can fall due on the same tick and then run in this order.
void OnTimerTick(std::uintptr_t timer_id) {
  if (timer_id != kTickTimerId) {
    if (timer_id == kRegistrationAnswerTimerId) {
      LogMessage("*** INVALID CORE LOAD. RAS IS NOT SUPPORTED.\r\n", kSevInfo);
      // Killed on its first expiry, so the message is logged once for each time the timer is set.
      MainWindow().KillTimer(kRegistrationAnswerTimerId);
    } else {
      LogMessage("*** UNKNOWN TIMER EXPIRING.\r\n", kSevInfo);
    }
    return;
  }
  if (Due(g_counters.firmware_check, kFirmwareCheckTicks)) CheckDownloadProgress();
  if (Due(g_counters.firmware_schedule, kFirmwareScheduleTicks)) ScheduleFirmwareDownloads();
  if (Due(g_counters.audio_poll, kAudioPollTicks)) PollAudio();
  if (Due(g_counters.pxq_audit, kPxqAuditTicks)) AuditPxqApplications();
  if (Due(g_counters.fpp_watch, kFppWatchTicks)) WatchPayloadSizes();
  // The mode is tested first, so the count stands still while it is off. After 0 it goes negative
  // and no longer matches, so StartLymHandler is not called on the following ticks.
  if (RemoteGatewayMode.load() && --g_counters.remote_gateway_start == 0) {
    LogMessage("5 minute timeout on AutoBooting of emulators.\r\n", kSevInfo);
    StartLymHandler();
  }
  TickSets();
  // Lowered only after the pass over the sets, so one raise gives one message to each set that
  // takes it.
  Watchdog.refresh_flag = 0;
}

// Also puts the remote gateway countdown back to its full length, so that it can fire again.
void ResetTickForTest() { g_counters = TickCounters{}; }

}  // namespace kvt::vorx
