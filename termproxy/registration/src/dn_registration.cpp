// DN registration and the first screens of a set.

#include "termproxy/registration/dn_registration.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/timing/tick.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

// Gets a set its DN: asks the core for one, or prompts on the set for a password and digits and
// registers what was keyed. GetCoreDN sends the query; PromptNewSet opens the entry screen,
// OnRegistrationDigit edits requested_dn key by key, and RegisterDN sends it. AssignSetDn stores a
// DN from the core in the row and derives codec, jitter and client entry from it. The row's state
// decides whether keys count as password or DN. Functions holding SetTableLock call others that
// take it again, so the lock must be re-entrant for one thread.
std::atomic<int> DnLength{0};

namespace {

constexpr char kBlank24[] = "                        ";
constexpr char kBlank20[] = "                    ";
constexpr char kBlank12[] = "            ";
constexpr std::uint8_t kSetIndexBias = 33;

// 1 while the one-shot answer timer may still be started; the timer is set
// from then until the core's first answer or its end.
std::atomic<bool> g_ras_timer_free{true};
std::atomic<bool> g_ras_timer_set{false};

// Indexed by the key's digit. Each string starts with the digit itself, so a password may mix
// digits and lowercase letters; keys 0 and 1 match only themselves.
const char* const kKeypad[10] = {"0", "1", "2abc", "3def", "4ghi", "5jkl", "6mno", "7pqrs", "8tuv", "9wxyz"};

// An index outside 0 to kMaxSets - 1 gives null, and the public functions that take an index then
// return without sending anything.
SetDataBlock* Row(int set_index) {
  return set_index >= 0 && set_index < kMaxSets ? &SetTable[static_cast<std::size_t>(set_index)] : nullptr;
}

bool MultiLine(const SetDataBlock& row) { return row.setCharacteristics.numberOfMainDisplayLines > 1; }

// The cursor after `column` characters of line 3.
void PlaceCursor(int set_index, const SetDataBlock& row, int column) {
  // On a multi-line set 0x40 is added to the column. After the 12 characters of "        DN: " the
  // position is 0x4C there and 0x0C on other sets, the same values PromptNewSet fills in as text.
  // The field must be filled before the template is sent.
  SendTemplate(set_index, Tpl::k17_04_10_86, false);
  const int position = column + (MultiLine(row) ? 0x40 : 0);
  FillTemplateField(Tpl::k1706108104pp, "pp", bytes::HexNumber(static_cast<std::uint8_t>(position), 2));
  SendTemplate(set_index, Tpl::k1706108104pp, true);
}

// The header part of the WELQ requests: 0x72, length, index, the addresses,
// group 9, the function, index + 33, class, hardware id bytes 3-7, 3 zeros.
std::size_t BuildRequest(const SetDataBlock& row, int set_index, std::uint8_t function, std::uint8_t length,
                         std::uint8_t* out) {
  // These 13 bytes fill offsets 0 to 12; the zeros at 2 and 3 are then overwritten with the set
  // index, low byte first. Set 2 gives 02 00 there and 35 at offset 13. The caller's buffer needs
  // at least 23 bytes, and `length` must be the full message size including any digits added after
  // the header.
  const std::uint8_t head[] = {0x72, length, 0, 0, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09, function};
  std::memcpy(out, head, sizeof head);
  bytes::WriteLe16(out + 2, static_cast<std::uint16_t>(set_index));
  out[13] = static_cast<std::uint8_t>(set_index + kSetIndexBias);
  out[14] = row.setCharacteristics.rasSetClass;
  std::memcpy(out + 15, &row.hwid[3], 5);
  out[20] = out[21] = out[22] = 0;
  return 23;
}

// The strnlen bound keeps the read inside the array even if no terminator is present.
std::string KeyedText(const SetDataBlock& row) {
  return std::string(row.requested_dn, strnlen(row.requested_dn, sizeof row.requested_dn));
}

// Line 3 with what was keyed (digits, or a star per password key).
void ShowEntryLine(int set_index, const SetDataBlock& row) {
  const std::string keyed = KeyedText(row);
  // kDnScreen is the password state, so the row's state must be set before the line is drawn;
  // otherwise password keys would appear in clear.
  const bool password = row.state == set_state::kDnScreen;
  const std::string text = (password ? "        PW: " : "        DN: ") + (password ? std::string(keyed.size(), '*') : keyed);
  SendDisplayText(set_index, "190440", text.c_str());
  PlaceCursor(set_index, row, static_cast<int>(text.size()));
}

// Row 0 holds the default and is skipped, and a zero key ends the list early. A matching row
// marked kUseDefaultCode does not end the search; without a later match the fallback is returned.
std::int32_t PerDnValue(const CodecTable& table, std::uint32_t dn, std::int32_t fallback) {
  for (std::size_t i = 1; i < table.rows.size() && table.rows[i].key != 0; ++i) {
    if (table.rows[i].key == dn && table.rows[i].code != kUseDefaultCode) return table.rows[i].code;
  }
  return fallback;
}

}  // namespace

