// The MPM functions' bodies: the core's way into the set's media objects and
// the set-side classes' way into set records.

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "outside/qrvshared.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/setmedia/physical_set.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/setmedia/set_side_log.h"

namespace kvt::vorx {

namespace {

// Turns calls made with a set index into calls on the server's physical sets and set proxies, or
// into reads and writes of the set's row in SetTable. Most entry points that reach the server
// check the index, take an MpmHold, look the object up and pass its result on. Registration also
// fills in missing ports and then applies the row's codec and jitter preferences to the physical
// set. The row accessors further down take no lock themselves.
bool ValidIndex(int set_index) { return set_index >= 0 && set_index < kMaxSets; }
// Does no range check: a negative index would become a huge size_t, so ValidIndex has to come
// first.
SetDataBlock& Row(int set_index) { return SetTable[static_cast<std::size_t>(set_index)]; }

// Holds the set-table lock through the server's lock object once there is
// one, so that media proxies done with go when the outermost hold ends.
class MpmHold {
 public:
  // The choice of lock is made once and remembered in lock_, so the destructor releases the lock
  // that was taken even if the server gains a lock object in between. Holds nest, as
  // MpmRegisterSet calls other functions that take their own, so the lock has to be recursive.
  MpmHold() : lock_(TerminalProxyServer().GetLock()) {
    if (lock_ != nullptr) {
      lock_->Lock();
    } else {
      SetTableLock.lock();
    }
  }
  ~MpmHold() {
    if (lock_ != nullptr) {
      lock_->Unlock();
    } else {
      SetTableLock.unlock();
    }
  }
  // A copy would release the same lock a second time.
  MpmHold(const MpmHold&) = delete;
  MpmHold& operator=(const MpmHold&) = delete;

