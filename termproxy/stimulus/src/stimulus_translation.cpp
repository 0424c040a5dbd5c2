// The core's stimulus messages: found by port, turned into PELIVOX
// messages to the set (or the set that hot desking put the DN on) and into
// one-byte replies to the core on the port they came on.

#include "termproxy/stimulus/stimulus_translation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "outside/zebapi.h"
#include "platform/bytes.h"
#include "termproxy/config/config.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/active_line.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

namespace {

// Opcodes of the core.
constexpr std::uint8_t kSanity = 0x40;
constexpr std::uint8_t kIdentify = 0x41;
constexpr std::uint8_t kHookQuery = 0x43;
constexpr std::uint8_t kB1Reset = 0x5B;
constexpr std::uint8_t kClear = 0x5D;
constexpr std::uint8_t kReportHwid = 0x5E;
constexpr std::uint8_t kRinger = 0x60;
constexpr std::uint8_t kIndicators = 0x61;
constexpr std::uint8_t kKeyLamp = 0x63;
constexpr std::uint8_t kCursor = 0x65;
constexpr std::uint8_t kCharacter = 0x66;
constexpr std::uint8_t kGeneralFormat = 0x68;
constexpr std::uint8_t kDisplayText = 0x6A;
constexpr std::uint8_t kBlfKeys = 0x6B;

// Replies to the core.
constexpr std::uint8_t kSanityAnswer = 0xD3;
constexpr std::uint8_t kOnHook = 0xCE;
constexpr std::uint8_t kOffHook = 0xCF;
constexpr std::uint8_t kResetDone = 0xDB;

// HandleStim raises the count before comparing, so five resets in a row are answered and the sixth
// disconnects.
constexpr int kResetsBeforeDisconnect = 6;
// Sanity also counts first and compares afterwards: with the count at 2, the next probe makes it 3
// and ends the connection of an on-line set.
constexpr int kMissedSanitiesAllowed = 2;
// The size of one stored line in bytes. It bounds both StoreLine and the single character written
// by Character.
constexpr std::size_t kStoredLine = sizeof SetDataBlock{}.HijackerLines[0];
constexpr std::size_t kLabelWidth = 10;
constexpr int kTextEmptyServicesTable = 7;

// The set's notice to the core when a booting set with a DN gets its first
// display text.
constexpr std::uint8_t kBootDisplayNotice[] = {0x74, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xC0, 0x03, 0x00, 0x0B, 0x60, 0x01, 0x01};

bool IsOffline(const SetDataBlock& row) { return row.state == set_state::kOffline; }
bool IsOnLineOrInCall(const SetDataBlock& row) {
  return row.state == set_state::kOnLine || row.state == set_state::kInCall;
}
bool KsvModeOn() { return Watchdog.ksv_mode.load() != 0; }

// The reply leaves on the row's own port even when another set shows the messages, because the
// core is talking to the DN that belongs to this row.
void Reply(const SetDataBlock& row, std::uint8_t byte) { SendData(row.stimPort, &byte, 1); }
void Reply(const SetDataBlock& row, std::initializer_list<std::uint8_t> bytes) {
  SendData(row.stimPort, bytes.begin(), static_cast<std::uint16_t>(bytes.size()));
}

// A hex text of constant digits and then the given bytes, sent at once.
void SendHexWith(int set_index, const char* head, std::initializer_list<std::uint8_t> bytes) {
  std::string text = head;
  // Each byte adds two digits, and the length byte inside the head must already count them: head
  // 17061904 with bytes 47 and 41 gives 170619044741, six bytes as its second byte says.
  for (std::uint8_t b : bytes) text += bytes::HexNumber(b, 2);
  SendTemplate(set_index, text.c_str(), true);
}

void SendBytes(int set_index, std::initializer_list<std::uint8_t> bytes, bool flush = true) {
  // The buffer starts as zeros, so whatever follows the given bytes is zero. The list must not be
  // longer than kTemplateSize, since the copy does not check it.
  std::uint8_t message[kTemplateSize] = {};
  std::copy(bytes.begin(), bytes.end(), message);
  SendTemplate(set_index, message, flush);
}

// The row's index, when `index` names a row in use.
SetDataBlock* RowInUse(int index) {
  // HighestSetIndex is itself a valid row, so only indexes above it are refused. Callers pass a
  // one-based redirection field less one, and the lower bound turns away the -1 that an empty
  // field would give.
  if (index < 0 || index > HighestSetIndex || index >= kMaxSets) return nullptr;
  return &SetTable[static_cast<std::size_t>(index)];
}

// The set a message goes to: a row in use, as the caller found it.
SetDataBlock& RowAt(int index) { return SetTable[static_cast<std::size_t>(index)]; }

// A display message kept for hot desking: at most one stored line.
void StoreLine(SetDataBlock& row, int entry, const std::uint8_t* message, std::size_t size) {
  // Binding a reference to the array keeps its full size, so the sizeof below measures the whole
  // line and not a pointer.
  char(&line)[kStoredLine] = row.HijackerLines[entry];
  // Clearing first keeps the tail of a longer earlier message from showing behind a shorter new
  // one.
  std::memset(line, 0, sizeof line);
  std::memcpy(line, message, std::min(size, sizeof line));
}

// The disconnection frees the row and gives its port back, so callers send their replies before
// this and leave the row alone afterwards.
void DisconnectWith(SetDataBlock& row, const char* text) {
  LogMessage(text, kSevInfo);
  DisconnectSet(&row);
}

// ---- General format ------------------------------------------------------------------

void ProgrammableKeyLabel(SetDataBlock& row, int target, const SetDataBlock& shown, const std::uint8_t* m,
                          std::size_t size) {
  // Byte 4 is the key number, byte 5 the label length and the text starts at byte 6. The check
  // also keeps size - 6 below from wrapping around.
  if (size < 6) return;
  // The core counts keys and the set counts positions, and the mapping depends on the model that
  // shows the label. Key 1 is position 1 with six soft-label keys but position 3 with two.
  const std::uint8_t position = KeyPosition(m[4], shown.setCharacteristics.numberOfSoftLabelKeys);
  if (position == kNoKeyPosition || position > 5) return;
  // The label field holds ten characters; a longer label is cut there.
  const std::size_t length = std::min({static_cast<std::size_t>(m[5]), size - 6, kLabelWidth});
  char(&label)[sizeof row.ProgramKeyLabels[0]] = row.ProgramKeyLabels[position];
  // Padding with blanks makes the label ten characters wide at all times, so "Park" sent over a
  // longer label also wipes the old ending on the display.
  std::memset(label, ' ', kLabelWidth);
  label[kLabelWidth] = '\0';
  std::memcpy(label, m + 6, length);
  char header[] = "19100n";
  header[5] = static_cast<char>('0' + position);
  SendDisplayText(target, header, label);
}

// A tone definition: entries of six bytes after the count, each sent as the
// six bytes and a zero, within the message and its length byte.
void ToneDefinition(int target, const std::uint8_t* m, std::size_t size) {
  constexpr std::size_t kEntryIn = 6, kEntryOut = 7, kHead = 4;
  // Neither the bytes that arrived nor the length byte is enough alone, so the smaller one counts.
  // With length byte 0x0A, five bytes remain after the head, less than one entry, and the count
  // sent is 0.
  size = std::min<std::size_t>(size, m[1]);
  if (size < 5) return;
  const std::size_t available = (size - 5) / kEntryIn;
  const std::size_t fits = (kTemplateSize - kHead) / kEntryOut;
  // The count is the least of what the core promises, what the message carries and what a template
  // can hold. A promise of 9 with one entry present sends one.
  const std::size_t count = std::min({static_cast<std::size_t>(m[4]), available, fits});
  std::uint8_t message[kTemplateSize] = {kManagerAudio, 0, 0x17, static_cast<std::uint8_t>(count)};
  for (std::size_t e = 0; e < count; ++e) {
    std::memcpy(message + kHead + e * kEntryOut, m + 5 + e * kEntryIn, kEntryIn);
  }
  // The length covers the four head bytes and seven for each entry: two entries give 4 + 14 = 18,
  // or 0x12.
  message[1] = static_cast<std::uint8_t>(kHead + count * kEntryOut);
  // The definition goes ahead of the two messages that follow it, and only the last of the three
  // asks for the flush.
  SendTemplate(target, message, false);
  SendTemplate(target, Tpl::k16_05_14_10_77, false);
  SendTemplate(target, Tpl::k16_04_10_02, true);
}

void Language(SetDataBlock& row, int index, int target, std::uint8_t language) {
  // Language codes of 16 and above fall back to 0.
  row.language = static_cast<std::int16_t>(language < 16 ? language : 0);
  ShowFeatureSoftkey(RowAt(target), index);
  // The DN text may fill its field without a terminator, hence the bounded length. A negative
  // DnLength is raised to 0 first, because the cast would turn it into a huge size.
  ComposeDnDisplay(row, std::string(row.dnString, strnlen(row.dnString, sizeof row.dnString)),
                   static_cast<std::size_t>(std::max(0, DnLength.load())));
  SendDisplayText(target, "1902", std::string(row.DNdisplay, strnlen(row.DNdisplay, sizeof row.DNdisplay)).c_str());
}

void KeepDnAlive(SetDataBlock& row, std::uint8_t on) {
  // Remote sets and remote gateway mode ignore this stimulus and leave the flag as it was.
  if (row.remote_set != 0 || RemoteGatewayMode) return;
  row.maintain_stim_port = on != 0 ? 1 : 0;
  // Withdrawing the request disconnects a set that is off line. A set in another state just has
  // its flag cleared.
  if (IsOffline(row) && row.maintain_stim_port == 0) {
    DisconnectWith(row, "Disconnecting because of discontinued Keep DN Alive on offline set\r\n");
  }
}

void Services(SetDataBlock& row, int target, std::uint8_t feature) {
  // A nonzero number starts that feature directly. Zero asks for the menu, which is replaced by a
  // prompt when no feature is configured.
  if (feature != 0) {
    InvokePxqFeature(target, feature);
  } else if (FeatureCount == 0) {
    ShowPrompt(target, SetLanguageText(row.language, kTextEmptyServicesTable), false);
  } else {
    EnterServicesMenu(target);
  }
}

// Byte 1 is the length, byte 2 the function and, for function 0x1F, byte 3 a subfunction. The
// checks run from the special ranges to the single values, and each branch that handles a function
// returns before the switch below can see it.
void GeneralFormat(SetDataBlock& row, int index, int target, const std::uint8_t* m, std::size_t size) {
  if (size < 3) return;
  const std::uint8_t length = m[1], function = m[2];
  // Functions 0x60 to 0x7F carry two flags with opposite senses: the handset flag is set when bit
  // 3 is clear, the headset flag when bit 2 is set. Byte 3 of 0x0C gives 0 for the handset and 4
  // for the headset. The next test then ends the work, as the top bits are set.
  if (length == 5 && (function & 0xE0) == 0x60 && size >= 4) {
    row.ReturnHandsetToDefault = (m[3] & 0x08) == 0 ? 1 : 0;
    row.ReturnHeadsetToDefault = m[3] & 0x04;
  }
  if ((function & 0xE0) != 0) return;
  SetDataBlock& shown = RowAt(target);
  if (function >= 3 && function <= 11) {
    // The function number itself is the contrast step, added to the factor of the model that shows
    // it. With a factor of 2, function 5 sends 07.
    const auto contrast = static_cast<std::uint8_t>(shown.setCharacteristics.contrastAdjustmentFactor + function);
    SendHexWith(target, "170424", {contrast});
    return;
  }
  // The length has to be exactly 3. Otherwise function 12 is ignored by the switch below, and 13
  // to 15 are logged as unknown.
  if (length == 3 && function >= 12 && function <= 15) {
    switch (function) {
      case 12:
        // B1Reset leaves a request to clear the lamp; switching the lamp on cancels that request.
        row.clear_msg_waiting_lamp = 0;
        row.msg_waiting_lamp_on = 1;
        SendTemplate(target, Tpl::k19_04_00_01, true);
        break;
      case 13:
        row.msg_waiting_lamp_on = 0;
        SendTemplate(target, Tpl::k19_04_00_00, true);
        break;
      case 14: SendTemplate(target, Tpl::k19_04_00_06, true); break;
      default: SendTemplate(target, Tpl::k19_04_00_03, true); break;
    }
    if (&shown != &row) row.HIJACKERmsg_waiting_lamp_on = shown.msg_waiting_lamp_on;
    return;
  }
  switch (function) {
    // This takes the set's own index and not the target, because HandleLcdLedNav works out the
    // hot-desking target itself.
    case 0x1B: HandleLcdLedNav(index, m, size); return;
    case 0x1F: break;
    case 0x02:
    case 0x09:
    case 0x0C:
    case 0x10:
    case 0x1A:
    case 0x1C:
    case 0xFE: return;
    default: LogPrintf(kSevInfo, "*** Receiving unknown STIM_GEN_FORMAT msg: %x\r\n", function); return;
  }
  // The subfunctions read bytes 3 and 4, so both must have arrived.
  if (size < 5) return;
  switch (m[3]) {
    case 1: ProgrammableKeyLabel(row, target, shown, m, size); break;
    case 2:
      if (row.SetRedirectionIndex != 0) break;
      // The assignment fills DNdisplay, which the next line sends, so the order matters. The bytes
      // 04 02 00 01 08 end up as "   DN:  2018".
      AssignSetDn(row, m + 4, size - 4);
      SendDisplayText(target, "1902", std::string(row.DNdisplay, strnlen(row.DNdisplay, sizeof row.DNdisplay)).c_str());
      break;
    case 3: ToneDefinition(target, m, size); break;
    case 4: Language(row, index, target, m[4]); break;
    case 5: SendTemplate(target, m[4] == 1 ? Tpl::k17_05_14_00_3F : Tpl::k17_05_14_00_1F, true); break;
    case 6: KeepDnAlive(row, m[4]); break;
    case 7: Services(row, target, m[4]); break;
    default: break;
  }
}

// ---- Display text ----------------------------------------------------------------------

void DisplayText(SetDataBlock& row, int index, int target, const std::uint8_t* m, std::size_t size, bool replay) {
  // A length byte below 3 would make the subtraction on the next line wrap to a huge number.
  if (size < 3 || m[1] < 3) return;
  // The length byte counts the three header bytes, and the text is cut to what arrived: 6A 40 80
  // 41 42 promises 61 characters but gives the two of "AB".
  const std::size_t length = std::min<std::size_t>(m[1] - 3u, size - 3);
  const std::uint8_t flags = m[2];
  // The notice depends on the state and the DN alone. It comes before the test of bit 7, so a text
  // that will not be shown also triggers it.
  if (row.state == set_state::kRegistering && row.dn != 0) {
    SendData(row.stimPort, kBootDisplayNotice, sizeof kBootDisplayNotice);
  }
  if ((flags & 0x80) == 0 || row.state < set_state::kRegistering || IsOffline(row)) return;
  // Bit 6 picks the line: header byte 0x80 is the third display line, 0xC0 the soft-key texts.
  const int entry = (flags & 0x40) != 0 ? 1 : 0;
  // A replay only draws the text again; the stored line and the monitor stay as they are.
  if (!replay) {
    StoreLine(row, entry, m, 3 + length);
    if (row.PXQmonitorDisplay != 0) {
      SendPxqDisplayBlock(index, reinterpret_cast<const std::uint8_t*>(&row.HijackerLines[entry][1]));
    }
  }
  // While the showing set is in another mode its display is left alone, but the text has already
  // been stored above.
  if (RowAt(target).mode != 0) return;
  const std::string text(reinterpret_cast<const char*>(m + 3), length);
  if (entry == 0) {
    WriteDisplayLine(target, text.c_str(), 3, 0);
  } else {
    SetServiceSoftkeys(target, text.c_str(), length);
  }
}

void Character(SetDataBlock& row, int index, int target, const std::uint8_t* m, std::size_t size) {
  if (size < 2) return;
  const SetDataBlock& shown = RowAt(target);
  const int lines = shown.setCharacteristics.numberOfMainDisplayLines;
  // Models with more than one main line need bit 6 in the position: the cursor stimulus 65 83
  // gives LCDposition 7, sent as 0x47.
  const auto position = static_cast<std::uint8_t>(row.LCDposition | (lines > 1 ? 0x40 : 0));
  if (shown.mode == 0) SendHexWith(target, "17061904", {position, m[1]});
  // The stored display line takes the character only where it has room.
  const int at = row.LCDposition - 1;
  // The index is -1 while no cursor has been set. With LCDposition 35 it is 34, and whether that
  // fits depends on the size of the stored line.
  if (at < 0 || static_cast<std::size_t>(at) >= kStoredLine) return;
  char(&line)[kStoredLine] = row.HijackerLines[0];
  line[at] = static_cast<char>(m[1]);
  // Byte 1 of the stored line is its length. A character written beyond the old end raises it to
  // LCDposition, the number of bytes up to and including that character.
  if (static_cast<std::uint8_t>(line[1]) < row.LCDposition) line[1] = static_cast<char>(row.LCDposition);
  if (row.PXQmonitorDisplay != 0) SendPxqDisplayBlock(index, reinterpret_cast<const std::uint8_t*>(&line[1]));
}

void BlfKeys(SetDataBlock& row, const SetDataBlock& shown, const std::uint8_t* m, std::size_t size) {
  const int keys = shown.setCharacteristics.numberOfSoftLabelKeys;
  // The short form covers all six keys at once. An entry holds the field lamp number plus one, so
  // 0 means no lamp; by default each key gets the lamp with its own position number.
  if (size >= 3 && m[1] == 3) {
    for (int number = 0; number < 6; ++number) {
      const std::uint8_t position = KeyPosition(number, keys);
      // Keys the model does not have are skipped. With two soft-label keys a full assignment gives
      // 1, 0, 0, 4, 0, 0 on a cleared row.
      if (position == kNoKeyPosition || position > 5) continue;
      row.blf_keys[position] = m[2] == 1 ? 0 : position + 1;
    }
    return;
  }
  if (size >= 5 && m[1] == 5 && m[2] == 0) {
    const int number = m[4] & 0x7F;
    if (number >= 6) return;
    const std::uint8_t position = KeyPosition(number, keys);
    if (position == kNoKeyPosition || position > 5) return;
    // Bit 7 of the key byte clears the key. Otherwise 6B 05 00 07 03 stores 8 for key 3 on a model
    // with six keys, which is lamp 7 plus one.
    row.blf_keys[position] = (m[4] & 0x80) != 0 ? 0 : m[3] + 1;
  }
}

// ---- The opcodes -------------------------------------------------------------------------

void Sanity(SetDataBlock& row, int target) {
  // In KSV mode or off line the set is not asked, and the core gets its answer at once. The missed
  // count does not grow on this path.
  if (KsvModeOn() || IsOffline(row)) {
    Reply(row, kSanityAnswer);
    return;
  }
  ++row.MissedSanitys;
  // Below the on-line state the count still rises, but the probe keeps going to the set without a
  // disconnection here.
  if (row.state >= set_state::kOnLine && row.MissedSanitys > kMissedSanitiesAllowed) {
    DisconnectWith(row, "Disconnecting because of missed sanity replies\r\n");
    return;
  }
  SendTemplate(target, Tpl::k1E_04_04_80, true);
}

void B1Reset(SetDataBlock& row, int target) {
  // The reply goes first: a disconnection gives the port back.
  Reply(row, kResetDone);
  if (IsOffline(row)) return;
  SendTemplate(target, Tpl::k19_04_00_06, true);
  row.clear_msg_waiting_lamp = 1;
  // A booting set survives this reset. HandleStim limits how many it may get in a row.
  if (IsOnLineOrInCall(row)) DisconnectWith(row, "Disconnecting because of STIM_B1_RESET\r\n");
}

// State is read from and kept in the row whose DN the core addresses, while display and audio
// messages go to the target. The first switch holds what a set off line must still answer or
// store; the second is reached only by sets that are not off line.
void Translate(SetDataBlock& row, int index, int target, const std::uint8_t* m, std::size_t size, bool replay) {
  SetDataBlock& shown = RowAt(target);
  const bool offline = IsOffline(row);
  const std::uint8_t op = m[0];
  // A missing second byte reads as 0, so the cases that depend on it check the size themselves.
  const std::uint8_t b1 = size > 1 ? m[1] : 0;
  switch (op) {
    case kSanity: Sanity(row, target); return;
    case kIdentify:
      Reply(row, {0xE8, 0x05, 0x10, row.setCharacteristics.stimSetMType, row.setCharacteristics.stimSetIType});
      Reply(row, {0xEA, 0x04, 0x02, 0x00});
      return;
    case kHookQuery:
      // An on-line set is asked for its hook state, and nothing goes to the core here. In the
      // other cases the row's state gives the answer, off hook only during a call.
      if (IsOnLineOrInCall(row) && !KsvModeOn() && !RemoteGatewayMode) {
        SendTemplate(target, Tpl::k19_03_01, true);
      } else {
        Reply(row, row.state == set_state::kInCall ? kOffHook : kOnHook);
      }
      return;
    case kB1Reset: B1Reset(row, target); return;
    case kClear:
      if (IsOnLineOrInCall(row)) ClearServiceSoftkeys(target);
      if (!replay) {
        // The clear opcode in the first byte marks the stored line as cleared in place of a
        // display text. The soft-key line is marked empty with 0.
        row.HijackerLines[0][0] = static_cast<char>(kClear);
        row.HijackerLines[1][0] = 0;
      }
      return;
    case kReportHwid:
      // Length 8 leaves room for five bytes of the hardware ID after the three header bytes.
      Reply(row, {0xE8, 0x08, 0x00, row.v_hwid[0], row.v_hwid[1], row.v_hwid[2], row.v_hwid[3], row.v_hwid[4]});
      if (!offline) SendTemplate(target, Tpl::k16_05_00_C0_00, true);
      return;
    case kDisplayText: DisplayText(row, index, target, m, size, replay); return;
    // These opcodes are accepted without action, which keeps them out of the log of unknown
    // messages.
    case 0x1A:
    case 0x44:
    case 0x46:
    case 0x47:
    case 0x4A:
    case 0x58:
    case 0x5C:
    case 0x62:
    case 0x6C: return;
    default: break;
  }
  if (offline) return;
  switch (op) {
    case 0x45:
    case 0x4B:
    case 0x4C:
    case 0x4D:
    case 0x52:
    case 0x53: MpmTransducerChange(static_cast<char>(op), target); return;
    case 0x50: SendTemplate(target, Tpl::k16_05_04_00_00, true); return;
    case 0x51: SendTemplate(target, Tpl::k16_05_04_01_00, true); return;
    case 0x54:
      SendTemplate(target, Tpl::k16_04_11_00, false);
      SendTemplate(target, Tpl::k16_04_11_02, false);
      SendTemplate(target, Tpl::k16_04_11_01, true);
      return;
    case 0x55: SendTemplate(target, Tpl::k16_04_10_00, true); return;
    case 0x57: SendTemplate(target, Tpl::k16_04_10_08, true); return;
    case 0x59: SendTemplate(target, Tpl::k16041001, true); return;
    case 0x5A: SendTemplate(target, "16041009", true); return;
    case kRinger:
      if (size < 2) return;
      // Bit 6 separates ringing from a plain tone. 60 41 stores alert tone 0x11 in the row and
      // sends 1605121107; 60 05 passes its byte on as 160613107705.
      if ((b1 & 0x40) != 0) {
        row.alert_tone = static_cast<std::uint8_t>(0x10 + (b1 & 0x03));
        SendBytes(target, {kManagerAudio, 0x05, 0x12, row.alert_tone, 0x07});
      } else {
        SendBytes(target, {kManagerAudio, 0x06, 0x13, 0x10, 0x77, b1});
      }
      return;
    case kIndicators: {
      if (size < 2) return;
      // Bits move to new places and bit 5 is inverted. The byte 05 gives 0x01, 0x02 and, as bit 5
      // is clear, 0x20, so 0x23 is sent; a model whose conspicuousKey0Mode is 0 adds 0x08.
      std::uint8_t oo = 0;
      if ((b1 & 0x01) != 0) oo |= 0x01;
      if ((b1 & 0x04) != 0) oo |= 0x02;
      if ((b1 & 0x20) == 0) oo |= 0x20;
      if (shown.setCharacteristics.conspicuousKey0Mode == 0) oo |= 0x08;
      SendHexWith(target, "190407", {oo});
      return;
    }
    case kKeyLamp: {
      if (size < 2) return;
      // Bits 5 and 6 pick the lamp state and the low five bits the key: 63 43 is state 2 on key 3
      // and sends 42 for it.
      static constexpr std::uint8_t kLampStates[] = {0x20, 0x24, 0x42, 0x46};
      SendBytes(target, {kManagerKeys, 0x05, 0x0F, static_cast<std::uint8_t>(b1 & 0x1F), kLampStates[(b1 >> 5) & 3]});
      return;
    }
    case kCursor:
      // The 4 makes the position count from one in the stored message, past its three header
      // bytes. Column 3 becomes 7, and the last column, 31, becomes 35.
      if (size >= 2 && (b1 & 0x80) != 0) row.LCDposition = static_cast<std::int16_t>((b1 & 0x1F) + 4);
      return;
    case kCharacter: Character(row, index, target, m, size); return;
    case kGeneralFormat: GeneralFormat(row, index, target, m, size); return;
    case kBlfKeys: BlfKeys(row, shown, m, size); return;
    default: LogPrintf(kSevInfo, "*** Receiving unknown STIMULUS msg: %x\r\n", op); return;
  }
}

}  // namespace