// The exchange lets one caller alone do the kill, so repeated calls are harmless. g_ras_timer_free
// stays false, which keeps later GetCoreDN calls from starting the timer again.
void KillRegistrationAnswerTimer() {
  if (g_ras_timer_set.exchange(false)) MainWindow().KillTimer(kRegistrationAnswerTimerId);
}

// Sends the bare 23-byte header with function 0x1F and no digits. A failed send is only logged:
// the row still goes to kWaitingForDn and the timer is still started.
void GetCoreDN(int set_index) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  std::uint8_t request[23];
  BuildRequest(*row, set_index, 0x1F, 23, request);
  if (const err::Code rc = SendData(row->stimPort, request, sizeof request); rc != 0) {
    LogPrintf(kSevInfo, "*** GetCoreDN Failed to inject WELQ msg on port %02X; error %x\r\n", row->stimPort,
              static_cast<unsigned>(rc));
  }
  SetRowState(*row, set_state::kWaitingForDn);
  // Claiming the flag by exchange means that only the first request, from whichever set, starts
  // the timer; it is shared and not kept per set.
  if (g_ras_timer_free.exchange(false)) {
    if (const err::Code rc = MainWindow().SetTimer(kRegistrationAnswerTimerId, kRasAnswerTimeoutMs); rc != 0) {
      LogPrintf(kSevInfo, "*** GetCoreDN unable to set RAS timer; error %x\r\n", static_cast<unsigned>(rc));
    } else {
      g_ras_timer_set = true;
    }
  }
}

// Sends the header with function 0x1E, then a digit count at offset 23 and one byte per keyed
// digit. The set shows the registering text even if the send failed, and the OK and BACK labels
// are blanked.
void RegisterDN(int set_index) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  const std::string keyed = KeyedText(*row);
  const std::size_t n = std::min<std::size_t>(keyed.size(), kMaxKeyedDigits);
  std::uint8_t request[24 + kMaxKeyedDigits] = {};
  BuildRequest(*row, set_index, 0x1E, static_cast<std::uint8_t>(24 + n), request);
  // A single digit asks the core to choose the DN.
  request[23] = static_cast<std::uint8_t>(n == 1 ? 0 : n);
  // Characters go out as values, with 10 for a star and 11 for anything else that is not a digit.
  // Keyed "2045" gives length 28, count 4 and the bytes 2, 0, 4, 5.
  for (std::size_t i = 0; i < n; ++i) {
    const char c = keyed[i];
    request[24 + i] = static_cast<std::uint8_t>(c >= '0' && c <= '9' ? c - '0' : c == '*' ? 10 : 11);
  }
  if (SendData(row->stimPort, request, static_cast<std::uint16_t>(24 + n)) != 0)
    LogMessage("*** RegisterDN Failed to send Registration request.\r\n", kSevInfo);
  SendDisplayText(set_index, "190400", "     Registering DN     ");
  SendTemplate(set_index, Tpl::k17_04_10_87, true);
  SendDisplayText(set_index, "1968", "");
  SendDisplayText(set_index, "1908", "");
}

// Right-aligns label and number in 12 columns, reserving `width` columns for the digits. With a
// three-character label and four digits of width 4, the label starts at column 5 and the digits at
// 8, ending flush. If both do not fit, the label starts at 0 and the digits lose their tail.
void ComposeDnDisplay(SetDataBlock& row, const std::string& digits, std::size_t width) {
  const std::string label = DnLabel(row.language);
  std::string display(12, ' ');
  const int column = std::max(0, 12 - static_cast<int>(width) - static_cast<int>(label.size()));
  display.replace(static_cast<std::size_t>(column), std::min(label.size(), 12 - static_cast<std::size_t>(column)),
                  label.substr(0, 12 - static_cast<std::size_t>(column)));
  const std::size_t digits_at = std::min<std::size_t>(12, static_cast<std::size_t>(column) + label.size());
  display.replace(digits_at, std::min(digits.size(), 12 - digits_at), digits.substr(0, 12 - digits_at));
  std::memset(row.DNdisplay, 0, sizeof row.DNdisplay);
  std::memcpy(row.DNdisplay, display.data(), 12);
}

