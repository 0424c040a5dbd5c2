// Keys, hook, headset, audio and network reports of every model: one-byte
// stimuli for the core, the maintenance key's functions, the voice-quality
// and diagnostic lines, and the network report that ends in the server
// address check and the port-mapping discovery.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "termproxy/config/config.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/setmsg/set_messages.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

// Turns one message from a set into its effect on the set's row and on the core. Q6104Handler
// takes the set-table lock and picks a handler by the first byte, and that handler picks the
// action by the command byte. Key presses first run through two key sequences and the functions
// behind the maintenance key, and what is left becomes a stimulus through KeyStimulus. State
// between messages lives in the row: the last key, the sequence and press counters and the last
// loss state. The helpers take no lock of their own and count on the one held by Q6104Handler.
constexpr std::uint8_t kManagerAudioReply = kManagerAudio | kSetReplyBit;
constexpr std::uint8_t kManagerDisplayReply = kManagerDisplay | kSetReplyBit;
constexpr std::uint8_t kManagerKeysReply = kManagerKeys | kSetReplyBit;
constexpr std::uint8_t kManagerNetworkReply = kManagerNetwork | kSetReplyBit;

// Sent for a release of whichever key; the core is not told which one it was.
constexpr std::uint8_t kKeyReleased = 0xC3;
constexpr std::uint8_t kMaintenanceKey = 0x3B;
constexpr std::uint8_t kHoldKey = 0x1B;
constexpr std::uint8_t kReleaseKey = 0x1C;
constexpr std::uint8_t kNoKey = 0;
constexpr std::uint8_t kLineCodes[22] = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0xA0,
                                         0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
// Index into kLineCodes of line keys 0x20-0x25 by the model's count of soft
// label keys (0-6); 0xFF: the model has no such key.
constexpr std::uint8_t kLineKeys[6][7] = {
    {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x01, 0x01},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x02}, {0xFF, 0xFF, 0x01, 0x02, 0x02, 0x03, 0x03},
    {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x04, 0x04}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}};
// Keys with a fixed stimulus: {first key, stimuli of it and the ones after}.
struct FixedKeys {
  std::uint8_t first;
  std::uint8_t count;
  std::uint8_t stimuli[4];
};
// KeyStimulus searches these ranges before its other rules. Key 0x0D falls in the range that
// starts at 0x0C, at offset 1, and so gives 0xC8. A range holds at most four stimuli, the size of
// the array.
constexpr FixedKeys kFixedKeys[] = {
    {0x00, 1, {0x8A}},
    {0x0A, 2, {0x8B, 0x8C}},
    {0x0C, 4, {0xC7, 0xC8, 0xC9, 0xC6}},
    {0x12, 2, {0xAD, 0xAC}},
    {0x14, 4, {0x9A, 0x9D, 0x9E, 0x9F}},
    {0x1B, 2, {0x9B, 0x9C}},
    {0x1D, 3, {0xD7, 0xD8, 0xD6}},
};
// The model code whose line keys and soft keys count differently.
constexpr std::uint8_t kModelWithSoftKeyOffset = 4;

// Ends in the same effect as the maintenance key: OnKeyPressed replaces the last key, 0x03, by
// 0x3B. The four keys before it have already been handled as ordinary keys by then.
constexpr std::uint8_t kMaintenanceSequence[] = {0x0C, 0x0C, 0x0D, 0x0C, 0x03};
constexpr std::uint8_t kWidebandSequence[] = {0x1D, 0x17, 0x1D, 0x16, 0x1D, 0x15};
constexpr int kWidebandCodec = 2;

// Codec ids and jitter settings the media summary can name.
constexpr int kCodecsNamed = 9;
// Jitter values 0 to 4 have a name; ShowCallMedia checks this bound before it asks for one.
constexpr int kJittersNamed = 5;

// The index is worked out from key counts in the set's characteristics, so it can fall outside the
// table; it is then treated as an ignored key instead of being read.
int LineCode(int index) {
  return index >= 0 && index < static_cast<int>(sizeof kLineCodes) ? kLineCodes[index] : kKeyIgnored;
}