std::uint8_t KeyPosition(int number, int soft_label_keys) {
  // The row is the core's key number and the column the count of soft-label keys on the model.
  // 0xFF marks a key the model lacks.
  static constexpr std::uint8_t kTable[6][7] = {
      {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0x03, 0x01, 0x01, 0x01, 0x01},
      {0xFF, 0xFF, 0xFF, 0x03, 0x03, 0x02, 0x02}, {0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x03},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x04}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05},
  };
  if (number < 0 || number > 5 || soft_label_keys < 0 || soft_label_keys > 6) return kNoKeyPosition;
  return kTable[number][soft_label_keys];
}

// Codes 3 and 4 become 5 and 6, while 5 and 6 become 3 and 4. Code 15 passes through because the
// indicators take it as no change; codes without a mapping give 7.
int MapLedState(int code) {
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 15: return code;
    case 3: return 5;
    case 4: return 6;
    case 5: return 3;
    case 6: return 4;
    default: return 7;
  }
}

void HandleLcdLedNav(int set_index, const std::uint8_t* m, std::size_t size) {
  SetTableGuard guard(SetTableLock);
  SetDataBlock* row = RowInUse(set_index);
  if (row == nullptr || m == nullptr || size < 6) return;
  int target = set_index;
  // Redirection fields are one-based, with 0 for none. If the visited row is out of range, the
  // set's own display is used.
  if (row->StimRedirectionIndex != 0 && RowInUse(row->StimRedirectionIndex - 1) != nullptr) {
    target = row->StimRedirectionIndex - 1;
  }
  SetDataBlock& shown = RowAt(target);
  // The key layout comes from the set whose DN is in use here when there is one, and otherwise
  // from the set that shows the segment.
  const SetDataBlock* model = row->SetRedirectionIndex != 0 ? RowInUse(row->SetRedirectionIndex - 1) : &shown;
  if (model == nullptr) model = &shown;
  const std::uint8_t b3 = m[3], b4 = m[4], b5 = m[5];
  int segment = b3 & 0x1F;
  // Segment 0 with bit 7 set stands for key 31, which has no position and is not stored.
  if (segment == 0 && (b3 & 0x80) != 0) segment = 31;
  switch ((b3 >> 5) & 3) {
    case 2: {  // the navigation arrows
      const int up = MapLedState(b4 & 0x0F), left = MapLedState(b4 >> 4);
      const int right = MapLedState(b5 & 0x0F), down = MapLedState(b5 >> 4);
      if (shown.mode == 0) UpdateNavArrows(target, up, down, right, left);
      if (row->PXQmonitorDisplay != 0) SendPxqIndicatorBlock(set_index, up, down, right, left);
      return;
    }
    case 1: {  // three indicators
      // The codes are listed in indicator order, not byte order. Bytes 01 0F give 1, 15 and 0: the
      // first is lit with 09, the second is left alone and the third goes dark with 18.
      const int codes[] = {b4 & 0x0F, b5 & 0x0F, b4 >> 4};
      static constexpr std::uint8_t kIndicatorBits[] = {0x08, 0x10, 0x18};
      for (int i = 0; i < 3; ++i) {
        const int state = MapLedState(codes[i]);
        if (state == 15) continue;
        const std::uint8_t on = state != 0 ? 1 : 0;
        SendHexWith(target, "190400", {static_cast<std::uint8_t>(kIndicatorBits[i] | on)});
        if (i == 2) row->mute_on = on;
      }
      return;
    }
    case 0: break;
    default: return;
  }
  if (segment > 5 && segment != 31) return;
  std::uint8_t position = 31;
  if (segment <= 5) {
    position = KeyPosition(segment, model->setCharacteristics.numberOfSoftLabelKeys);
    if (position == kNoKeyPosition) return;
  }
  std::uint8_t icon = 0;
  switch (b4 >> 4) {
    case 0:
    case 11:
    case 12: icon = 0x00; break;
    case 7: icon = 0x0B; break;
    case 8: icon = 0x0A; break;
    case 9: icon = 0x06; break;
    case 10:
    case 15: icon = 0x04; break;
    default: LogMessage("*** LCD_LED_NAV segment update; Unknown icon.\r\n", kSevInfo); return;
  }
  // The icon fills the low bits and the LED state starts at bit 5: byte A1 gives icon 04 and state
  // 1, so 0x24.
  const auto value = static_cast<std::uint8_t>(icon | (MapLedState(b4 & 0x0F) << 5));
  if (segment <= 5 && position <= 5) {
    const bool clock_field = model->setCharacteristics.bTimeAndDateField != 0;
    // Only these two values change the active-line mask: 0 takes the line out and 0x24 puts it in.
    // The rest are stored and shown without touching it.
    if (value == 0 || value == 0x24) {
      SetActiveLine(row, position, value == 0x24);
      if (clock_field) {
        if (value == 0) SendHexWith(target, "17050B08", {position});
        SendHexWith(target, "17050B", {static_cast<std::uint8_t>(value == 0 ? 2 : 5), position});
        // The mask was updated above, so this goes out when the last active line has just been
        // removed.
        if (row->activeLines == 0) SendTemplate(target, Tpl::k17_03_0A, true);
      }
    }
    row->segment_icons[position] = value;
  }
  SendHexWith(target, "19050F", {position, value});
}