 private:
  QOL::CriticalSection* lock_;
};

// MpmLogEvent of a text formatted with a constant format of ours.
void LogEventf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogEventf(const char* format, ...) {
  // Longer texts are cut to 255 characters and the terminating null.
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  MpmLogEvent(line);
}

// Limits the text alone; with the six characters of the prefix an entry can reach 206.
constexpr std::size_t kBaxtiLogCut = 200;
constexpr std::uint32_t kBaxtiLogEntryType = 6;
constexpr std::uint32_t kBaxtiLogLevel = 4;

}  // namespace

void MpmLogEvent(const char* text) {
  // A null text is dropped silently. Otherwise the ordinary log gets the whole text, and the BAXTI
  // log gets a shortened one only if its handle is not 0.
  if (text == nullptr) return;
  LogMessage(text, kSevInfo);
  if (QrvHandle handle = BaxtiLogHandle(); handle != 0) {
    // strnlen stops at the cut, so a long text is not read to its end here.
    const std::string entry = "VORX: " + std::string(text, strnlen(text, kBaxtiLogCut));
    QrvDiagAddLogEntry(handle, kBaxtiLogEntryType, kBaxtiLogLevel, kInfoEventId, entry.c_str());
  }
}

int MpmInitialize(sync::RecursiveLock* set_table_lock, std::uint32_t client_count) {
  if (set_table_lock == nullptr) return err::kInvalidParameter;
  // Holds the lock passed in, not the one MpmHold would pick, since the server is only now being
  // given it.
  std::lock_guard<sync::RecursiveLock> hold(*set_table_lock);
  return TerminalProxyServer().Initialize(set_table_lock, client_count);
}

// Takes no MpmHold: its destructor would still need the server's lock object after Teardown had
// returned.
int MpmShutdown() { return TerminalProxyServer().Teardown(); }

// Returns 1 for a bad index or a zero stnx, and otherwise the result of the server's RegisterSet.
// The results of the deregistration and of the two settings are not passed on.
int MpmRegisterSet(int set_index) {
  if (!ValidIndex(set_index)) {
    MpmLogEvent("*** EPF set registration: SetIndex is out of bounds.\r\n");
    return 1;
  }
  MpmHold hold;
  SetDataBlock& row = Row(set_index);
  if (row.stnx == 0) {
    LogEventf("*** Attempting to register set index %d with EPF using a NULL stnx.\r\n", set_index);
    // This path leaves before MpmDeregisterSet is called, so the row is handed to DisconnectSet
    // instead.
    DisconnectSet(&row);
    return 1;
  }
  // A registration always replaces an earlier one.
  MpmDeregisterSet(set_index);
  if (row.voice_data_port == 0) {
    // Each index gets its own even data port and the odd control port above it: index 3 gives
    // 51006 and 51007. The values are written back to the row, where MpmReportMediaEndpoint later
    // reads the data port.
    row.voice_data_port = 51000 + 2 * set_index;
    LogMessage("FTE boot has completed before RESOLVE_PORT_MAPPING => voice_data_port not available\r\n",
               kSevWarning);
  }
  // Checked separately from the data port, so a row with only one port known keeps that one.
  if (row.voice_control_port == 0) row.voice_control_port = 51001 + 2 * set_index;
  StreamAddress address{};
  // The address is copied as the socket structure holds it, in network byte order, while the ports
  // are plain host numbers. The 16-bit casts keep the derived ports intact up to index 7267, which
  // gives 65534 and 65535.
  address.ipAddress = row.socket_address.sin_addr.s_addr;
  address.controlPort = static_cast<std::uint16_t>(row.voice_control_port);
  address.dataPort = static_cast<std::uint16_t>(row.voice_data_port);
  const int result = TerminalProxyServer().RegisterSet(set_index, row.stnx, row.SetType, address, address, row.hwid,
                                                       row.bSetLocalToKvt, row.NetMask, row.pre_nat_local_address);
  if (result != 0) {
    SetSideLog(1, kSevInfo, "[MPM] refusing to register IP set %x; error %d. (1:%d)\r\n",
               static_cast<unsigned>(row.dn), result, row.stnx);
  }
  // Both settings look up the physical set by index, so they follow RegisterSet. A newly
  // constructed set stands at entry 1 with the medium jitter buffer until the row's preferences
  // are applied.
  MpmApplyCodecSetting(set_index);
  MpmApplyJitterSetting(set_index);
  SetSideLog(1, kSevInfo, "[MPM] Set %d registered with BXV\r\n", set_index);
  return result;
}

int MpmDeregisterSet(int set_index) {
  if (!ValidIndex(set_index)) {
    MpmLogEvent("*** EPF set deregistration: SetIndex is out of bounds.\r\n");
    return 1;
  }
  MpmHold hold;
  SetDataBlock& row = Row(set_index);
  // A zero stnx is only logged here; the deregistration still goes ahead, unlike in
  // MpmRegisterSet.
  if (row.stnx == 0) LogEventf("*** Attempting to deregister set index %d with EPF using a NULL stnx.\r\n", set_index);
  // Sent before DeregisterSet, while the server has not yet been told to drop the set.
  if (row.service_state == 2) SendPxqSetReleased(set_index);
  const int result = TerminalProxyServer().DeregisterSet(set_index);
  if (result != 0) {
    LogEventf("*** EPF set deregistration failed for set %x; error %d. (1:%d)\r\n", static_cast<unsigned>(row.dn),
              result, row.stnx);
  }
  return result;
}

// Translates the row's preferred_codec into an entry of the physical set's capability table plus
// the auto-codec and wideband flags. Preference 5, for example, selects entry 4, which is codec 2
// with at most 51 frames per packet.
int MpmApplyCodecSetting(int set_index) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  MpmHold hold;
  SetDataBlock& row = Row(set_index);
  tPhysicalSet* physical_set = TerminalProxyServer().GetPhysicalSet(set_index);
  if (physical_set == nullptr) {
    SetSideLog(3, kSevInfo, "[MPM] Failed to find physical set for set if %d\r\n", set_index);
    return err::kInvalidParameter;
  }
  struct Choice {
    int entry, auto_codec, wideband;
  };
  // Unmapped preferences keep this choice: entry 1 with both flags off.
  Choice choice{1, 0, 0};
  switch (row.preferred_codec) {
    // The only preference that turns auto-codec on. Entry 1 still serves as the starting choice if
    // no negotiation replaces it.
    case 0: choice = {1, 1, 0}; break;
    case 1: choice = {2, 0, 0}; break;
    // The wideband toggle counts for this preference alone; preference 8 sets wideband whatever
    // the toggle says.
    case 2: choice = {1, 0, row.widebandToggleState != 0 ? 1 : 0}; break;
    case 3:
    case 4: choice = {6, 0, 0}; break;
    case 5: choice = {4, 0, 0}; break;
    case 6: choice = {3, 0, 0}; break;
    case 7: choice = {5, 0, 0}; break;
    case 8: choice = {2, 0, 1}; break;
    default: break;
  }
  return physical_set->SelectCodecEntry(choice.entry, choice.auto_codec, choice.wideband);
}

