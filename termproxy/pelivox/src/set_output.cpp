// The output path to one set: the transmit buffer, the display writers and
// their caches, and the communication status of every send.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "outside/zebapi.h"
#include "platform/bytes.h"
#include "termproxy/config/config.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/active_line.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

constexpr std::size_t kLineWidth = 24;
constexpr std::size_t kPaddedTextWidth = 25;
constexpr std::size_t kSoftKeyWidth = 7;
constexpr const char* kBlankSoftKey = "       ";

// A row is returned for any index in range, even a free one, so callers that care must check its
// state under SetTableLock.
SetDataBlock* Row(int set_index) {
  if (set_index < 0 || set_index >= kMaxSets) return nullptr;
  return &SetTable[static_cast<std::size_t>(set_index)];
}

// The sent-PELIVOX trace admits this set.
bool TraceAdmits(const SetDataBlock& row) {
  if (!TraceSelected(kMenuTxPelivox)) return false;
  const std::int32_t filter = TracePortFilter();
  return filter == 0 || filter == row.stimPort;
}

bool TraceShown() { return TraceWindowExists() && ShowState() != kShowHidden; }

// The count is cleared whatever the send returns, so messages that could not be sent are dropped,
// not retried.
void Flush(SetDataBlock& row) {
  if (row.BufCount > 0) SendToSet(row, row.Buf, row.BufCount, kPelivoxChannel);
  row.BufCount = 0;
}

void TraceTemplate(const SetDataBlock& row, int set_index, const std::uint8_t* tpl, const std::uint8_t* bytes,
                   std::size_t count) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "US%02X[%d]=> ", row.stimPort, set_index);
  if (IsHexText(tpl)) {
    TracePrintf("%s%s\r\n", prefix, reinterpret_cast<const char*>(tpl));
    return;
  }
  // The limit applies to the trace line alone, as QueueTemplate has already queued the message.
  // With the ten-character prefix "US05[3]=> " a binary message must stay below 90 bytes to be
  // traced.
  if (count >= 100 - std::strlen(prefix)) {
    LogMessage("***BAD PELIVOX message length.\r\n", kSevInfo);
    return;
  }
  std::string line = prefix;
  bytes::AppendHex(&line, {bytes, count});
  line += "\r\n";
  TraceLine(line.c_str());
}

// 0x17, length, header, text: sent at once. `pad_to` blank-pads the text.
void SendDisplayBytes(SetDataBlock& row, int set_index, const std::uint8_t* header, std::size_t header_count,
                      const char* header_text, const char* text, std::size_t pad_to) {
  std::uint8_t message[kMaxPelivoxBytes];
  // The subtraction is unsigned, so the header must be at least two bytes smaller than the message
  // buffer. Text beyond the room is cut.
  const std::size_t room = sizeof message - 2 - header_count;
  std::size_t text_count = std::min(std::strlen(text), room);
  message[0] = kManagerDisplay;
  std::memcpy(message + 2, header, header_count);
  std::memcpy(message + 2 + header_count, text, text_count);
  while (text_count < pad_to && text_count < room) message[2 + header_count + text_count++] = ' ';
  // The length counts the manager and length bytes too: a three-byte header with 24 unpadded
  // characters gives 2 + 3 + 24 = 29, sent as 0x1D.
  const std::size_t length = 2 + header_count + text_count;
  message[1] = static_cast<std::uint8_t>(length);
  if (TraceShown() && TraceAdmits(row)) {
    const std::string shown(reinterpret_cast<const char*>(message + 2 + header_count), text_count);
    TracePrintf("US%02X[%d]=> 17%02X%s%s\r\n", row.stimPort, set_index, static_cast<unsigned>(length), header_text,
                shown.c_str());
  }
  // This bypasses row.Buf, so templates still queued there go out after this text. A caller that
  // needs them first must flush them, as WriteLine2 does.
  SendToSet(row, message, static_cast<std::uint16_t>(length), kPelivoxChannel);
}