void TranslateStimulus(const std::uint8_t* message, std::size_t size, SetDataBlock& row, bool replay) {
  if (message == nullptr || size == 0) return;
  // HandleStim already holds this lock when it calls, and HandleLcdLedNav takes it once more, so
  // it has to be a lock the same thread can take again.
  SetTableGuard guard(SetTableLock);
  const int index = SetIndexOf(&row);
  if (index < 0) return;
  const std::uint8_t op = message[0];
  int target = index;
  if (row.StimRedirectionIndex != 0) {
    // This set's DN is used on another set: that set shows what the core sends.
    if (op == kB1Reset) {
      // After the cancellation the target is still the set itself, so the reset goes on to
      // Translate and is handled there.
      CancelHotDesking(index);
    } else if (op == kSanity) {
      Reply(row, kSanityAnswer);
      return;
    } else if (RowInUse(row.StimRedirectionIndex - 1) == nullptr) {
      // The set that should show the message is no longer a valid row, so hot desking ends and
      // this message is dropped.
      CancelHotDesking(index);
      return;
    } else {
      target = row.StimRedirectionIndex - 1;
    }
  } else if (row.SetRedirectionIndex != 0) {
    // This set uses another DN: its own DN's messages are only kept.
    if (op == kSanity) {
      Reply(row, kSanityAnswer);
    } else if (op == kHookQuery) {
      Reply(row, kOnHook);
    } else if (op == kClear && !replay) {
      row.HijackerLines[0][0] = static_cast<char>(kClear);
      row.HijackerLines[1][0] = 0;
    } else if (op == kDisplayText && !replay && size >= 3) {
      StoreLine(row, (message[2] & 0x40) != 0 ? 1 : 0, message, size);
    } else if (op == kGeneralFormat && size >= 3 && message[1] == 3 && (message[2] == 12 || message[2] == 13)) {
      row.HIJACKERmsg_waiting_lamp_on = message[2] == 12 ? 1 : 0;
    }
    // Nothing from this branch reaches Translate, so the display of a set lent to another DN is
    // not disturbed.
    return;
  }
  if (row.state == set_state::kDnSelect) return;
  Translate(row, index, target, message, size, replay);
}