// A message with its own length: reads past it give nothing.
struct Message {
  // Points into the caller's buffer and owns nothing, so it is valid only during the call.
  const std::uint8_t* bytes;
  std::size_t length;
  // The count includes the type and length bytes: Has(4) must hold before bytes[3] is read.
  bool Has(std::size_t count) const { return length >= count; }
  std::uint8_t command() const { return bytes[2]; }
};

// Reads the length byte at once, so the caller must pass at least two readable bytes, and as many
// as that length byte says.
Message Bounded(const std::uint8_t* message) { return {message, message[1]}; }

void SendStimulus(int set_index, std::uint8_t stimulus) { SendKeysToCore(&stimulus, 1, set_index); }

// Prompts of a home set whose stimuli go to a visited set show there.
int PromptTarget(const SetDataBlock& row, int set_index) {
  // The redirection index is one-based so that 0 can mean none: a value of 5 sends the prompt to
  // set 4.
  return row.StimRedirectionIndex != 0 ? row.StimRedirectionIndex - 1 : set_index;
}

// Advances a key sequence; true when this key completes it (the counter
// starts again). A key out of turn starts the sequence over, as its first
// key when it is one.
template <std::size_t N>
bool AdvanceSequence(std::int32_t& counter, std::uint8_t key, const std::uint8_t (&sequence)[N]) {
  // The counter is kept in the row between keys; a value outside the sequence is put back to 0
  // before it is used as an index.
  if (counter < 0 || counter >= static_cast<std::int32_t>(N)) counter = 0;
  if (key != sequence[counter]) {
    // A wrong key that equals the first one counts as step one. In the wideband sequence, 0x1D
    // 0x17 0x1D 0x1D leaves the counter at 1, and 0x17 is expected next.
    counter = key == sequence[0] ? 1 : 0;
    return false;
  }
  if (++counter < static_cast<std::int32_t>(N)) return false;
  counter = 0;
  return true;
}

struct Octets {
  unsigned o[4];
};
Octets OctetsOf(std::uint32_t address) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  return {{b[0], b[1], b[2], b[3]}};
}

// The length is bounded by the field's size, so a text that fills the field without a terminator
// is not read past its end.
std::string DnText(const SetDataBlock& row) { return std::string(row.dnString, strnlen(row.dnString, sizeof row.dnString)); }
std::string DnDisplay(const SetDataBlock& row) {
  return std::string(row.DNdisplay, strnlen(row.DNdisplay, sizeof row.DNdisplay));
}

// Switching on saves the preferred codec and announces kWidebandCodec; switching off announces the
// saved one. A toggle state other than 1 counts as off. The prompt is shown only in mode 0, but
// the codec is announced in every mode.
void ToggleWidebandCodec(int set_index, SetDataBlock& row) {
  std::int32_t codec = kWidebandCodec;
  const char* prompt = "      Wideband ON       ";
  if (row.widebandToggleState == 1) {
    row.widebandToggleState = 0;
    codec = row.oldPreferredCodec;
    prompt = "      Wideband OFF      ";
  } else {
    row.widebandToggleState = 1;
    // Must be saved before the announcement below, as this is the value the next toggle goes back
    // to.
    row.oldPreferredCodec = row.preferred_codec;
  }
  if (row.mode == 0) ShowPrompt(set_index, prompt, false);
  AnnounceCodecChange(row.dn, codec, codec, false);
}

// Shows codec, frames per packet and jitter of the call on the prompt line. The parameters are
// those of set_index, while the prompt may go to another set, the one a redirected set is
// visiting. If the query fails, a line is logged and no prompt is shown.
void ShowCallMedia(int set_index, int prompt_index) {
  tMediaParameters parameters{};
  int wideband = 0;
  if (MpmGetNegotiatedParameters(set_index, &parameters, &wideband) != 0) {
    LogMessage("[MPM] Error while performing MPM_GetSetProxyNegotiatedParameters\r\n", kSevInfo);
    return;
  }
  std::string text = parameters.codec >= 0 && parameters.codec < kCodecsNamed
                         ? MpmCodecName(parameters.codec, wideband != 0)
                         : "CODEC ?";
  char tail[48];
  if (parameters.jitter >= 0 && parameters.jitter < kJittersNamed) {
    std::snprintf(tail, sizeof tail, " FPP:%d Jitter:%s", parameters.desiredFramesPerPacket,
                  MpmJitterName(parameters.jitter));
  } else {
    std::snprintf(tail, sizeof tail, " FPP:%d Jitter: ?", parameters.desiredFramesPerPacket);
  }
  text += tail;
  ShowPrompt(prompt_index, text.c_str(), false);
}