int MpmApplyJitterSetting(int set_index) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  MpmHold hold;
  tPhysicalSet* physical_set = TerminalProxyServer().GetPhysicalSet(set_index);
  if (physical_set == nullptr) return err::kInvalidParameter;
  const std::int32_t jitter = Row(set_index).jitter;
  // 1, 3 and 4 stand; 0, 2 and anything unmapped become the medium buffer.
  const std::int32_t applied = (jitter == 1 || jitter == 3 || jitter == 4) ? jitter : BAXTI_JITTER_MEDIUM;
  return physical_set->SetJitter(applied);
}

int MpmSetCodecFpp(int set_index, int codec, int frames_per_packet) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  MpmHold hold;
  tPhysicalSet* physical_set = TerminalProxyServer().GetPhysicalSet(set_index);
  if (physical_set == nullptr) return err::kInvalidParameter;
  return physical_set->SetCodecFpp(codec, frames_per_packet);
}

// An index without a proxy counts as not connected and gives 0, but a bad index gives an error
// code. A plain truth test would therefore take that error for a connection.
int MpmIsMediaConnected(int set_index) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  MpmHold hold;
  tPelivoxSetProxy* proxy = TerminalProxyServer().GetSetProxy(set_index);
  return proxy != nullptr ? proxy->IsMediaConnected() : 0;
}

int MpmTransducerChange(char code, int set_index) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  MpmHold hold;
  tPelivoxSetProxy* proxy = TerminalProxyServer().GetSetProxy(set_index);
  // Here a missing proxy is an error, since there is nothing to pass the change to.
  if (proxy == nullptr) return err::kInvalidParameter;
  return proxy->TransducerChange(code);
}

int MpmSwapPhysicalSets(int set_index_a, int set_index_b) {
  if (!ValidIndex(set_index_a) || !ValidIndex(set_index_b)) return err::kInvalidParameter;
  MpmHold hold;
  return TerminalProxyServer().SwapPhysicalSets(set_index_a, set_index_b);
}

int MpmGetNegotiatedParameters(int set_index, tMediaParameters* parameters, int* wideband) {
  // Outputs are cleared before any check, so a failing call leaves default parameters and wideband
  // 0 in whichever outputs were supplied.
  if (parameters != nullptr) *parameters = tMediaParameters{};
  if (wideband != nullptr) *wideband = 0;
  if (!ValidIndex(set_index) || parameters == nullptr || wideband == nullptr) return err::kInvalidParameter;
  MpmHold hold;
  int source = set_index;
  // The redirection is stored one higher than the index it means, which leaves 0 free for none: a
  // value of 5 reads from set 4. The result comes from row data, so it passes ValidIndex again
  // before use.
  if (const std::int32_t redirection = Row(set_index).SetRedirectionIndex; redirection != 0) source = redirection - 1;
  tPelivoxSetProxy* proxy = ValidIndex(source) ? TerminalProxyServer().GetSetProxy(source) : nullptr;
  if (proxy == nullptr) return err::kInvalidParameter;
  // GetWideband writes a 32-bit integer, so a local of that type receives it before it goes to the
  // caller's int.
  std::int32_t flag = 0;
  proxy->GetNegotiatedParameters(parameters);
  proxy->GetWideband(&flag);
  *wideband = flag;
  return 0;
}

namespace {

// The name from `from` on: BAXTI's names differ per kind only in what
// follows their common prefix; a name without the mark is shown whole.
const char* NameFrom(const char* name, bool after_last_underscore) {
  // Null becomes an empty text so that the result can go straight into a %s. Otherwise the result
  // points into the name passed in and lives only as long as that does.
  if (name == nullptr) return "";
  if (after_last_underscore) {
    // The last underscore counts: a name of the form A_B_C yields C.
    const char* last = std::strrchr(name, '_');
    return last != nullptr ? last + 1 : name;
  }
  const char* g = std::strchr(name, 'G');
  return g != nullptr ? g : name;
}

}  // namespace

const char* MpmJitterName(int jitter) { return NameFrom(BAXTI_JitterName(jitter), true); }