void SetRowDnFields(SetDataBlock& row, const std::string& digits) {
  SetTableGuard guard(SetTableLock);
  ComposeDnDisplay(row, digits, digits.size());
  // A negative result from the packing counts as no DN and is stored as 0.
  const std::int32_t packed = BcdFromDigits(digits.data(), digits.size());
  const std::uint32_t bcd = packed < 0 ? 0 : static_cast<std::uint32_t>(packed);
  std::uint32_t value = 0;
  if (!ParseDecimal(digits.data(), digits.size(), &value)) value = 0;
  row.dn = static_cast<std::int32_t>(bcd);
  row.hexdn = static_cast<std::int32_t>(value);
  // With a zero DN the previous dnString is kept, although dn, hexdn and DNdisplay have already
  // been replaced.
  if (bcd == 0) return;
  std::memset(row.dnString, 0, sizeof row.dnString);
  std::memcpy(row.dnString, digits.data(), std::min(digits.size(), sizeof row.dnString - 1));
}

// `data` is a count byte followed by the digits. An empty buffer changes nothing, while a count of
// 0 does reset DnLength and the row's DN fields.
void AssignSetDn(SetDataBlock& row, const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  SetTableGuard guard(SetTableLock);
  // The count byte is not believed beyond the bytes actually present, so the loop below cannot
  // read past `size`.
  std::size_t n = std::min<std::size_t>(data[0], size - 1);
  if (n > static_cast<std::size_t>(kMaxDnDigits)) {
    LogPrintf(kSevInfo, "*** DN of %zu digits from the core cut to %d.\r\n", n, kMaxDnDigits);
    n = kMaxDnDigits;
  }
  // The first digit decides the form for all: 04 32 30 34 35 and 04 02 00 04 05 both yield "2045".
  // The first byte that is no digit in that form ends the number.
  const bool characters = n > 0 && data[1] >= 0x30;
  std::string digits;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = characters ? data[1 + i] - '0' : data[1 + i];
    if (d < 0 || d > 9) break;
    digits += static_cast<char>('0' + d);
  }
  DnLength = static_cast<int>(digits.size());
  SetRowDnFields(row, digits);
  const std::uint32_t bcd = static_cast<std::uint32_t>(row.dn);
  // Without a usable DN the endpoint report, the per-DN lookups and the client entry are skipped,
  // and codec and jitter keep their old values.
  if (bcd == 0) return;
  ReportSetMediaEndpoint(&row, row.dnString, 0, 0, 0, 0, 0, "", false);
  row.preferred_codec = PerDnValue(CodecInfoTable, bcd, CodecInfoTable.rows[0].code);
  row.jitter = PerDnValue(JitterInfoTable, bcd, JitterInfoTable.rows[0].code);
  // Looking the DN up first avoids a second client entry when the same DN is assigned again.
  if (FindCoreClient(bcd) < 0) AppendCoreClient(bcd, row.setCharacteristics.oamSetType, &row.hwid[2], true);
}

// With a text, only the message and the key labels are shown, and this function leaves state and
// keyed digits alone. With null it starts entry afresh, choosing between the password and DN
// screens by valid_pw.
void PromptNewSet(int set_index, const char* text) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  SendTemplate(set_index, Tpl::k17_04_10_87, true);
  if (text != nullptr) {
    ShowPrompt(set_index, text, true);
  } else {
    SendTemplate(set_index, Tpl::k17_03_0A, false);
    SendDisplayText(set_index, "1902", "     NEW SET");
    if (RegistrationMode == 0) {
      WriteLine2(set_index, "Registration is disabled");
      SetRowState(*row, set_state::kDnScreen);
      LogMessage("IP set unable registration.  Registration is disabled.\r\n", kSevWarning);
      return;
    }
    // An empty configured password counts as already passed, so the set goes straight to DN
    // selection.
    if (row->valid_pw == 0 && RegistrationPassword[0] == '\0') row->valid_pw = 1;
    if (row->valid_pw == 0) {
      SetRowState(*row, set_state::kDnScreen);
      if (MultiLine(*row)) SendDisplayText(set_index, "190400", " Registration Password  ");
      SendDisplayText(set_index, "190440", kBlank24);
      SendDisplayText(set_index, "190440", "        PW: ");
      LogMessage("New set.  Prompting for PW.\r\n", kSevInfo);
    } else {
      SetRowState(*row, set_state::kDnSelect);
      if (AutoAssignDn != 0) {
        row->dn_position = 1;
        std::memset(row->requested_dn, 0, sizeof row->requested_dn);
        // RegisterDN reads requested_dn, so the lone "0" must be in place first; as a single digit
        // it is sent with count 0. The return skips the entry cursor and the key labels.
        row->requested_dn[0] = '0';
        RegisterDN(set_index);
        return;
      }
      SendDisplayText(set_index, "190400", "Select a DN for this set");
      SendDisplayText(set_index, "190440", kBlank24);
      SendDisplayText(set_index, "190440", "        DN: ");
      LogMessage("New set.  Prompting for DN.\r\n", kSevInfo);
    }
    SendTemplate(set_index, Tpl::k17_04_10_86, false);
    FillTemplateField(Tpl::k1706108104pp, "pp", MultiLine(*row) ? "4C" : "0C");
    SendTemplate(set_index, Tpl::k1706108104pp, true);
    row->dn_position = 0;
    // After a correct password this buffer still holds the password keys; without clearing, they
    // would become the start of the DN.
    std::memset(row->requested_dn, 0, sizeof row->requested_dn);
  }
  SendDisplayText(set_index, "1968", "   OK");
  SendDisplayText(set_index, "1908", " BACK");
}