// The keys that follow the maintenance key: true when the key was taken
// here and goes no further.
bool MaintenanceFunction(int set_index, SetDataBlock& row, std::uint8_t key, int prompt_index) {
  // Digits build up a decimal port filter: 5, 1, 0 after a filter of 0 gives 5, 51, 510. Returning
  // here leaves last_key_pressed at the maintenance key, which is why the next digit comes here
  // too.
  if (key <= 0x09) {
    SetTracePortFilter(TracePortFilter() * 10 + key);
    return true;
  }
  switch (key) {
    case kMaintenanceKey:
      // A second press of the maintenance key clears the filter, so a new number can be entered
      // from 0.
      SetTracePortFilter(0);
      break;
    case 0x0A:
      // With a filter entered, this key just ends the entry and leaves the filter as it is; the
      // window is toggled only when the filter is 0.
      if (TracePortFilter() == 0) {
        ToggleWindow();
        const Octets a = OctetsOf(row.socket_address.sin_addr.s_addr);
        LogPrintf(kSevInfo, "** VORX window being toggled by set %s [at %u.%u.%u.%u];\r\n", DnDisplay(row).c_str(),
                  a.o[0], a.o[1], a.o[2], a.o[3]);
      }
      break;
    case 0x3C:
      if (row.state == set_state::kInCall) {
        ShowCallMedia(set_index, prompt_index);
      } else {
        row.display_config_info = 1;
        char text[32];
        std::snprintf(text, sizeof text, "DHCP: %s", DhcpModeText(row.DHCP_mode));
        ShowPrompt(prompt_index, text, false);
      }
      break;
    case 0x15:
    case 0x16:
    case 0x17:
      // With the lock at 1 the codec is chosen and the maintenance key stays the last key, so
      // another codec key can follow directly. With the lock at 0 the key is swallowed and the
      // maintenance state ends.
      if (row.ReleaseMagicKeySequenceLock != 0) {
        SelectCodecByKey(key, set_index, row);
        return true;
      }
      break;
    case 0x14:
      break;
    default:
      // Other keys are not taken: OnKeyPressed records them as the last key, which ends the
      // maintenance state, and handles them as ordinary keys.
      return false;
  }
  row.last_key_pressed = kNoKey;
  return true;
}

// The order matters: the sequences come first because one may turn the key into the maintenance
// key, then the press counters, then the maintenance functions, which look at the previous key.
// Only after that is last_key_pressed overwritten. A key that completes the wideband sequence goes
// on and is also handled as a key press.
void OnKeyPressed(int set_index, SetDataBlock& row, std::uint8_t key) {
  const int prompt_index = PromptTarget(row, set_index);
  if (AdvanceSequence(row.maintenanceKeySequenceCounter, key, kMaintenanceSequence)) key = kMaintenanceKey;
  if (AdvanceSequence(row.widebandKeySequenceCounter, key, kWidebandSequence)) ToggleWidebandCodec(set_index, row);
  if (key == kReleaseKey) {
    ++row.ReleaseKeypressCounter;
  } else if (key == kHoldKey) {
    // Hold and release are counted apart and do not clear each other. The maintenance key leaves
    // both counts alone, since they are evaluated when it is pressed; every other key sets them to
    // 0.
    ++row.HoldKeypressCounter;
  } else if (key != kMaintenanceKey) {
    row.ReleaseKeypressCounter = 0;
    row.HoldKeypressCounter = 0;
  }
  if (row.last_key_pressed == kMaintenanceKey && MaintenanceFunction(set_index, row, key, prompt_index)) return;
  row.last_key_pressed = key;
  const int stimulus = KeyStimulus(row, key);
  if (stimulus >= 0) {
    SendStimulus(set_index, static_cast<std::uint8_t>(stimulus));
    return;
  }
  if (stimulus == kKeyNotImplemented) {
    ShowPrompt(prompt_index, SetLanguageText(row.language, kTextKeyNotImplemented), true);
    return;
  }
  if (stimulus != kKeyMaintenance) return;
  if (row.mode == 0) {
    const std::string version = std::string("VORX ver. ") + kVersion;
    ShowPrompt(prompt_index, version.c_str(), false);
  }
  // Three presses of the release key and then the maintenance key set the lock that opens codec
  // choice; three of the hold key and then the maintenance key close it. If both counts have
  // reached three, the hold branch runs last and the lock ends at 0.
  if (row.ReleaseKeypressCounter >= 3) {
    row.ReleaseMagicKeySequenceLock = 1;
    row.ReleaseKeypressCounter = 0;
    LogPrintf(kSevInfo, "%x is entering Super mode.\r\n", static_cast<unsigned>(row.dn));
  }
  if (row.HoldKeypressCounter >= 3) {
    row.ReleaseMagicKeySequenceLock = 0;
    row.HoldKeypressCounter = 0;
  }
}

