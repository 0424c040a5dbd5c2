// Hot desking: the user of a DN (its home set) works at another idle set
// (the visited set), which takes over the home DN's stimulus, screens and
// voice path until the desking is cancelled.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "services_internal.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/stimulus/stimulus_translation.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/sets/dn_codec.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx::svc {
namespace {

constexpr char kBlankLine[] = "                        ";  // 24 blanks
constexpr char kTwentyBlanks[] = "                    ";
// Also the number of characters copied into a phoneDisplayLine row, whose terminator is then
// written at index 24; a LinkLine result must therefore be at least this long.
constexpr std::size_t kLineWidth = 24;
// The key number is sent as a single digit in the label header, so this cannot grow past 10
// without changing that header.
constexpr int kProgrammableKeys = 6;
constexpr std::uint8_t kHotDeskCancelStimulus = 0x9C;

namespace result {
// The A codes speak of the first DN of the request and the B codes of the second. kDone is also
// the answer to an end request when nothing is linked. The values leave the process as the result
// in the PXQ hot desk answer, so renumbering them changes what applications see.
constexpr int kDone = 0;
constexpr int kNoIdleSetA = 2;
constexpr int kBusyA = 3;
constexpr int kNoIdleSetB = 4;
constexpr int kBusyB = 5;
constexpr int kNotCoreClient = 6;
constexpr int kBadDnLength = 7;
constexpr int kSameDn = 8;
}  // namespace result

SetDataBlock& Row(int set_index) { return SetTable[static_cast<std::size_t>(set_index)]; }

// "%x >>> %x" and its like in a 24-blank field from column 9 - DN length,
// never left of column 0.
std::string LinkLine(std::int32_t first_dn, const char* arrows, std::int32_t second_dn) {
  char text[40];
  std::snprintf(text, sizeof text, "%x %s %x", static_cast<unsigned>(first_dn), arrows, static_cast<unsigned>(second_dn));
  std::string line(kLineWidth, ' ');
  // A DnLength of 4 gives column 5, 7 gives column 2, and 12 would give -3 and is held at 0.
  const std::size_t column = static_cast<std::size_t>(std::max(0, 9 - DnLength.load()));
  // Cutting the text to the room right of the column keeps the line at exactly 24 characters,
  // which the callers that copy kLineWidth bytes from it depend on.
  const std::size_t n = std::min(std::strlen(text), kLineWidth - std::min(column, kLineWidth));
  line.replace(column, n, text, n);
  return line;
}

// Takes at most 8 bytes, the size of the buffer. No length is passed on; in both messages built
// here the second byte equals the byte count, 4 for Lamp and 5 for AlertTone.
void SendBytes(int set_index, std::initializer_list<std::uint8_t> message) {
  std::uint8_t bytes[8] = {};
  std::copy(message.begin(), message.end(), bytes);
  SendTemplate(set_index, bytes, true);
}

void Lamp(int set_index, bool on) { SendBytes(set_index, {0x19, 0x04, 0x00, static_cast<std::uint8_t>(on ? 1 : 0)}); }

void AlertTone(int set_index, std::uint8_t tone) { SendBytes(set_index, {0x16, 0x05, 0x12, tone, 0x07}); }

// Masking the state to its low byte keeps it at two hex digits even when it is negative: key 2
// with state 1 gives "19050F0201".
void KeyLamp(int set_index, int key, std::int32_t state) {
  char text[16];
  std::snprintf(text, sizeof text, "19050F%02X%02X", static_cast<unsigned>(key), static_cast<unsigned>(state & 0xFF));
  SendTemplate(set_index, text, true);
}

// A line starting with a zero byte is an empty slot and is skipped. Both start and cancel call
// this after changing the redirection indexes.
void ReplayStoredDisplay(SetDataBlock& row) {
  for (const auto& line : row.HijackerLines) {
    if (line[0] != 0) TranslateStimulus(reinterpret_cast<const std::uint8_t*>(line), sizeof line, row, true);
  }
}

// The set's own idle screen back after the desking.
void RestoreIdleScreen(int set_index, SetDataBlock& row) {
  SendSoftLabels(set_index);
  SendDisplayText(set_index, "1902", FieldText(row.DNdisplay, sizeof row.DNdisplay).c_str());
  SendDisplayText(set_index, "190400", AdvertisementBanner);
  SendDisplayText(set_index, "190420", kBlankLine);
}

// The idle set (state 12) with the DN; a set in a call or with an active
// line gives `busy`.
int FindIdleSet(std::uint32_t bcd, int busy, int* found) {
  *found = -1;
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    const SetDataBlock& row = Row(i);
    if (row.state == set_state::kFree || static_cast<std::uint32_t>(row.dn) != bcd) continue;
    // The loop goes on after an idle set is found, so a later row with the same DN that is in a
    // call still turns the answer into busy.
    if (row.state == set_state::kInCall || row.activeLines != 0) return busy;
    if (row.state == set_state::kOnLine && *found < 0) *found = i;
  }
  return result::kDone;
}