// Copies at most `width` characters of a possibly unterminated field.
std::string Field(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// The size must be at least 1, since one byte is reserved for the terminator; longer text is cut.
void CopyTerminated(char* out, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The "Feature" label in each display language (Latin-1).
constexpr const char* kFeatureLabels[16] = {
    "Feature", "Fonct. ", "Funci\xF3n", "Funksj ", "Funkt. ", "Feature", "Funk.  ", "Feature",
    "Functie", "Feature", "Funkt. ", "Fonct. ", "Feature", "Feature", "Funz.  ", "Funci\xF3n",
};

// The arrows' bitmaps, OR-ed into the 17 bytes of icon 0.
using Bitmap = std::uint8_t[17];
constexpr Bitmap kUpArrow = {0, 0, 0, 0, 0, 0, 0x20, 0x60, 0xE0, 0x60, 0x20, 0, 0, 0, 0, 0, 0};
constexpr Bitmap kLeftArrow = {0, 0, 0x10, 0x38, 0x7C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr Bitmap kRightArrow = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7C, 0x38, 0x10, 0, 0};
constexpr Bitmap kDownArrow = {0, 0, 0, 0, 0, 0, 0x08, 0x0C, 0x0E, 0x0C, 0x08, 0, 0, 0, 0, 0, 0};
// Where the bitmap starts in the icon text: after "19150E" and the icon number.
constexpr std::size_t kIconBitmapOffset = 8;

// Display timer reasons that the writers look at.
constexpr std::int16_t kTimerPrompt = 1;
constexpr std::int32_t kPromptTicks = 20;
constexpr std::int16_t kTimerPromptShown = 4;
constexpr std::int16_t kTimerNavArrows = 2;
constexpr std::int32_t kNavArrowTicks = 3;

}  // namespace

namespace {

// The caller holds SetTableLock and passes a valid row, because the buffer and its count change
// together here.
void QueueTemplate(SetDataBlock* row, int set_index, const std::uint8_t* tpl, bool flush) {
  // Until set_type_sent_to_ksu is set, nothing is held back for a later flush.
  if (row->set_type_sent_to_ksu == 0) flush = true;
  std::uint8_t converted[kMaxPelivoxBytes];
  const std::uint8_t* bytes = tpl;
  std::size_t count = 0;
  if (IsHexText(tpl)) {
    count = HexTextToBytes(reinterpret_cast<const char*>(tpl), converted, sizeof converted);
    bytes = converted;
  } else {
    // A binary template carries its own total length in its second byte, just as SendDisplayBytes
    // writes it.
    count = tpl[1];
  }
  // A message that could never fit a datagram is not ours to send.
  if (count == 0 || count > kMaxPelivoxBytes) return;
  // What is already queued goes out first when the new message would reach the limit, so messages
  // are not split between datagrams.
  if (row->BufCount + count >= kMaxPelivoxBytes) Flush(*row);
  std::memcpy(row->Buf + row->BufCount, bytes, count);
  row->BufCount = static_cast<std::uint16_t>(row->BufCount + count);
  if (flush) Flush(*row);
  // The trace is written at queueing time, so a line may appear before its bytes leave.
  if (TraceAdmits(*row)) TraceTemplate(*row, set_index, tpl, bytes, count);
}

}  // namespace

void SendTemplate(int set_index, const std::uint8_t* tpl, bool flush) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr || tpl == nullptr) return;
  // Writers in this file call each other with the lock held, so SetTableLock has to allow the same
  // thread to take it again.
  SetTableGuard guard(SetTableLock);
  if (row->state == set_state::kFree) return;
  QueueTemplate(row, set_index, tpl, flush);
}

// Unlike SendTemplate, this skips the check for a free row; the range, null and lock rules stay
// the same.
void SendTemplateEvenToFreeRow(int set_index, const char* hex_text, bool flush) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr || hex_text == nullptr) return;
  SetTableGuard guard(SetTableLock);
  QueueTemplate(row, set_index, reinterpret_cast<const std::uint8_t*>(hex_text), flush);
}

void SendTemplate(int set_index, const char* hex_text, bool flush) {
  SendTemplate(set_index, reinterpret_cast<const std::uint8_t*>(hex_text), flush);
}

void SendTemplate(int set_index, Tpl id, bool flush) {
  // The lock keeps another user from filling the text while it is read.
  SetTableGuard guard(SetTableLock);
  SendTemplate(set_index, Template(id).data, flush);
}