void HandleKeys(int set_index, SetDataBlock& row, Message m) {
  switch (m.command()) {
    case 0x00: {
      if (!m.Has(4)) return;
      const std::uint8_t byte = m.bytes[3];
      // The two top bits mark a press and the low six are the key code: 0x4C is key 0x0C pressed,
      // 0x0C is a release.
      const bool pressed = (byte & 0xC0) != 0;
      if (row.state == set_state::kDnScreen || row.state == set_state::kDnSelect) {
        // A digit counts once: its release is not a second key.
        if (RegistrationMode != 0 && pressed) OnRegistrationDigit(row, byte);
        // While the set is on a DN screen its key presses and releases go no further, whether or
        // not registration is on, so the core sees none of them.
        return;
      }
      if (!pressed) {
        SendStimulus(set_index, kKeyReleased);
        return;
      }
      OnKeyPressed(set_index, row, static_cast<std::uint8_t>(byte & 0x3F));
      return;
    }
    case 0x03: SendStimulus(set_index, 0xCC); return;
    case 0x04: SendStimulus(set_index, 0xCD); return;
    case 0x06: SendStimulus(set_index, 0xCE); return;
    case 0x07: SendStimulus(set_index, 0xCF); return;
    default:
      LogPrintf(kSevInfo, "*** Q6104 handler receiving unknown KEY command type: %x\r\n", m.command());
  }
}

void ReportMediaEndpoint(SetDataBlock& row, const char* text) {
  ReportSetMediaEndpoint(&row, DnText(row).c_str(), static_cast<std::uint16_t>(row.voice_data_port),
                         static_cast<std::uint32_t>(row.FarEnd[0]), row.far_end_IP_port, 0, 0, text, false);
}

// Byte 12 is the share of lost packets in 256ths. last_RTCP_error remembers that a loss was
// reported, so the return to full reception is logged once and not with every clean report.
// Outside a call, or without stream bit 1, the memory is cleared and nothing is logged.
void HandleQualityReport(int set_index, SetDataBlock& row, Message m) {
  if (row.SetType == kSetTypeQ6150) return;
  if (row.state != set_state::kInCall || (row.activeStreams & 1) == 0) {
    row.last_RTCP_error = 0;
    return;
  }
  if (!m.Has(13)) return;
  const int lost = m.bytes[12];
  // Integer division rounds down: 3 gives 1 percent and is reported, 28 gives 10 and is not
  // severe, 29 gives 11 and is.
  const int percent = lost * 100 / 256;
  if (percent >= 1) {
    row.last_RTCP_error = 2;
    char text[64];
    std::snprintf(text, sizeof text, "experiencing %d percent voice packet loss", percent);
    LogVoiceQuality(row, text, percent > 10);
    ReportMediaEndpoint(row, text);
    return;
  }
  // A value of 1 or 2 rounds to 0 percent but is still a loss: it neither reports one nor ends an
  // earlier one.
  if (lost != 0 || row.last_RTCP_error == 0) return;
  // A state of 3 is cleared without the recovery line and without an endpoint report.
  if (row.last_RTCP_error == 3) {
    row.last_RTCP_error = 0;
    return;
  }
  row.last_RTCP_error = 0;
  LogVoiceQuality(row, "is now receiving 100 percent of voice packets", false);
  tMediaParameters p{};
  int wideband = 0;
  char summary[96] = {};
  if (MpmGetNegotiatedParameters(set_index, &p, &wideband) == 0)
    MpmFormatMediaSummary(summary, sizeof summary, p.codec, wideband, p.desiredFramesPerPacket, p.jitter);
  // When the parameters could not be had, the summary is still the empty string it was initialised
  // to, and the report goes out with that.
  ReportMediaEndpoint(row, summary);
}