const char* MpmCodecName(int codec, bool wideband) {
  // Only codecs 0 and 1 have wideband names, and these are given here without asking BAXTI.
  if (wideband) {
    if (codec == 0) return "G711_UW";
    if (codec == 1) return "G711_AW";
    return "?";
  }
  return NameFrom(BAXTI_CodecName(codec), false);
}

int MpmFormatMediaSummary(char* output, std::size_t size, int codec, int wideband, int frames_per_packet,
                          int jitter) {
  if (output == nullptr || size == 0) return err::kInvalidParameter;
  // Emptied before the range check, so an out-of-range codec or jitter leaves an empty string, not
  // old contents.
  output[0] = '\0';
  if (codec < 0 || codec >= 9 || jitter < 0 || jitter >= 5) return err::kInvalidParameter;
  // Codec 0 with wideband and 2 frames per packet begins "G711_UW 2 fpp". A short buffer cuts the
  // text but the call still returns 0.
  std::snprintf(output, size, "%s %d fpp, %s jb", MpmCodecName(codec, wideband != 0), frames_per_packet,
                MpmJitterName(jitter));
  return 0;
}

// ---- Set record fields (the caller holds the lock) ------------------------------

int MpmGetAudioState(int set_index, std::uint16_t* state) {
  if (!ValidIndex(set_index) || state == nullptr) return err::kInvalidParameter;
  *state = static_cast<std::uint16_t>(Row(set_index).state.load());
  return 0;
}

int MpmSetAudioState(int set_index, std::uint16_t state) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  // The cast keeps the bits: 0xFFFF goes in as -1, and the cast in MpmGetAudioState turns -1 back
  // into 0xFFFF.
  SetRowState(Row(set_index), static_cast<std::int16_t>(state));
  return 0;
}

int MpmSetStreamActive(int set_index, const StreamAddress& far_end, int stream_bits) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  SetDataBlock& row = Row(set_index);
  // The row keeps the far end as raw storage, so the byte copies here and in
  // MpmReportMediaEndpoint depend on equal sizes.
  static_assert(sizeof row.FarEnd == sizeof far_end);
  std::memcpy(row.FarEnd, &far_end, sizeof row.FarEnd);
  // Cleared so that the new stream does not inherit the error marks of an earlier one.
  row.last_RTCP_error = 0;
  row.eventIDsentToSystemLog = 0;
  // Bits are added to those already set: 1 followed by 2 leaves 3. The far end, by contrast, is
  // replaced on each call.
  row.activeStreams |= stream_bits;
  return 0;
}

int MpmClearStreamActive(int set_index, int stream_bits) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  // Removes only the given bits. FarEnd stays, so a report made afterwards still reads the last
  // far end.
  Row(set_index).activeStreams &= ~stream_bits;
  return 0;
}

// The field and the error code share the return value, so callers have to tell kInvalidParameter
// from a field value; MpmGetMuteOn, MpmGetStnx and MpmGetDn work likewise.
int MpmGetReturnHandsetToDefault(int set_index) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  return Row(set_index).ReturnHandsetToDefault;
}

int MpmGetMuteOn(int set_index) {
  if (!ValidIndex(set_index)) return err::kInvalidParameter;
  return Row(set_index).mute_on;
}

int MpmReportMediaEndpoint(int set_index, const char* endpoint_name, int report) {
  // The name is needed only for a report; a withdrawal may pass null.
  if (!ValidIndex(set_index) || (report != 0 && endpoint_name == nullptr)) return err::kInvalidParameter;
  SetDataBlock& row = Row(set_index);
  if (report != 0) {
    StreamAddress far_end{};
    std::memcpy(&far_end, row.FarEnd, sizeof far_end);
    ReportSetMediaEndpoint(&row, row.dnString, static_cast<std::uint16_t>(row.voice_data_port), far_end.ipAddress,
                           far_end.dataPort, 1, 1, endpoint_name, false);
  } else {
    // The withdrawal carries zero ports and addresses, with the last argument true to set it apart
    // from a report.
    ReportSetMediaEndpoint(&row, row.dnString, 0, 0, 0, 0, 0, "", true);
  }
  return 0;
}

int MpmGetStnx(int set_index) { return ValidIndex(set_index) ? Row(set_index).stnx : err::kInvalidParameter; }
int MpmGetDn(int set_index) { return ValidIndex(set_index) ? Row(set_index).dn : err::kInvalidParameter; }

}  // namespace kvt::vorx