// Ends any hot desking the set takes part in, as home or as visited set.
void EndDeskingOf(int set_index) {
  const SetDataBlock& row = Row(set_index);
  if (row.StimRedirectionIndex != 0) CancelHotDesking(set_index);
  // CancelHotDesking wants the home set's index, so a visited set has to look it up through its
  // stored link, less one.
  if (row.SetRedirectionIndex != 0) CancelHotDesking(row.SetRedirectionIndex - 1);
}

}  // namespace

// On a start dn_a is the home DN and dn_b the visited one; on an end dn_a is the visited DN. The
// order of the checks decides which code is returned when several apply. The table lock is held
// from the search to the linking so that the sets found cannot change state in between, and
// because the called functions take it again it has to stay re-entrant.
int CheckHotDeskRequest(const std::uint8_t* head, std::uint32_t dn_a, std::uint32_t dn_b) {
  SetTableGuard guard(SetTableLock);
  if (dn_a == dn_b) return result::kSameDn;
  // The first DN must be as long as the DNs the core assigns.
  if (DecimalDigitCount(dn_a) != DnLength.load()) return result::kBadDnLength;
  const std::uint32_t a_bcd = DecimalToBcd(dn_a);
  if (FindCoreClient(a_bcd) < 0) return result::kNotCoreClient;
  if (HighestSetIndex < 0) return result::kNoIdleSetA;
  int a = -1, b = -1;
  if (const int rc = FindIdleSet(a_bcd, result::kBusyA, &a); rc != 0) return rc;
  // The second DN is tested for a call in both directions, but having no idle set for it matters
  // just for a start.
  if (const int rc = FindIdleSet(DecimalToBcd(dn_b), result::kBusyB, &b); rc != 0) return rc;
  if (a < 0) return result::kNoIdleSetA;
  if (head[3] == 0) {
    // Ending names the visited set's DN first.
    const int home = Row(a).SetRedirectionIndex - 1;
    if (home < 0) return result::kDone;
    // The home set is the one found through the link; while its media is connected the end is
    // refused as busy.
    if (MpmIsMediaConnected(home) == 1) return result::kBusyB;
    CancelHotDesking(home);
    return result::kDone;
  }
  if (b < 0) return result::kNoIdleSetB;
  // Old links go first. Starting 2021 to 2022 twice cancels the first link and builds a new one;
  // without this a former partner would keep an index to a set that is now linked elsewhere.
  EndDeskingOf(a);
  EndDeskingOf(b);
  if (Row(b).mode == 0) SetServicesMode(b, 0);
  StartHotDesking(a, b);
  return result::kDone;
}

// Does nothing when either row is unused or both are the same. Existing links are not checked
// here; CheckHotDeskRequest ends them beforehand. The home set's screen is written first, then the
// lamps and labels move, then the sets are linked and swapped, and last the visited set's screen
// is filled.
void StartHotDesking(int h, int v) {
  if (RowInUse(h) == nullptr || RowInUse(v) == nullptr || h == v) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& home = Row(h);
  SetDataBlock& visited = Row(v);
  if (home.mode == 1) SetServicesMode(h, 0);
  ShowFeatureSoftkey(visited, h);
  SendTemplate(h, Tpl::k17_05_0F_10_FF, true);

  const std::string line = LinkLine(home.dn, ">>>", visited.dn);
  SendDisplayText(h, "190400", line.c_str());
  LogMessage((line + "\r\n").c_str(), kSevInfo);
  // A set with softkeys gets CANCEL as its fourth label and the other three emptied; a set without
  // them shows the word at the right of its second line.
  if (home.setCharacteristics.softkeyType != 0) {
    for (int k = 1; k <= 3; ++k) SetSoftKeyLabel(h, nullptr, k, 0);
    SetSoftKeyLabel(h, "CANCEL", 4, 0);
  } else {
    WriteLine2(h, "                  CANCEL");
  }
  if (home.setCharacteristics.numberOfMainDisplayLines == 1) {
    std::memcpy(home.phoneDisplayLine[2], line.data(), kLineWidth);
    home.phoneDisplayLine[2][kLineWidth] = '\0';
    home.timer_reason = 0;
  } else {
    WriteDisplayLine(h, kTwentyBlanks, 2, 0);
    WriteDisplayLine(h, kTwentyBlanks, 3, 0);
  }

  // The lamp moves to the visited set if the home set has a message waiting; otherwise a lamp lit
  // for the visited set's own messages goes dark. The rows keep their values, from which the
  // cancel restores the lamps.
  if (home.msg_waiting_lamp_on != 0) {
    Lamp(h, false);
    Lamp(v, true);
  } else if (visited.msg_waiting_lamp_on != 0) {
    Lamp(v, false);
  }
  AlertTone(v, home.alert_tone);
  ClearSoftLabels(h);
  ClearSoftLabels(v);
  for (int k = 0; k < kProgrammableKeys; ++k) {
    char header[] = "19100n";
    // Key 3 gives the header "191003".
    header[5] = static_cast<char>('0' + k);
    SendDisplayText(v, header, FieldText(home.ProgramKeyLabels[k], sizeof home.ProgramKeyLabels[k]).c_str());
    // Keys whose icons are equal on both sets need no lamp message. The icons stay unchanged in
    // both rows so that the cancel can make the same comparison.
    if (home.segment_icons[k] != visited.segment_icons[k]) {
      KeyLamp(v, k, home.segment_icons[k]);
      KeyLamp(h, k, 0);
    }
  }

  // Stored plus one, 0 meaning no link: home row 1 and visited row 4 give 5 and 2.
  home.StimRedirectionIndex = v + 1;
  visited.SetRedirectionIndex = h + 1;
  // The cancel calls the same swap with the same pair, so a start must be matched by one cancel.
  MpmSwapPhysicalSets(h, v);
  visited.mode = 0;
  ClearServiceSoftkeys(v);

  if (visited.setCharacteristics.numberOfMainDisplayLines > 1) {
    ShowFeatureSoftkey(visited, h);
    SendDisplayText(v, "1902", FieldText(home.DNdisplay, sizeof home.DNdisplay).c_str());
    const std::string back = LinkLine(visited.dn, "<<<", home.dn);
    SendDisplayText(v, "190400", back.c_str());
    // The cached first line is kept equal to what has just been sent.
    std::memcpy(visited.phoneDisplayLine[0], back.data(), kLineWidth);
    visited.phoneDisplayLine[0][kLineWidth] = '\0';
  }
  SendDisplayText(v, "1902", FieldText(home.DNdisplay, sizeof home.DNdisplay).c_str());
  ReplayStoredDisplay(home);
}