void HandleAudio(int set_index, SetDataBlock& row, Message m) {
  switch (m.command()) {
    case 0x00: case 0x01: case 0x09: case 0x11: case 0x12:
      return;
    case 0x02:
      // For this model the report is dropped whole: neither the headset flag nor a stimulus
      // follows. Command 0x03 below has no such exception.
      if (row.setCharacteristics.setType == kModelWithSoftKeyOffset) return;
      row.headset_connected = 1;
      SendStimulus(set_index, 0xCB);
      return;
    case 0x03:
      row.headset_connected = 0;
      SendStimulus(set_index, 0xCA);
      return;
    case 0x0E:
      HandleQualityReport(set_index, row, m);
      return;
    case 0x0F:
      // An error byte of 0 means no failure; a nonzero one ends the call before the prompt is
      // shown.
      if (!m.Has(4) || m.bytes[3] == 0) return;
      LogPrintf(kSevInfo, "*** %s is unable to open Audio stream; error condition %x\r\n", DnDisplay(row).c_str(),
                m.bytes[3]);
      ReleaseCall(set_index);
      ShowPrompt(PromptTarget(row, set_index), SetLanguageText(row.language, kTextCannotOpenAudio), false);
      return;
    default:
      LogPrintf(kSevInfo, "*** Q6104 handler receiving unknown AUDIO command type: %x\r\n", m.command());
  }
}

// Each set bit with a text adds its own line: 0x28 logs both the empty receive buffer and the
// invalid command. Bits 0x04 and 0x10 have no text and add nothing.
void LogDiagnostic(const SetDataBlock& row, std::uint8_t bits) {
  static constexpr struct {
    std::uint8_t bit;
    const char* text;
  } kConditions[] = {{0x01, "RX buffer overflow\r\n"},       {0x02, "TX buffer overflow\r\n"},
                     {0x08, "RX buffer empty\r\n"},          {0x20, "Invalid command received\r\n"},
                     {0x40, "Set insanity detected\r\n"},    {0x80, "Unexpected EEPROM data\r\n"}};
  char head[64];
  std::snprintf(head, sizeof head, "Set Diagnostic for DN %x on port %d: ", static_cast<unsigned>(row.dn),
                row.stimPort);
  std::string line = head;
  for (const auto& c : kConditions) {
    if ((bits & c.bit) != 0) line += c.text;
  }
  LogMessage(line.c_str(), kSevInfo);
}

// Sends two messages, one for each port of the set's pair: set 3 gets kFirstVoicePort + 6 and then
// + 7. Each template is filled and sent before the next begins, as the port buffer is used again.
// It holds four hex digits without a terminator, hence the explicit length.
void SendPortMappingDiscovery(int set_index) {
  char port[4];
  FormatHex16(port, static_cast<std::uint16_t>(kFirstVoicePort + 2 * set_index));
  FillTemplateField(Tpl::k160B3Bppppeeeeiiiiiiii, "pppp", std::string_view(port, 4));
  SendTemplate(set_index, Tpl::k160B3Bppppeeeeiiiiiiii, true);
  FormatHex16(port, static_cast<std::uint16_t>(kFirstVoicePort + 2 * set_index + 1));
  FillTemplateField(Tpl::k160B3Bppppeeeeiiiiiiii_2, "pppp", std::string_view(port, 4));
  SendTemplate(set_index, Tpl::k160B3Bppppeeeeiiiiiiii_2, true);
}