void SendDisplayText(int set_index, const char* header, const char* text) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr || header == nullptr || text == nullptr) return;
  std::uint8_t header_bytes[16];
  const std::size_t header_count = HexTextToBytes(header, header_bytes, sizeof header_bytes);
  // The header is hex text, such as "190420" for three bytes; one that converts to nothing sends
  // nothing.
  if (header_count == 0) return;
  SetTableGuard guard(SetTableLock);
  if (row->state == set_state::kFree) return;
  std::string header_text = header;
  // A set with one main line gets every "1904" header redirected to its only line: "190440"
  // becomes "190400". The bytes and the traced text are changed together so that the trace shows
  // what was sent.
  if (row->setCharacteristics.numberOfMainDisplayLines == 1 && std::strncmp(header, "1904", 4) == 0 &&
      header_count >= 3) {
    header_bytes[2] = 0x00;
    header_text = "190400";
  }
  const std::size_t pad_to = header_bytes[0] != kManagerKeys ? kPaddedTextWidth : 0;
  SendDisplayBytes(*row, set_index, header_bytes, header_count, header_text.c_str(), text, pad_to);
}

// Composes a full line of 24 characters, so that shorter text also wipes what stood there. Mode 0
// text is cached even while the set shows another mode; it is sent only when the mode matches the
// row's.
void WriteDisplayLine(int set_index, const char* text, int line, int mode) {
  static constexpr const char* kHeaders[] = {"190400", "190420", "190440"};
  SetDataBlock* row = Row(set_index);
  if (row == nullptr || text == nullptr || line < 1 || line > 3) return;
  SetTableGuard guard(SetTableLock);
  const bool one_line = row->setCharacteristics.numberOfMainDisplayLines == 1;
  std::string composed(kLineWidth, ' ');
  std::size_t column = 0;
  if (mode == 0) {
    // Mode 0 reserves the first four columns, which leaves 24 - 4 = 20 for text. A redirected
    // one-line set shows "<<<" in the first three of them.
    column = 4;
    if (one_line && row->SetRedirectionIndex != 0) composed.replace(0, 3, "<<<");
  }
  const std::size_t n = std::min(std::strlen(text), kLineWidth - column);
  composed.replace(column, n, text, n);
  bool send = mode == row->mode;
  if (mode == 0) {
    if (!(line == 1 && one_line)) CopyTerminated(row->phoneDisplayLine[line - 1], sizeof row->phoneDisplayLine[0], composed);
    if (line == 3) {
      CopyTerminated(row->LastPhoneWrite, sizeof row->LastPhoneWrite, composed);
      if (row->timer_reason == kTimerPromptShown) send = false;
    }
  }
  if (send) SendDisplayText(set_index, kHeaders[line - 1], composed.c_str());
}

// Writes with a fixed header and no padding, without the one-line redirection that SendDisplayText
// makes.
void WriteLine2(int set_index, const char* text) {
  static constexpr std::uint8_t kLine2Header[] = {0x19, 0x04, 0x20};
  SetDataBlock* row = Row(set_index);
  if (row == nullptr || text == nullptr) return;
  SetTableGuard guard(SetTableLock);
  SendTemplate(set_index, Tpl::k17_05_0F_40_FF, true);
  // The state is checked after the template because a send that finds the peer lost can free the
  // row, and SendDisplayBytes makes no such check itself.
  if (row->state == set_state::kFree) return;
  SendDisplayBytes(*row, set_index, kLine2Header, sizeof kLine2Header, "190420", text, 0);
}

