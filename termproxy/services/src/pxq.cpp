// The feature-code (PXQ) applications: programs on the OAM pipe that take a
// feature number n ("*9n") and run sessions on the sets that dial it. They
// write a set's screen, hear its keys, may key towards the core and open an
// audio stream; an application that stops answering the 5-s audit goes.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "services_internal.h"
#include "termproxy/diag/log.h"
#include "termproxy/oam/oam.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/sets/dn_codec.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

// A slot is free when its instance is negative and its feature is 0. Sets refer to a slot by its
// position through service_index, so entries must not be moved while sessions run.
std::array<PxqSlot, kPxqSlots> PxqSlots;
// One past the highest slot used so far. It bounds the searches and does not shrink when an
// application leaves, so slots below it may be empty.
int PxqSlotCount = 0;
// Nonzero while a stream opened by an application is running on the set, which lets CloseAudio
// leave other audio alone.
std::array<std::int32_t, kMaxSets> PxqAudioOpen{};

void ResetServicesForTest() {
  SetTableGuard guard(SetTableLock);
  PxqSlots = {};
  PxqSlotCount = 0;
  PxqAudioOpen = {};
}

namespace svc {
namespace {

// Sixteen characters and their terminator.
constexpr std::size_t kDataBytes = 17;
// Fills the set byte of notifications that concern an application rather than a set.
constexpr std::uint8_t kNoSet = 0xFF;
constexpr int kMaxAudits = 3;
// Besides naming what the countdown is for, this reason marks a transient text as being on show:
// ShowLine and the transient request both test it.
constexpr std::int16_t kTimerPxqLine = 4;
constexpr std::int16_t kTimerPxqRelease = 5;
constexpr int kPxqLineTicks = 20;
constexpr int kPxqReleaseTicks = 10;
// The key number a set reports, not to be confused with the 0x9A codes sent to the core for a
// release.
constexpr int kReleaseKey = 0x10;
constexpr std::size_t kLineText = 24;

// Request codes.
namespace req {
// The code is byte 3 of a request. Registering, a session by DN, hot desking and the audit answer
// are handled without a set in session; the others are dropped unless TargetSet finds one.
constexpr std::uint8_t kRegister = 1;
constexpr std::uint8_t kEnd = 3;
constexpr std::uint8_t kKeys = 4;
constexpr std::uint8_t kLine = 5;
constexpr std::uint8_t kClose = 7;
constexpr std::uint8_t kArrowsFlag = 8;
constexpr std::uint8_t kTone = 9;
constexpr std::uint8_t kArrows = 10;
constexpr std::uint8_t kSessionByDn = 11;
constexpr std::uint8_t kHotDesk = 12;
constexpr std::uint8_t kAuditAnswer = 13;
constexpr std::uint8_t kSoftKeys = 15;
constexpr std::uint8_t kTransient = 16;
constexpr std::uint8_t kAddress = 17;
constexpr std::uint8_t kOpenAudio = 18;
constexpr std::uint8_t kCloseAudio = 19;
constexpr std::uint8_t kMonitor = 20;
}  // namespace req

// One notification, built in a buffer of its own per send.
struct Notification {
  // Layout: length in bytes 0-1, set index in 2, code in 3, two little-endian values at 4 and 8,
  // data from 12. Zeroing the buffer keeps unused data bytes defined. In the constructor "bytes::"
  // still finds the namespace, because lookup in front of :: passes over the array of the same
  // name.
  std::uint8_t bytes[kPxqMessageSize] = {};
  Notification(std::uint8_t set_index, std::uint8_t code, std::uint32_t value1 = 0, std::uint32_t value2 = 0) {
    bytes::WriteLe16(bytes, kPxqMessageSize);
    bytes[2] = set_index;
    bytes[3] = code;
    bytes::WriteLe32(bytes + 4, value1);
    bytes::WriteLe32(bytes + 8, value2);
  }
  std::uint8_t* data() { return bytes + 12; }
};

// Drops the notification quietly when the slot has no application, so callers need not check.
// Answers to a client that may have no slot go through WriteOamPipe directly instead.
void Send(int slot, const Notification& n) {
  if (slot < 0 || slot >= kPxqSlots || PxqSlots[static_cast<std::size_t>(slot)].instance < 0) return;
  WriteOamPipe(n.bytes, static_cast<int>(kPxqMessageSize), PxqSlots[static_cast<std::size_t>(slot)].instance);
}

std::uint8_t IndexByte(int set_index) { return static_cast<std::uint8_t>(set_index); }

int SlotOfInstance(int instance) {
  for (int s = 0; s < PxqSlotCount; ++s) {
    if (PxqSlots[static_cast<std::size_t>(s)].instance == instance) return s;
  }
  return -1;
}

// A set's session slot with its application still there, or -1.
int SessionSlot(const SetDataBlock& row) {
  // The index in the row can outlast the application, hence the test of the slot's instance.
  const int s = row.service_index;
  if (s < 0 || s >= kPxqSlots || PxqSlots[static_cast<std::size_t>(s)].instance < 0) return -1;
  return s;
}

// The fields are what later lookups rely on: service_state 2 lets TargetSet accept requests for
// the set, and service_index ties its keys and displays to the slot. The 0 at the end of kSession
// means started; SessionByDn sends the same code with 1 or 2 on refusal.
void StartSession(int set_index, SetDataBlock& row, int slot) {
  row.mode = 1;
  row.service_state = 2;
  row.service_index = slot;
  Send(slot, Notification(IndexByte(set_index), pxq::kSession, static_cast<std::uint32_t>(row.hexdn), 0));
  Send(slot, Notification(IndexByte(set_index), pxq::kSetInfo, row.SetType, static_cast<std::uint32_t>(row.language)));
}

// The request's bytes from `at`, zero beyond the received ones.
struct Request {
  // Borrowed, not copied, so the message has to outlive the Request.
  const std::uint8_t* bytes;
  std::size_t length;
  std::uint8_t operator[](std::size_t at) const { return at < length ? bytes[at] : 0; }
  // A text of at most `width` characters from `at`, ended by a zero byte or
  // the message's end.
  std::string Text(std::size_t at, std::size_t width) const {
    if (at >= length) return {};
    // With 10 bytes received, a text at 7 with width 24 has room for 3 characters; strnlen then
    // ends it earlier at a zero byte.
    const std::size_t room = std::min(width, length - at);
    return std::string(reinterpret_cast<const char*>(bytes + at), strnlen(reinterpret_cast<const char*>(bytes + at), room));
  }
};

// Takes the first free slot and then retires an older application with the same feature, so that
// the newcomer replaces it. With no free slot the caller is told so and nothing changes, even if
// it would have replaced an existing entry.
void Register(int instance, std::uint8_t feature) {
  int free_slot = -1;
  for (int s = 0; s < kPxqSlots && free_slot < 0; ++s) {
    if (PxqSlots[static_cast<std::size_t>(s)].instance < 0 && PxqSlots[static_cast<std::size_t>(s)].feature == 0)
      free_slot = s;
  }
  if (free_slot < 0) {
    Notification full(kNoSet, pxq::kTableFull, 2);
    WriteOamPipe(full.bytes, static_cast<int>(kPxqMessageSize), instance);
    return;
  }
  SetTableGuard guard(SetTableLock);
  PxqSlotCount = std::max(PxqSlotCount, free_slot + 1);
  PxqSlot& slot = PxqSlots[static_cast<std::size_t>(free_slot)];
  // Setting the feature while the instance is still negative reserves the slot: it no longer
  // counts as free, yet InvokePxqFeature will not choose it until the instance is filled in below.
  slot.feature = feature;
  LogPrintf(kSevInfo, " PXQ application [F*9%d] registering.\r\n", static_cast<int>(feature));
  for (int s = 0; s < PxqSlotCount; ++s) {
    PxqSlot& other = PxqSlots[static_cast<std::size_t>(s)];
    if (s == free_slot || other.feature != feature) continue;
    // Sessions end before the slot is reset, because EndPxqSessions reads the slot's feature to
    // recognise hot desking.
    EndPxqSessions(s);
    other = PxqSlot{};
    break;
  }
  slot.instance = instance;
  slot.missed_audits = 0;
  slot.audit_exempt = 0;
}

// The core's key code of one character of request 4, or 0 for none.
std::uint8_t InjectedKey(std::uint8_t c) {
  // Passed through unchanged, ahead of the character mapping. Letters count in either case: both
  // 'l' and 'L' give 0x90.
  if (c == 0x9C) return 0x9C;
  switch (std::toupper(c)) {
    case '*': return 0x8B;
    case '#': return 0x8C;
    case 'L': return 0x90;
    case '0': return 0x8A;
    case 'H': return 0xC7;
    case 'P': return 0xC8;
    case 'M': return 0xC9;
    case 'K': return 0xC6;
    case '\\': return 0x9A;
    case 'S': return 0x9D;
    case 'O': return 0x9E;
    case 'Q': return 0x9F;
    default: break;
  }
  // '1' gives 0x81 and '5' gives 0x85; '0' has its own case above because it follows 9 as 0x8A.
  if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(0x81 + (c - '1'));
  return 0;
}

// Reads characters from byte 5 to the first zero or the end of the message. Those without a key
// code are skipped, so "1x#" sends 81 8C, and nothing is sent if none remain.
void InjectKeys(int set_index, const Request& r) {
  std::uint8_t keys[kOamMaxRequest];
  std::uint16_t count = 0;
  for (std::size_t at = 5; at < r.length && r.bytes[at] != 0 && count < sizeof keys; ++at) {
    if (const std::uint8_t k = InjectedKey(r.bytes[at]); k != 0) keys[count++] = k;
  }
  if (count > 0) SendKeysToCore(keys, count, set_index);
}

// Byte 5 is the line, byte 6 the highlight and the text starts at 7. A line number other than 1 or
// 2 goes to the third line.
void ShowLine(int set_index, SetDataBlock& row, const Request& r) {
  const int line = r[5];
  const bool highlight = r[6] != 0;
  std::string text = r.Text(7, kLineText);
  const char* header = line == 1 ? (highlight ? "1B040020" : "190400")
                       : line == 2 ? (highlight ? "1B042020" : "190420")
                                   : (highlight ? "1B044020" : "190440");
  if (row.timer_reason == kTimerPxqLine) {
    // A transient text is on show: the line waits in the cache until it ends.
    const int k = line >= 1 && line <= 3 ? line - 1 : 2;
    // Padding to 24 makes the fixed-size copy below valid for shorter texts and blanks out the
    // rest of the old line.
    text.resize(kLineText, ' ');
    std::memcpy(row.phoneDisplayLine[k], text.data(), kLineText);
    row.phoneDisplayLine[k][kLineText] = '\0';
    row.transient_PXQ_line_index = k;
    return;
  }
  SendDisplayText(set_index, header, text.c_str());
}

// "%u %u" from `at`, never read past the received bytes or a terminator.
bool TwoDns(const Request& r, std::size_t at, std::uint32_t* a, std::uint32_t* b) {
  if (at >= r.length) return false;
  const char* text = reinterpret_cast<const char*>(r.bytes + at);
  const std::size_t size = strnlen(text, r.length - at);
  std::size_t used = 0;
  // The second number is parsed from where the first one stopped, within the same limit.
  if (!ParseDecimal(text, size, a, &used)) return false;
  return ParseDecimal(text + used, size - used, b);
}

// Answers 1 if the set is already in a services mode, and 2 if the number cannot be read, no
// registered set has it or the asker holds no slot. On success no separate answer is written,
// since StartSession sends the notification itself.
void SessionByDn(int instance, const Request& r) {
  std::uint32_t wanted = 0;
  const std::string digits = r.Text(4, r.length);
  const bool parsed = ParseDecimal(digits.c_str(), digits.size(), &wanted);
  int found = -1;
  for (int i = 0; parsed && i <= HighestSetIndex && i < kMaxSets && found < 0; ++i) {
    const SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    // The number is compared with hexdn as it stands, without a BCD conversion.
    if (OnLineOrInCall(row) && static_cast<std::uint32_t>(row.hexdn) == wanted) found = i;
  }
  std::uint32_t result = 2;
  const int slot = SlotOfInstance(instance);
  if (found >= 0) {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(found)];
    if (row.mode != 0) {
      result = 1;
    } else if (slot >= 0) {
      result = 0;
    }
  }
  if (result == 0) {
    StartSession(found, SetTable[static_cast<std::size_t>(found)], slot);
    return;
  }
  Notification answer(kNoSet, pxq::kSession, wanted, result);
  WriteOamPipe(answer.bytes, static_cast<int>(kPxqMessageSize), instance);
}

// The set a request is for: byte 4's set in a session, else the set
// visiting it in a session; -1 drops the request.
int TargetSet(const Request& r) {
  // Read as signed, so 0xFF becomes -1 and is refused by the next test.
  const int index = static_cast<std::int8_t>(r[4]);
  if (index < 0 || index > HighestSetIndex || index >= kMaxSets) return -1;
  const SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
  if (!OnLineOrInCall(row)) return -1;
  if (row.service_state == 2) return index;
  // During hot desking the session may run on the visited set, so a request naming the home set is
  // passed on to it. The stored index is one too high, 0 meaning no link.
  const int visited = row.StimRedirectionIndex - 1;
  if (visited >= 0 && visited < kMaxSets && SetTable[static_cast<std::size_t>(visited)].service_state == 2) return visited;
  return -1;
}

// Unlike ShowLine this writes even when a transient text is up, and byte 6 chooses a sound instead
// of a highlight: 1 sends the line templates, 2 the error tone, other values nothing.
void ShowDisplay(int set_index, const Request& r) {
  const std::string text = r.Text(7, kLineText);
  const int tone = r[6];
  if (tone == 1) SendLineTemplates(set_index);
  if (tone == 2) ErrorTone(set_index);
  const int line = r[5];
  SendDisplayText(set_index, line == 1 ? "190400" : line == 2 ? "190420" : "190440", text.c_str());
}

// Does nothing unless an application opened the stream, so it can be called on paths where none is
// running.
void CloseAudio(int set_index) {
  if (PxqAudioOpen[static_cast<std::size_t>(set_index)] == 0) return;
  CloseSetAudio(set_index);
  PxqAudioOpen[static_cast<std::size_t>(set_index)] = 0;
}

}  // namespace