void HandleNetworkReport(int set_index, SetDataBlock& row, Message m) {
  if (!m.Has(4)) return;
  const std::uint8_t item = m.bytes[3];
  switch (item) {
    case 1:
    case 2:
      if (!m.Has(8)) return;
      // The four bytes are copied unswapped, in the order the set sent them, into the address
      // field of the mask or the gateway.
      std::memcpy(item == 1 ? &row.NetMask.sin_addr.s_addr : &row.Gateway.sin_addr.s_addr, m.bytes + 4, 4);
      return;
    case 9:
      if (!m.Has(5)) return;
      row.DHCP_mode = m.bytes[4];
      // A released set's row is free: nothing more is its.
      if (CheckServerAddress(row)) return;
      // Reached only when the server address check kept the set. The state changes before the
      // discovery goes out.
      SetRowState(row, set_state::kPortMapping);
      SendPortMappingDiscovery(set_index);
      return;
    default:
      LogPrintf(kSevInfo, "**Q6104 handler receiving unknown network config report: %d\r\n", item);
  }
}

// Hot-desking is ended first, whichever way the set goes. The set is then disconnected only if its
// port need not be kept and not all sets are remote; otherwise it is merely reported offline.
void HandleSuspend(SetDataBlock& row) {
  EndHotDeskingOfLostSet(row);
  if (row.maintain_stim_port == 0 && !AllSetsRemote()) {
    LogMessage("Disconnecting because of U_SUSPEND_CONN\r\n", kSevInfo);
    DisconnectSet(&row);
    return;
  }
  ReportSetOffline(row);
}

void HandleNetwork(int set_index, SetDataBlock& row, Message m) {
  switch (m.command()) {
    case 0x00: case 0xFF:
      return;
    case 0x01:
      SendStimulus(set_index, 0xD3);
      return;
    case 0x03:
      if (m.Has(4)) LogDiagnostic(row, m.bytes[3]);
      return;
    case 0x09:
      HandleSuspend(row);
      return;
    case 0x0B:
      HandleNetworkReport(set_index, row, m);
      return;
    default:
      LogPrintf(kSevInfo, "*** Q6104 handler receiving unknown NETWORK command type: %x\r\n", m.command());
  }
}

}  // namespace

// Changes nothing and returns a stimulus byte or one of the negative codes. The fixed ranges are
// tried first, then digits (0x05 gives 0x85), then the keys whose code depends on how many keys
// the model has. Codes that no rule covers, such as 0x18 or 0x26, are reported as not implemented.
int KeyStimulus(const SetDataBlock& row, std::uint8_t key) {
  const SetCharacteristics& c = row.setCharacteristics;
  const bool offset_model = c.setType == kModelWithSoftKeyOffset;
  for (const FixedKeys& fixed : kFixedKeys) {
    if (key >= fixed.first && key < fixed.first + fixed.count) return fixed.stimuli[key - fixed.first];
  }
  if (key >= 0x01 && key <= 0x09) return 0x80 + key;
  if (key == 0x10 || key == 0x11) {
    // Key 0x10 needs at least one utility key and 0x11 at least two. Their codes follow those of
    // the soft label and value keys.
    if (key - 0x0F > c.numberOfUtilityKeys) return kKeyIgnored;
    return LineCode(c.numberOfConspicuousValueKeys + c.numberOfSoftLabelKeys + key - 0x10);
  }
  if (key >= 0x20 && key <= 0x25) {
    // The table has columns for 0 to 6 soft label keys; a larger count would read past its row.
    // With 3 of them, key 0x23 finds index 2 and gives 0x92.
    if (c.numberOfSoftLabelKeys > 6) return kKeyIgnored;
    const std::uint8_t entry = kLineKeys[key - 0x20][c.numberOfSoftLabelKeys];
    if (entry == 0xFF) return kKeyIgnored;
    // On this model every line key that exists sends the same code, unless its stimuli are
    // redirected; then the table decides.
    if (offset_model && row.StimRedirectionIndex == 0) return 0x97;
    return LineCode(entry);
  }
  if (key == kMaintenanceKey) return kKeyMaintenance;
  if (key >= 0x3C && key <= 0x3F) {
    // On this model key 0x3E counts as 0x3D, so both give the same code.
    const int counted = offset_model && key == 0x3E ? 0x3D : key;
    if (counted - 0x3B > c.numberOfConspicuousValueKeys) return kKeyIgnored;
    // The codes run against the keys: with 6 soft label and 4 value keys, 0x3C gives index 9
    // (0x99) and 0x3F index 6 (0x96). The offset model's codes start six places further on.
    return LineCode(c.numberOfSoftLabelKeys - counted + c.numberOfConspicuousValueKeys + 0x3B +
                    (offset_model ? 6 : 0));
  }
  return kKeyNotImplemented;
}