// A null label blanks the key, and a longer one is cut to seven characters. The label is cached
// for its mode even when that mode is not on display.
void SetSoftKeyLabel(int set_index, const char* label, int key, int mode) {
  static constexpr const char* kHeaders[] = {"1908", "1928", "1948", "1968"};
  SetDataBlock* row = Row(set_index);
  if (row == nullptr || key < 1 || key > 4) return;
  SetTableGuard guard(SetTableLock);
  std::string text = label == nullptr ? kBlankSoftKey : std::string(label).substr(0, kSoftKeyWidth);
  // Key 1 keeps its text as given; keys 2 to 4 are centred. With softkeySize 7, "Page" starts at
  // (7 - 4) / 2 = 1 and becomes " Page  ".
  if (key > 1) {
    const int start = std::max(0, (static_cast<int>(row->setCharacteristics.softkeySize) -
                                   static_cast<int>(text.size())) / 2);
    std::string centred(kSoftKeyWidth, ' ');
    // Start and count are bounded so that the label stays seven wide. With softkeySize 12 and four
    // characters, start is 4 and only 7 - 4 = 3 characters fit.
    const std::size_t n = std::min(text.size(), kSoftKeyWidth - static_cast<std::size_t>(std::min(start, 7)));
    centred.replace(static_cast<std::size_t>(std::min(start, 7)), n, text, 0, n);
    text = centred;
  }
  // Each mode has its own cache, and its eight bytes hold the seven characters and the terminator.
  char(&cache)[4][8] = mode == 0 ? row->phoneSoftkey : row->servicesSoftkey;
  CopyTerminated(cache[key - 1], sizeof cache[0], text);
  if (mode == row->mode) SendDisplayText(set_index, kHeaders[key - 1], text.c_str());
}

void SendSoftLabels(int set_index) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  for (int n = 0; n <= 5; ++n) {
    char header[] = "19100n";
    // The last character of the header is the label number, giving "191000" to "191005".
    header[5] = static_cast<char>('0' + n);
    // The stored label may fill its field without a terminator, so its length is bounded by the
    // field.
    const std::string label = Field(row->ProgramKeyLabels[n], sizeof row->ProgramKeyLabels[n]);
    SendDisplayText(set_index, header, label.c_str());
  }
}

// Only the display is blanked; ProgramKeyLabels stays untouched, so SendSoftLabels can put the
// labels back.
void ClearSoftLabels(int set_index) {
  for (const char* header : {"191005", "191004", "191003", "191002", "191001", "191000"})
    SendDisplayText(set_index, header, " ");
}

void SendLineTemplates(int set_index) {
  // Held over the three calls so that no other thread queues a message between them; the last one
  // flushes the buffer.
  SetTableGuard guard(SetTableLock);
  SendTemplate(set_index, Tpl::k16_08_17_06_10_00_0C_18, false);
  SendTemplate(set_index, Tpl::k16_05_14_10_77, false);
  SendTemplate(set_index, Tpl::k16_04_10_02, true);
}

void ShowLine2(int set_index, const char* text, bool with_tone) {
  SetTableGuard guard(SetTableLock);
  // Empty or null text leaves the line alone, but the tone templates below still go out if asked
  // for.
  if (text != nullptr && text[0] != '\0') SendDisplayText(set_index, "190420", text);
  if (!with_tone) return;
  SendTemplate(set_index, Tpl::k16_08_17_06_10_00_03_18, false);
  SendTemplate(set_index, Tpl::k16_05_14_10_77, false);
  SendTemplate(set_index, Tpl::k16_04_10_02, true);
}

void ShowPrompt(int set_index, const char* text, bool with_tone) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  if (row->state == set_state::kDnScreen || row->state == set_state::kDnSelect) {
    row->disable_input = 1;
    SendTemplate(set_index, Tpl::k17_04_10_87, true);
    WriteDisplayLine(set_index, "", 1, 0);
  }
  const int prompt_line = row->setCharacteristics.numberOfMainDisplayLines > 1 ? 2 : 1;
  // The twenty blanks fill the text columns of mode 0 exactly. ShowLine2 then writes past the
  // cache, so phoneDisplayLine does not take up the prompt text.
  WriteDisplayLine(set_index, "                    ", prompt_line, 0);
  // A prompt takes the display timer over from whatever reason it had, unlike UpdateNavArrows,
  // which takes only an idle one.
  row->timer_reason = kTimerPrompt;
  row->timer_countdown = kPromptTicks;
  ShowLine2(set_index, text, with_tone);
}

// A language outside 0 to 15 gets the label of language 0.
const char* FeatureLabel(int language) {
  return kFeatureLabels[language >= 0 && language < 16 ? language : 0];
}