void InvokePxqFeature(int set_index, int feature) {
  SetDataBlock* row = RowInUse(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  int slot = -1;
  for (int s = 0; s < PxqSlotCount && slot < 0; ++s) {
    // The instance test passes over a slot that is still being registered or has lost its
    // application.
    if (PxqSlots[static_cast<std::size_t>(s)].feature == feature && PxqSlots[static_cast<std::size_t>(s)].instance >= 0)
      slot = s;
  }
  if (slot < 0) {
    ShowPrompt(set_index, "Inactive feature", false);
    return;
  }
  // The lines are blanked before the session starts so that the application's first text is not
  // wiped out.
  WriteDisplayLine(set_index, "                        ", 2, 0);
  WriteDisplayLine(set_index, "                        ", 3, 0);
  StartSession(set_index, *row, slot);
  // Stays off until the application asks for it with the monitor request.
  row->PXQmonitorDisplay = 0;
}

// Messages shorter than 4 bytes lack the code and are dropped; longer ones are cut to
// kOamMaxRequest. The lock is held throughout, and the functions called take it again. The first
// switch serves requests that need no session, the second acts on the set chosen by TargetSet.
void OnPxqRequest(int instance, const std::uint8_t* message, std::size_t length) {
  if (message == nullptr || length < 4) return;
  const Request r{message, std::min(length, kOamMaxRequest)};
  SetTableGuard guard(SetTableLock);
  const std::uint8_t code = r[3];
  switch (code) {
    case req::kRegister: return Register(instance, r[4]);
    case req::kSessionByDn: return SessionByDn(instance, r);
    case req::kHotDesk: {
      std::uint32_t a = 0, b = 0;
      std::uint32_t result = 7;  // no DN of the configured length
      if (TwoDns(r, 6, &a, &b)) {
        // CheckHotDeskRequest looks for the start or end flag in its fourth byte, but the pipe
        // carries it in byte 5, after the byte that is echoed in the answer.
        const std::uint8_t head[4] = {r[0], r[1], r[2], r[5]};
        result = static_cast<std::uint32_t>(CheckHotDeskRequest(head, a, b));
      }
      Notification answer(r[4], pxq::kHotDeskAnswer, result);
      WriteOamPipe(answer.bytes, static_cast<int>(kPxqMessageSize), instance);
      return;
    }
    case req::kAuditAnswer: {
      const int slot = SlotOfInstance(instance);
      if (slot < 0) return;
      PxqSlots[static_cast<std::size_t>(slot)].missed_audits = 0;
      // A nonzero byte 4 takes the application out of later audits until another answer changes
      // it.
      PxqSlots[static_cast<std::size_t>(slot)].audit_exempt = r[4];
      return;
    }
    default: break;
  }
  const int set_index = TargetSet(r);
  if (set_index < 0) return;
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  switch (code) {
    case req::kEnd: {
      // The text is read from the received bytes only.
      std::uint8_t copy[kOamMaxRequest] = {};
      std::memcpy(copy, r.bytes, r.length);
      // EndPxqSession gets just a pointer and trusts the length in the first two bytes, so the
      // received count replaces the one sent: if 20 bytes arrive claiming 100, it reads 20.
      bytes::WriteLe16(copy, static_cast<std::uint16_t>(r.length));
      return EndPxqSession(set_index, copy);
    }
    case req::kKeys: return InjectKeys(set_index, r);
    case req::kLine: return ShowLine(set_index, row, r);
    case req::kClose: CloseOamPipe(instance); return;
    case req::kArrowsFlag: return SendTemplate(set_index, r[5] != 0 ? Tpl::k17_04_04_01 : Tpl::k17_04_04_00, true);
    case req::kTone:
      if (r[5] == 1) return SendLineTemplates(set_index);
      return ErrorTone(set_index);
    case req::kArrows: return UpdateNavArrows(set_index, r[5], r[6], r[7], r[8]);
    case req::kSoftKeys:
      // The same 24 bytes from 5 on serve both kinds of set: one text for the second line here, or
      // four labels of 6 at 5, 11, 17 and 23 below.
      if (row.setCharacteristics.softkeyType == 0) return WriteLine2(set_index, r.Text(5, 24).c_str());
      SendDisplayText(set_index, "1968", r.Text(23, 6).c_str());
      SendDisplayText(set_index, "1948", r.Text(17, 6).c_str());
      SendDisplayText(set_index, "1928", r.Text(11, 6).c_str());
      SendDisplayText(set_index, "1908", r.Text(5, 6).c_str());
      return;
    case req::kTransient:
      // A second transient text is dropped while the first is up, so the running countdown is not
      // extended.
      if (row.timer_reason == kTimerPxqLine) return;
      ShowDisplay(set_index, r);
      row.timer_reason = kTimerPxqLine;
      row.timer_countdown = kPxqLineTicks;
      return;
    case req::kAddress: {
      Notification answer(IndexByte(set_index), pxq::kAddress, 0, static_cast<std::uint32_t>(row.voice_data_port));
      // Copied byte for byte to keep the address in network order; the constructor's little-endian
      // write would depend on the host's byte order.
      std::memcpy(answer.bytes + 4, &row.socket_address.sin_addr.s_addr, 4);
      WriteOamPipe(answer.bytes, static_cast<int>(kPxqMessageSize), instance);
      return;
    }
    case req::kOpenAudio: {
      // An earlier stream of the set is closed before the new one replaces it.
      CloseAudio(set_index);
      std::uint32_t address = 0;
      // The address occupies bytes 5 to 8 and is copied just when at least 9 bytes arrived;
      // otherwise it stays 0. The port needs bytes 9 to 12 and keeps its low 16 bits.
      std::memcpy(&address, r.bytes + std::min<std::size_t>(5, r.length), r.length >= 9 ? 4 : 0);
      const auto port = static_cast<std::uint16_t>(r.length >= 13 ? bytes::ReadLe32(r.bytes + 9) : 0);
      const auto* a = reinterpret_cast<const std::uint8_t*>(&address);
      LogPrintf(kSevInfo, "PXQ application opens audio of set index %d towards %u.%u.%u.%u port %u.\r\n", set_index,
                a[0], a[1], a[2], a[3], static_cast<unsigned>(port));
      PxqAudioOpen[static_cast<std::size_t>(set_index)] = 1;
      OpenSetAudioStream(set_index, address, port, r[13], r[14], r[15]);
      return;
    }
    case req::kCloseAudio: return CloseAudio(set_index);
    case req::kMonitor: row.PXQmonitorDisplay = 1; return;
    default: return;
  }
}

// Ends the session on the set without notifying the application. With a null request nothing more
// is shown; otherwise the buffer must hold as many bytes as its first two state, up to
// kOamMaxRequest.
void EndPxqSession(int set_index, const std::uint8_t* request) {
  SetDataBlock* row = RowInUse(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  CloseAudio(set_index);
  SendTemplate(set_index, Tpl::k16_0A_38_00_00_CB_00_E0_00_50, false);
  SendTemplate(set_index, Tpl::k16_0A_38_00_08_CB_00_E0_00_50, true);
  // The services mode is left before the farewell text is written, so that restoring the screen
  // does not overwrite it.
  SetServicesMode(set_index, 0);
  if (request == nullptr) return;
  const Request r{request, std::min<std::size_t>(bytes::ReadLe16(request), kOamMaxRequest)};
  // The text starts at byte 7; if it is empty no transient period is started.
  if (r[7] == 0) return;
  ShowDisplay(set_index, r);
  row->timer_reason = kTimerPxqLine;
  row->timer_countdown = kPxqLineTicks;
}

// Ends the sessions of one slot on the sets that have them. The slot's feature must still be in
// place, so callers clear the slot afterwards.
void EndPxqSessions(int slot) {
  SetTableGuard guard(SetTableLock);
  const bool hot_desking = PxqSlots[static_cast<std::size_t>(slot)].feature == kHotDeskFeature;
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    if (!OnLineOrInCall(row) || !(row.mode == 1 || row.service_state == 2) || row.service_index != slot) continue;
    // Noted before leaving the screen, as the steps below may alter the row.
    const bool in_call = row.state == set_state::kInCall;
    if (hot_desking && row.SetRedirectionIndex != 0) {
      // The session sits on the visited set, while the cancel needs the home set, one less than
      // the stored index.
      CancelHotDesking(row.SetRedirectionIndex - 1);
    } else {
      LeaveServicesScreen(i, !in_call);
    }
    if (!in_call) {
      // Just sets without a call are released; a call in progress goes on.
      const std::uint8_t release[] = {0x9A, 0x9A};
      SendKeysToCore(release, 2, i);
    }
  }
}

// The loop does not stop at the first match, because one client may have registered several
// features. Negative instance and feature 0 together make the slot available to Register again.
void OnPxqClientClosed(int instance) {
  SetTableGuard guard(SetTableLock);
  for (int s = 0; s < PxqSlotCount; ++s) {
    PxqSlot& slot = PxqSlots[static_cast<std::size_t>(s)];
    if (slot.instance != instance) continue;
    EndPxqSessions(s);
    slot.instance = -1;
    slot.feature = 0;
  }
}

void AuditPxqApplications() {
  SetTableGuard guard(SetTableLock);
  for (int s = 0; s < PxqSlotCount; ++s) {
    PxqSlot& slot = PxqSlots[static_cast<std::size_t>(s)];
    if (slot.instance < 0 || slot.audit_exempt != 0) continue;
    // Three audits may go unanswered: the count reaches 1, 2 and 3 with a new audit sent, and the
    // fourth round makes it 4 and drops the application. An answer sets it back to 0.
    if (++slot.missed_audits > kMaxAudits) {
      LogPrintf(kSevInfo, "* PXQ application F*9%d terminated due to audit failure.\r\n", slot.feature);
      // Has to go out before the instance is cleared, since Send discards messages for a slot
      // without one.
      Send(s, Notification(kNoSet, pxq::kDropped));
      EndPxqSessions(s);
      slot.instance = -1;
      slot.missed_audits = 0;
      slot.feature = 0;
    } else {
      Send(s, Notification(kNoSet, pxq::kAudit));
    }
  }
}

void SendPxqKeyEvent(int set_index, int key) {
  SetDataBlock* row = RowInUse(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  const int slot = SessionSlot(*row);
  if (slot < 0) return;
  // The release key is reported as the end of the session with the set's DN, not as a key. The
  // session fields stay as they are here; a countdown of 10 ticks is started under its own reason.
  if (key == kReleaseKey) {
    row->timer_reason = kTimerPxqRelease;
    row->timer_countdown = kPxqReleaseTicks;
    Send(slot, Notification(IndexByte(set_index), pxq::kSessionEnd, static_cast<std::uint32_t>(row->hexdn), 0));
    return;
  }
  Send(slot, Notification(IndexByte(set_index), pxq::kKey, static_cast<std::uint32_t>(key), 0));
}

void SendPxqDisplayBlock(int set_index, const std::uint8_t* message) {
  SetDataBlock* row = RowInUse(set_index);
  if (row == nullptr || message == nullptr) return;
  SetTableGuard guard(SetTableLock);
  const int slot = SessionSlot(*row);
  if (slot < 0) return;
  // {length, flags, text}: the text is length - 3 characters, at most 16 of
  // them fit the notification with its terminator.
  const std::size_t length = std::min<std::size_t>(message[0], 19);
  // Length 19 gives 16 characters, 10 gives 7, and anything below 3 gives an empty text, which
  // leaves room for the terminator.
  const std::size_t text = std::min<std::size_t>(length >= 3 ? length - 3 : 0, kDataBytes - 1);
  // The first value is 1 when flag 0x40 is clear and 0 when it is set; 2 is used for indicators by
  // SendPxqIndicatorBlock.
  Notification n(IndexByte(set_index), pxq::kDisplay, (message[1] & 0x40) == 0 ? 1 : 0, 0);
  std::memcpy(n.data(), message + 2, text);
  n.data()[text] = 0;
  Send(slot, n);
}

void SendPxqIndicatorBlock(int set_index, int up, int down, int right, int left) {
  SetDataBlock* row = RowInUse(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  const int slot = SessionSlot(*row);
  if (slot < 0) return;
  Notification n(IndexByte(set_index), pxq::kDisplay, 2, 0);
  // One byte of 0 or 1 per arrow, in the order up, down, right, left.
  n.data()[0] = up != 0;
  n.data()[1] = down != 0;
  n.data()[2] = right != 0;
  n.data()[3] = left != 0;
  Send(slot, n);
}

// CancelHotDesking passes the visited set here. A hot desking slot without an application is
// harmless, as Send ignores it.
void NotifyHotDeskApp(int set_index) {
  SetDataBlock* row = RowInUse(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  for (int s = 0; s < PxqSlotCount; ++s) {
    if (PxqSlots[static_cast<std::size_t>(s)].feature != kHotDeskFeature) continue;
    Send(s, Notification(IndexByte(set_index), pxq::kSessionEnd, static_cast<std::uint32_t>(row->hexdn), 0));
  }
}

void ClearHotDeskPassword(std::uint32_t dn) {
  SetTableGuard guard(SetTableLock);
  for (int s = 0; s < PxqSlotCount; ++s) {
    // The instance is tested here although Send does so too, to keep the log line from appearing
    // when no application was told.
    if (PxqSlots[static_cast<std::size_t>(s)].feature != kHotDeskFeature ||
        PxqSlots[static_cast<std::size_t>(s)].instance < 0)
      continue;
    // The application gets the DN in decimal, so 0x2021 is sent as 2021, whereas the log prints
    // the BCD form with %x.
    Send(s, Notification(0, pxq::kPasswordCleared, BcdToDecimal7(dn)));
    LogPrintf(kSevInfo, "Hot desking password cleared for %x\r\n", static_cast<unsigned>(dn));
  }
}

}  // namespace svc
}  // namespace kvt::vorx