void Q6104Handler(int set_index, const std::uint8_t* message) {
  if (set_index < 0 || set_index >= kMaxSets || message == nullptr) return;
  const Message m = Bounded(message);
  if (!m.Has(3)) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  // A message of at least three bytes is a sign of life even when its type or command is unknown,
  // so the count is cleared before decoding.
  row.MissedSanitys = 0;
  switch (m.bytes[0]) {
    case kManagerKeysReply: HandleKeys(set_index, row, m); return;
    case kManagerDisplayReply:
      if (m.command() == 0x01) {
        if (m.Has(4)) row.contrast_level = m.bytes[3];
      } else {
        LogPrintf(kSevInfo, "*** Q6104 handler receiving unknown DISPLAY command type: %x\r\n", m.command());
      }
      return;
    case kManagerAudioReply: HandleAudio(set_index, row, m); return;
    case kManagerNetworkReply: HandleNetwork(set_index, row, m); return;
    default:
      LogPrintf(kSevInfo, "*** Q6104 handler receiving unknown Message type: %x\r\n", m.bytes[0]);
  }
}

// Each key steps through its codecs from the preferred one. For 0x15, codec 1 leads to 2, and 2
// leads to 8 on a wideband-capable set or back to 1 on others; 8 leads to 1. The row's preferred
// codec is not written here: the choice is only shown and announced. Other keys do nothing.
void SelectCodecByKey(std::uint8_t key, int set_index, SetDataBlock& row) {
  const char* name = nullptr;
  int codec = 0;
  switch (key) {
    case 0x15:
      if (row.preferred_codec == 1) {
        name = "G711U", codec = 2;
      } else if (row.preferred_codec != 8 && row.setCharacteristics.bWidebandCapable != 0) {
        name = "G711AW", codec = 8;
      } else {
        name = "G711A", codec = 1;
      }
      break;
    case 0x16:
      if (row.preferred_codec == 5) {
        name = "G729+VAD", codec = 6;
      } else {
        name = "G729", codec = 5;
      }
      break;
    case 0x17:
      if (row.preferred_codec == 3) {
        name = "G723+VAD", codec = 7;
      } else {
        name = "G723", codec = 3;
      }
      break;
    default:
      return;
  }
  const std::string prompt = std::string(9, ' ') + name;
  ShowPrompt(PromptTarget(row, set_index), prompt.c_str(), false);
  AnnounceCodecChange(row.dn, codec, codec, false);
}

// The row's DN holds one digit per nibble, so printing it in hex gives the number as dialled:
// 0x221 shows 221.
void LogVoiceQuality(SetDataBlock& row, const char* text, bool severe) {
  const Octets set = OctetsOf(row.socket_address.sin_addr.s_addr);
  const Octets far = OctetsOf(static_cast<std::uint32_t>(row.FarEnd[0]));
  char line[200];
  std::snprintf(line, sizeof line, "**%x [at %u.%u.%u.%u] %s from %u.%u.%u.%u\r\n", static_cast<unsigned>(row.dn),
                set.o[0], set.o[1], set.o[2], set.o[3], text, far.o[0], far.o[1], far.o[2], far.o[3]);
  LogMessage(line, kSevInfo);
  // The flag is set here and not cleared here, so later severe reports are logged at info level
  // alone while it stands.
  if (severe && row.eventIDsentToSystemLog == 0) {
    row.eventIDsentToSystemLog = 1;
    LogMessage(line, kSevWarning);
  }
}

}  // namespace kvt::vorx