// The label goes to this row, but its language comes from the row of language_set_index, or is 0
// when that index is out of range.
void ShowFeatureSoftkey(SetDataBlock& row, int language_set_index) {
  const int set_index = SetIndexOf(&row);
  if (set_index < 0) return;
  SetTableGuard guard(SetTableLock);
  const SetDataBlock* language_row = Row(language_set_index);
  const char* label = FeatureLabel(language_row != nullptr ? language_row->language : 0);
  if (row.setCharacteristics.softkeyType != 0) {
    SetSoftKeyLabel(set_index, label, 1, 0);
    return;
  }
  // The terminator is deliberately not copied: the seven-character label overlays the start of the
  // cached line and the rest stays. The whole line is then sent again if mode 0 is showing.
  std::memcpy(row.phoneDisplayLine[0], label, std::strlen(label));
  if (row.mode == 0) WriteLine2(set_index, Field(row.phoneDisplayLine[0], sizeof row.phoneDisplayLine[0]).c_str());
}

void UpdateNavArrows(int set_index, int up, int down, int right, int left) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  // Any nonzero argument becomes 1, so that the comparison with the stored icons works and a
  // repeated request sends nothing.
  const std::int16_t u = up != 0, d = down != 0, r = right != 0, l = left != 0;
  const std::int32_t nav = row->setCharacteristics.navIconType;
  if (nav == 0 ||
      (row->UpArrowIcon == u && row->DownArrowIcon == d && row->RightArrowIcon == r && row->LeftArrowIcon == l))
    return;
  row->UpArrowIcon = u;
  row->DownArrowIcon = d;
  row->RightArrowIcon = r;
  row->LeftArrowIcon = l;
  SendTemplate(set_index, Tpl::k17_05_14_02_1E, true);
  if ((u | d | r | l) == 0) {
    if (nav == 2) SendTemplate(set_index, Tpl::k17_04_04_00, true);
    return;
  }
  // This icon type gets one template whichever arrows are on; the other types get a composed
  // bitmap.
  if (nav == 2) {
    SendTemplate(set_index, Tpl::k17_04_04_01, true);
    return;
  }
  char icon[kTemplateSize];
  // Works on a local copy of the pristine template, so arrows from an earlier call are not left in
  // the bitmap and the shared text stays unchanged.
  std::memcpy(icon, PristineTemplate(Tpl::k19150E_Icon0).data, sizeof icon);
  for (std::size_t i = 0; i < sizeof(Bitmap); ++i) {
    const auto bits = static_cast<std::uint8_t>((u ? kUpArrow[i] : 0) | (l ? kLeftArrow[i] : 0) |
                                                (r ? kRightArrow[i] : 0) | (d ? kDownArrow[i] : 0));
    // Each bitmap byte takes two hex digits: byte 0 goes to offsets 8 and 9, byte 16 to 40 and 41.
    bytes::WriteHex(icon + kIconBitmapOffset + 2 * i, {&bits, 1}, bytes::Case::kLower);
  }
  SendTemplate(set_index, icon, true);
  // Only an idle timer is taken, so a prompt's countdown is not cut short by an arrow change.
  if (row->timer_reason == 0) {
    row->timer_reason = kTimerNavArrows;
    row->timer_countdown = kNavArrowTicks;
  }
}

// Writes four digits, high byte first, and no terminator: 0x1234 gives "1234". The caller must
// supply the length, as PatchPublishedAddress does with its string_view.
void FormatHex16(char* out, std::uint16_t value) {
  std::uint8_t big_endian[2];
  bytes::WriteBe16(big_endian, value);
  bytes::WriteHex(out, big_endian);
}

// HvoPort and PublishedAddressText must be set beforehand, the latter with eight characters. The
// pppp field is not filled here.
void PatchPublishedAddress() {
  char port[4];
  FormatHex16(port, HvoPort);
  SetTableGuard guard(SetTableLock);
  FillTemplateField(Tpl::k160B3Bppppeeeeiiiiiiii, "eeee", std::string_view(port, 4));
  FillTemplateField(Tpl::k160B3Bppppeeeeiiiiiiii, "iiiiiiii", std::string_view(PublishedAddressText, 8));
  // The whole template is copied, so both carry the same address, and anything filled into the
  // second one before is overwritten.
  std::memcpy(Template(Tpl::k160B3Bppppeeeeiiiiiiii_2).data, Template(Tpl::k160B3Bppppeeeeiiiiiiii).data,
              kTemplateSize);
}