// Compares keys with the configured password through kKeypad: keys 2, 2, 5 match "abk" as well as
// "225". Lengths must be equal, and a star or hash among the keys fails. The result is left in
// valid_pw, which the caller tests.
void CheckRegistrationPassword(SetDataBlock& row) {
  SetTableGuard guard(SetTableLock);
  const std::string keyed = KeyedText(row);
  const std::string password(RegistrationPassword, strnlen(RegistrationPassword, sizeof RegistrationPassword));
  bool match = keyed.size() == password.size();
  for (std::size_t i = 0; match && i < keyed.size(); ++i) {
    const char k = keyed[i];
    // strchr also finds a string's terminator, hence the separate test for a zero character.
    match = k >= '0' && k <= '9' && std::strchr(kKeypad[k - '0'], password[i]) != nullptr && password[i] != '\0';
  }
  if (match) {
    row.valid_pw = 1;
  } else {
    ShowPrompt(SetIndexOf(&row), "     WRONG PASSWORD     ", true);
  }
}

void OnRegistrationDigit(SetDataBlock& row, std::uint8_t key) {
  const int set_index = SetIndexOf(&row);
  if (set_index < 0) return;
  SetTableGuard guard(SetTableLock);
  if (row.disable_input != 0) return;
  const bool password = row.state == set_state::kDnScreen;
  // The top two bits of the key are dropped. Codes 0 to 9 are digits, 10 is star, 11 is hash, 20
  // deletes the last character and 23 submits the entry.
  const int code = key & 0x3F;
  const std::size_t keyed = strnlen(row.requested_dn, sizeof row.requested_dn);
  if (code <= 11) {
    // The terminator is written one past the new character, so requested_dn must hold at least
    // kMaxKeyedDigits + 1 bytes.
    if (keyed < static_cast<std::size_t>(kMaxKeyedDigits)) {
      row.requested_dn[keyed] = code <= 9 ? static_cast<char>('0' + code) : code == 10 ? '*' : '#';
      row.requested_dn[keyed + 1] = '\0';
      row.dn_position = static_cast<std::uint16_t>(keyed + 1);
    } else {
      ShowPrompt(set_index, password ? "     WRONG PASSWORD     " : "     DN is too long     ", true);
      return;
    }
  } else if (code == 20) {
    if (keyed > 0) row.requested_dn[keyed - 1] = '\0';
    row.dn_position = static_cast<std::uint16_t>(keyed > 0 ? keyed - 1 : 0);
    // The redrawn text is one character shorter, so the line is blanked first to remove the old
    // last character.
    SendDisplayText(set_index, "190440", kBlank24);
  } else if (code == 23) {
    if (password) {
      CheckRegistrationPassword(row);
      if (row.valid_pw != 0) {
        SendDisplayText(set_index, "190440", kBlank24);
        // valid_pw is now set, so this call moves on to DN selection or automatic assignment.
        PromptNewSet(set_index, nullptr);
      }
    } else if (keyed > 1 || (keyed == 1 && row.requested_dn[0] == '0')) {
      RegisterDN(set_index);
    } else {
      ShowPrompt(set_index, "   DN is too short      ", true);
    }
    return;
  } else {
    ShowPrompt(set_index, "Only digits are allowed ", true);
    return;
  }
  ShowEntryLine(set_index, row);
}