// Expects the home set's index. A set that is not linked takes the invalid path below and is
// logged as corruption, which is why callers look at the index first.
void CancelHotDesking(int d) {
  if (d < 0 || d >= kMaxSets) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& home = Row(d);
  const int g = home.StimRedirectionIndex - 1;
  // A stored 40 gives row 39, and if that row is free the link is invalid. The accesses to the
  // partner's row below depend on this flag.
  const bool valid = g >= 0 && g < kMaxSets && g != d && Row(g).state != set_state::kFree;
  SendData(home.stimPort, &kHotDeskCancelStimulus, 1);
  if (valid) SendData(Row(g).stimPort, &kHotDeskCancelStimulus, 1);

  // Cleared for an invalid link too, so that a stale index does not survive the cancel.
  home.StimRedirectionIndex = 0;
  if (!valid) {
    LogMessage("******** Possible Hot Desking index corruption\r\n", kSevInfo);
  } else {
    NotifyHotDeskApp(g);
    Row(g).SetRedirectionIndex = 0;
    MpmSwapPhysicalSets(d, g);
  }
  AlertTone(d, home.alert_tone);
  if (valid) AlertTone(g, Row(g).alert_tone);
  ShowFeatureSoftkey(home, d);
  ClearServiceSoftkeys(d);
  // The home index is already 0 at this point, so the lines are replayed for a set that is no
  // longer redirected.
  ReplayStoredDisplay(home);

  if (OnLineOrInCall(home)) {
    if (home.msg_waiting_lamp_on != 0) Lamp(d, true);
    RestoreIdleScreen(d, home);
    const std::uint8_t release[] = {0x9A, 0x9A};
    SendKeysToCore(release, 2, d);
    // Carries the visited set's third cached line over from its fifth character on, 24 - 4 = 20
    // characters.
    if (valid) WriteDisplayLine(d, FieldText(Row(g).phoneDisplayLine[2] + 4, kLineWidth - 4).c_str(), 3, 0);
  }
  // What follows writes to the former partner, so it needs a valid row.
  if (!valid) return;
  SetDataBlock& visited = Row(g);
  if (OnLineOrInCall(visited)) {
    // The visited set's own lamp state comes back from where it was kept during the desking.
    visited.msg_waiting_lamp_on = visited.HIJACKERmsg_waiting_lamp_on;
    Lamp(g, visited.msg_waiting_lamp_on != 0);
    RestoreIdleScreen(g, visited);
    ShowFeatureSoftkey(visited, g);
    ClearServiceSoftkeys(g);
    ReplayStoredDisplay(visited);
    char text[40];
    std::snprintf(text, sizeof text, "%x <<< %x cancelled", static_cast<unsigned>(visited.dn),
                  static_cast<unsigned>(home.dn));
    ShowPrompt(g, text, true);
    LogMessage(text, kSevInfo);
    LogMessage("\r\n", kSevInfo);
  }
  // The reverse of the loop in StartHotDesking: where the icons differ, both sets get their own
  // back.
  for (int k = 0; k < kProgrammableKeys; ++k) {
    if (home.segment_icons[k] == visited.segment_icons[k]) continue;
    KeyLamp(d, k, home.segment_icons[k]);
    KeyLamp(g, k, visited.segment_icons[k]);
  }
}

}  // namespace kvt::vorx::svc