// Sends the bytes and records the result, which can change the row: a lost peer may leave it free
// or offline on return. In RemoteGatewayMode nothing is sent and comm_status stays as it was.
int SendToSet(SetDataBlock& row, const std::uint8_t* bytes, std::uint16_t length, std::uint8_t channel) {
  const int set_index = SetIndexOf(&row);
  if (set_index < 0 || RemoteGatewayMode) return kNothingSent;
  return RecordCommStatus(row, SendPacketToSet(set_index, bytes, length, channel, row.nic));
}

int RecordCommStatus(SetDataBlock& row, int status) {
  const int set_index = SetIndexOf(&row);
  if (set_index < 0) return status;
  const std::int16_t previous = row.comm_status;
  // Stored before the handling below, so that a further send meeting the same status returns early
  // instead of starting the handling again.
  row.comm_status = static_cast<std::int16_t>(status);
  // Only a change of status is logged or acted on, so a set that stays lost is handled once.
  if (previous == row.comm_status || row.state == set_state::kDownloadPending || status == kNothingSent)
    return status;
  // A row without a DN has its status stored, but is neither logged nor released here.
  if (row.dn == 0) return status;

  const auto* ip = reinterpret_cast<const std::uint8_t*>(&row.socket_address.sin_addr.s_addr);
  char line[160];
  int n = std::snprintf(line, sizeof line, "** Communication status for %x at [%u.%u.%u.%u]:\r\n   ",
                        static_cast<unsigned>(row.dn), ip[0], ip[1], ip[2], ip[3]);
  // A failed snprintf returns a negative number, which would wrap when made unsigned. The prefix
  // itself is far shorter than the 160 bytes, so the remaining size cannot wrap.
  const std::size_t used = static_cast<std::size_t>(std::max(0, n));
  switch (status) {
    case kRudpQueueFull: std::snprintf(line + used, sizeof line - used, "packet queue is full.\r\n"); break;
    case kRudpBufferOverflow: std::snprintf(line + used, sizeof line - used, "buffer overflow.\r\n"); break;
    case kRudpPeerLost: std::snprintf(line + used, sizeof line - used, "communication LOST.\r\n"); break;
    default: std::snprintf(line + used, sizeof line - used, "RUDP error %02d\r\n", status); break;
  }
  LogMessage(line, kSevInfo);
  if (status != kRudpPeerLost) return status;

  // The set is lost. A set whose stimulus port is kept stays as an offline
  // record that the core is told of; any other set is gone.
  if (EndHotDeskingOfLostSet(row)) {
    MpmDeregisterSet(set_index);
    GiveBackStimPort(row);
    SetRowState(row, set_state::kFree);
    return status;
  }
  ReportSetOffline(row);
  return status;
}

// Returns true when the caller is to free the row. With StimRedirectionIndex set and the port
// kept, it returns false at once and leaves the hot desking in place.
bool EndHotDeskingOfLostSet(SetDataBlock& row) {
  const bool keep_port = row.maintain_stim_port != 0 || AllSetsRemote();
  if (row.StimRedirectionIndex != 0) {
    if (keep_port) return false;
    CancelHotDesking(SetIndexOf(&row));
  }
  // SetRedirectionIndex holds a table index plus one, so that 0 can mean none: a value of 5 refers
  // to row 4.
  if (row.SetRedirectionIndex != 0) CancelHotDesking(row.SetRedirectionIndex - 1);
  return !keep_port;
}

// The row keeps its stimPort, and both messages to the core go out on it. The socket address is
// cleared, and the media endpoint is reported as "Offline" with zeros.
void ReportSetOffline(SetDataBlock& row) {
  static constexpr std::uint8_t kOfflineKey = 0xDB;
  row.offline_reported = 1;
  SendData(row.stimPort, &kOfflineKey, 1);
  SetRowState(row, set_state::kOffline);
  // The second byte is the message's own size: three leading bytes plus five of v_hwid make 8.
  std::uint8_t gone[8] = {0xE8, 0x08, 0x21};
  std::memcpy(gone + 3, row.v_hwid, 5);
  SendData(row.stimPort, gone, sizeof gone);
  row.socket_address.sin_addr.s_addr = 0;
  row.socket_address.sin_port = 0;
  SetActiveLine(&row, -1, false);
  ReportSetMediaEndpoint(&row, Field(row.dnString, sizeof row.dnString).c_str(), 0, 0, 0, 0, 0, "Offline", false);
}

}  // namespace kvt::vorx