void ResetSetScreen(int set_index) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  if (row->state == set_state::kFree) return;
  // Relies on the order of the state values: those above kOnLine are treated as having a call,
  // which is released before the screen is wiped.
  if (row->state > set_state::kOnLine) ReleaseCall(set_index);
  if (row->setCharacteristics.softkeyType == 1) {
    SetSoftKeyLabel(set_index, " ", 2, 0);
    SetSoftKeyLabel(set_index, " ", 3, 0);
  } else {
    WriteLine2(set_index, kBlank24);
  }
  WriteDisplayLine(set_index, kBlank20, 2, 0);
  WriteDisplayLine(set_index, kBlank20, 3, 0);
  ClearSoftLabels(set_index);
  // Clearing this makes the next prompt ask for the password again if one is configured. GetCoreDN
  // comes last and puts the row into kWaitingForDn.
  row->valid_pw = 0;
  GetCoreDN(set_index);
}

void SendSetStartupSequence(int set_index) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  struct Step {
    Tpl id;
    bool flush;
  };
  static constexpr Step kOpening[] = {
      {Tpl::k16_05_00_C0_00, true},  {Tpl::k17_05_14_00_00, false}, {Tpl::k17_05_14_01_00, false},
      {Tpl::k17_05_14_02_00, false}, {Tpl::k19_05_0F_05_00, false}, {Tpl::k19_05_0F_04_00, false},
      {Tpl::k19_05_0F_03_00, false}, {Tpl::k19_05_0F_02_00, false}, {Tpl::k19_05_0F_01_00, false},
      {Tpl::k19_05_0F_00_00, false}};
  for (const Step& s : kOpening) SendTemplate(set_index, s.id, s.flush);
  std::uint8_t keys[] = {0x19, 0x04, 0x07, 0x20};
  // The last byte becomes 0x28 instead of 0x20 when conspicuousKey0Mode is 0.
  if (row->setCharacteristics.conspicuousKey0Mode == 0) keys[3] += 0x08;
  SendTemplate(set_index, keys, false);
  static constexpr Step kMiddle[] = {
      {Tpl::k1E_08_15_00_A0_01_03_06, true}, {Tpl::k17_04_10_87, true},  {Tpl::k16_05_16_64_00, false},
      {Tpl::k16_04_02_27, false},            {Tpl::k16_05_12_11_07, false}, {Tpl::k16_04_26_31, false},
      {Tpl::k16_04_26_31, false},            {Tpl::k17_04_0C_08, false},   {Tpl::k19_03_05, false},
      {Tpl::k17_03_0A, true}};
  for (const Step& s : kMiddle) SendTemplate(set_index, s.id, s.flush);
  SendTemplate(set_index, row->SetType == kSetTypeQ6150 ? Tpl::k160E3A00030A : Tpl::k160E3A000105, false);
  SendTemplate(set_index, Tpl::k16_0A_38_00_00_CB_00_E0_00_50, false);
  SendTemplate(set_index, Tpl::k16_0A_38_00_00_CB_00_E0_00_50, false);
  // Either way the sequence ends with a flushing send: the icon template itself, or k17_03_0A
  // after it when the set has no time and date field.
  const bool last_flush = row->setCharacteristics.bTimeAndDateField == 0;
  SendTemplate(set_index, Tpl::k19150E_Icon1, !last_flush);
  if (last_flush) SendTemplate(set_index, Tpl::k17_03_0A, true);
}

void ShowConnectingScreen(int set_index) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  // The startup sequence must come first, since the texts below are drawn on the screen it
  // prepares. The row's state is not changed here.
  SendSetStartupSequence(set_index);
  SendTemplate(set_index, Tpl::k16_04_1A_01, false);
  SendTemplate(set_index, Tpl::k19_04_00_06, true);
  row->clear_msg_waiting_lamp = 1;
  row->mode = 0;
  if (row->setCharacteristics.softkeyType == 1) {
    for (int key = 1; key <= 4; ++key) SetSoftKeyLabel(set_index, " ", key, 0);
  } else {
    WriteLine2(set_index, kBlank24);
  }
  if (MultiLine(*row)) {
    SendDisplayText(set_index, "190400", AdvertisementBanner);
    WriteDisplayLine(set_index, kBlank24, 2, 0);
    SendDisplayText(set_index, "1902", kBlank12);
  }
  SendDisplayText(set_index, "190440", SetLanguageText(row->language, kTextConnecting));
}

void ResetDnRegistrationForTest() {
  // The kill comes before the flag is freed, so a timer still running cannot overlap with one
  // started by the next GetCoreDN.
  KillRegistrationAnswerTimer();
  g_ras_timer_free = true;
  DnLength = 0;
}

}  // namespace kvt::vorx