int HandleStim(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port) {
  if (bytes == nullptr || count == 0 || port > kMaxStimPort) return 0;
  SetTableGuard guard(SetTableLock);
  SetDataBlock* row = SetForPort(port);
  if (row == nullptr) return 0;
  // The port vector and the row can disagree after the row has moved to another port. If another
  // row in use holds the port, just this message is dropped; if none does, the port is released
  // and its entry cleared.
  if (row->stimPort != port) {
    for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
      const SetDataBlock& other = SetTable[static_cast<std::size_t>(i)];
      if (&other != row && other.state != set_state::kFree && other.stimPort == port) return 0;
    }
    ZebApiReleasePort(0, port);
    PortToSetVector[port] = nullptr;
    LogPrintf(kSevInfo, "*** Lost port detected in HandleStim for port %d; closing port.\r\n", port);
    return 0;
  }
  // Resets are counted before the state check below, so they count even for a row that is not yet
  // registering. A stimulus of another kind starts the count again.
  if (bytes[0] == kB1Reset) {
    if (++row->consecutive_resets >= kResetsBeforeDisconnect) {
      // The sixth reset ends here without reaching B1Reset, so the core gets no reset reply for
      // it.
      row->consecutive_resets = 0;
      DisconnectWith(*row, "Disconnecting because of 6 consecutive STIM_B1_RESET\r\n");
      return 0;
    }
  } else {
    row->consecutive_resets = 0;
  }
  if (row->state < set_state::kRegistering) return 0;
  // A row whose type is not listed cannot be translated for, so it is logged and disconnected.
  switch (row->SetType) {
    case kSetTypeQ6104:
    case kSetTypeQ6102:
    case kSetTypeQ6101:
    case kSetTypeQ6108:
    case kSetTypeQ6150: TranslateStimulus(bytes, count, *row, false); break;
    default:
      LogPrintf(kSevInfo, "*** Receiving STIMULUS for unknown set type on port %02X, SetIndex %d.\r\n", port,
                SetIndexOf(row));
      DisconnectSet(row);
      break;
  }
  return 0;
}

}  // namespace kvt::vorx
