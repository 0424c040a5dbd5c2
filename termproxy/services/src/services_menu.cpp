// The services menu: the feature table's names on the services screen,
// scrolled by the arrow and page keys; the chosen entry's access code is
// dialled to the core as key presses.

#include <cstring>
#include <string>

#include "services_internal.h"
#include "termproxy/config/config.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx::svc {
namespace {

// Runs the services screen of a set. EnterServicesMenu draws the first entries and sets mode and
// service_state to 1; HandleServicesKey then routes key presses to the move, page and select
// handlers, or to SendPxqKeyEvent when service_state is 2. The handlers share service_index (the
// chosen entry), service_index_of_first_line (the window's first entry) and
// services_line_highlight (the highlighted line, 1 to 3). Select and Quit both leave through
// LeaveServicesScreen, and Select then dials. These functions take the set-table lock again while
// a caller holds it, so the lock must allow that.
constexpr char kBlankLine[] = "                        ";  // 24 blanks
constexpr std::uint8_t kKeyManager = 0x99;
constexpr std::uint8_t kKeyEvent = 0x00;
// The low six bits name the key and the top two tell whether it is pressed: 0x4D is Down (0x0D)
// pressed, 0x0D alone its release.
constexpr std::uint8_t kKeyCodeBits = 0x3F;
constexpr std::uint8_t kKeyPressedBits = 0xC0;

namespace key {
constexpr int kUp = 0x0C;
constexpr int kDown = 0x0D;
constexpr int kLeft = 0x0F;
constexpr int kRelease = 0x10;
constexpr int kSelect = 0x14;
constexpr int kNextPage = 0x15;
constexpr int kPreviousPage = 0x16;
constexpr int kQuit = 0x17;
constexpr int kLastDigitKey = 0x0B;
}  // namespace key

// The services screen's soft-key labels; no language has its own yet.
struct MenuLabels {
  const char* select;
  const char* next_page;
  const char* previous_page;
  const char* quit;
};
constexpr MenuLabels kEnglishLabels{"Select", "Page +", "Page -", "  Quit"};
const MenuLabels& LabelsOf(int /*language*/) { return kEnglishLabels; }

constexpr int kTextIllegalWhenHotDesking = 9;
constexpr int kTextUpdatingServicesMenu = 8;
constexpr int kFirstFeatureName = 10;  // "Hot Desking" among the set-language texts
constexpr int kPromptTicks = 20;
constexpr std::int16_t kTimerPrompt = 1;

int Features() { return static_cast<int>(FeatureCount); }
// An index outside the table gives an empty name, so redraws may ask for entries i + 1 and i + 2
// without a check. The bound is the table's capacity, not FeatureCount.
const char* Entry(int k) {
  return k >= 0 && k < static_cast<int>(kMaxFeatureRecords) ? FeatureTable[static_cast<std::size_t>(k)].name : "";
}
void Show(int set_index, const char* header, int k) { SendDisplayText(set_index, header, Entry(k)); }

void SoftKey(int set_index, const char* label, int key) { SetSoftKeyLabel(set_index, label, key, 1); }

// The core's key code of one access-code character.
std::uint8_t AccessCodeKey(char c) {
  if (c == '*') return 0x8B;
  if (c == '#') return 0x8C;
  // '0' needs its own case because the sum below would give 0x80. For 1 to 9 the sum holds: '4' is
  // 0x34, plus 0x50 is 0x84.
  if (c == '0') return 0x8A;
  return static_cast<std::uint8_t>(static_cast<unsigned char>(c) + 0x50);
}

void MoveUp(int set_index, SetDataBlock& row) {
  const int n = Features();
  const int lines = row.setCharacteristics.numberOfMainDisplayLines;
  int& i = row.service_index;
  if (i == 0) return ErrorTone(set_index);
  --i;
  if (n > 3 && lines > 1) {
    if (i == 0) {
      SoftKey(set_index, nullptr, 3);
      UpdateNavArrows(set_index, 0, 1, 0, 0);
    } else {
      UpdateNavArrows(set_index, 1, 1, 0, 0);
      // The window never starts below the choice, so at entry n - 4 NextPage can move again and
      // its label returns. With five entries that is entry 1.
      if (i == n - 4) SoftKey(set_index, LabelsOf(row.language).next_page, 2);
    }
  }
  if (lines == 1) return Show(set_index, "190400", i);
  const char* header = "1B042020";
  if (row.services_line_highlight == 1) {
    Show(set_index, "190420", i + 1);
    Show(set_index, "190440", i + 2);
    row.service_index_of_first_line = i;
    header = "1B040020";
  } else if (row.services_line_highlight == 2) {
    row.services_line_highlight = 1;
    header = "1B040020";
  } else {
    row.services_line_highlight = 2;
  }
  Show(set_index, header, i);
}

void MoveDown(int set_index, SetDataBlock& row) {
  const int n = Features();
  const int lines = row.setCharacteristics.numberOfMainDisplayLines;
  int& i = row.service_index;
  if (i >= n - 1) return ErrorTone(set_index);
  ++i;
  if (n > 3 && lines > 1) {
    if (i == n - 1) {
      SoftKey(set_index, nullptr, 2);
      UpdateNavArrows(set_index, 1, 0, 0, 0);
    } else if (i == 1) {
      UpdateNavArrows(set_index, 1, 1, 0, 0);
    }
    // Entry 3 is the first beyond the opening three, so from here on there is a page to go back
    // to.
    if (i == 3) SoftKey(set_index, LabelsOf(row.language).previous_page, 3);
  }
  if (lines == 1) return Show(set_index, "190400", i);
  const char* header = "1B042020";
  if (row.services_line_highlight == 3) {
    Show(set_index, "190400", i - 2);
    Show(set_index, "190420", i - 1);
    ++row.service_index_of_first_line;
    header = "1B044020";
  } else if (row.services_line_highlight == 2) {
    row.services_line_highlight = 3;
    header = "1B044020";
  } else {
    row.services_line_highlight = 2;
  }
  Show(set_index, header, i);
}

// Moves the window on by three and chooses its first entry. It refuses once the last entry is in
// the window (f >= n - 3): with seven entries the window goes 0, 3, 6, then the tone sounds.
void NextPage(int set_index, SetDataBlock& row) {
  const int n = Features();
  int& f = row.service_index_of_first_line;
  if (f >= n - 3 || row.setCharacteristics.numberOfMainDisplayLines <= 1) return ErrorTone(set_index);
  SoftKey(set_index, LabelsOf(row.language).previous_page, 3);
  UpdateNavArrows(set_index, 1, 1, 0, 0);
  row.services_line_highlight = 1;
  f += 3;
  const int i = row.service_index = f;
  const int r = n - i;
  if (r <= 3) SoftKey(set_index, nullptr, 2);
  if (r >= 3) {
    Show(set_index, "190440", i + 2);
    Show(set_index, "190420", i + 1);
  } else if (r == 2) {
    // Lines without an entry must be blanked, or names of the page before would stay on them.
    WriteDisplayLine(set_index, kBlankLine, 3, 1);
    Show(set_index, "190420", i + 1);
  } else {
    WriteDisplayLine(set_index, kBlankLine, 3, 1);
    WriteDisplayLine(set_index, kBlankLine, 2, 1);
    UpdateNavArrows(set_index, 1, 0, 0, 0);
  }
  Show(set_index, "1B040020", i);
}

// Moves the window back by three, stopping at 0. Scrolling can leave it off a multiple of three,
// so 4 goes to 1 and 2 goes to 0.
void PreviousPage(int set_index, SetDataBlock& row) {
  const int n = Features();
  int& f = row.service_index_of_first_line;
  if (f == 0 || row.setCharacteristics.numberOfMainDisplayLines <= 1) return ErrorTone(set_index);
  // Read before the choice changes: on the last entry the down arrow was off, and it has to come
  // back.
  const bool was_last = row.service_index == n - 1;
  SoftKey(set_index, LabelsOf(row.language).next_page, 2);
  f = f > 3 ? f - 3 : 0;
  row.services_line_highlight = 1;
  const int i = row.service_index = f;
  if (f == 0) {
    SoftKey(set_index, nullptr, 3);
    UpdateNavArrows(set_index, 0, 1, 0, 0);
  } else if (was_last) {
    UpdateNavArrows(set_index, 1, 1, 0, 0);
  }
  Show(set_index, "190440", i + 2);
  Show(set_index, "190420", i + 1);
  Show(set_index, "1B040020", i);
}

void Select(int set_index, SetDataBlock& row) {
  // Leaving first puts the screen's release keys ahead of the code on the way to the core. It does
  // not change service_index, so the entry can still be looked up.
  SetServicesMode(set_index, 0);
  if (row.service_index < 0 || row.service_index >= static_cast<int>(kMaxFeatureRecords)) return;
  const std::string code = FieldText(FeatureTable[static_cast<std::size_t>(row.service_index)].code, kFeatureCodeLength);
  const bool feature_code = code.rfind("*9", 0) == 0;
  const bool visited = row.SetRedirectionIndex != 0;
  // A redirected set may dial *999 but no other code starting with *9: *93 ends in the prompt,
  // with nothing dialled.
  if (feature_code && visited && code.rfind("*999", 0) != 0) {
    ShowPrompt(set_index, SetLanguageText(row.language, kTextIllegalWhenHotDesking), true);
    return;
  }
  if (!feature_code && row.setCharacteristics.numberOfMainDisplayLines > 1) {
    const std::string line = std::string(FeatureLabel(row.language)) + " " + code;
    SendDisplayText(set_index, "190420", line.c_str());
    row.timer_reason = kTimerPrompt;
    row.timer_countdown = kPromptTicks;
  }
  // Room for the leading 0x9A and a full-width code; FieldText cuts the code at
  // kFeatureCodeLength, so the loop cannot overrun.
  std::uint8_t keys[1 + kFeatureCodeLength];
  std::uint16_t count = 0;
  keys[count++] = 0x9A;
  for (char c : code) keys[count++] = AccessCodeKey(c);
  // SetRedirectionIndex holds the target's index plus one, which leaves 0 to mean no redirection:
  // 2 sends the keys for set 1.
  SendKeysToCore(keys, count, visited ? row.SetRedirectionIndex - 1 : set_index);
}

}  // namespace

void ErrorTone(int set_index) { ShowLine2(set_index, "", true); }

void SetServicesMode(int set_index, int mode) {
  if (mode == 0) return LeaveServicesScreen(set_index, true);
  SetDataBlock* r = RowInUse(set_index);
  if (r == nullptr) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = *r;
  row.mode = static_cast<std::int16_t>(mode);
  // With an empty table the mode drops back to 0, which is how EnterServicesMenu learns that it
  // must not draw.
  if (Features() == 0) {
    ShowPrompt(set_index, " No registered services", true);
    row.mode = 0;
  }
}

void LeaveServicesScreen(int set_index, bool release_keys) {
  SetDataBlock* r = RowInUse(set_index);
  if (r == nullptr) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = *r;
  row.mode = 0;
  std::memcpy(row.phoneDisplayLine[2], row.LastPhoneWrite, sizeof row.phoneDisplayLine[2]);
  const bool visited = row.SetRedirectionIndex != 0;
  // A redirected set returns to state 2, so that its keys, digits included, go to SendPxqKeyEvent
  // again.
  row.service_state = visited ? 2 : 0;
  const int target = visited ? row.SetRedirectionIndex - 1 : set_index;
  UpdateNavArrows(set_index, 0, 0, 0, 0);
  SendTemplate(set_index, Tpl::k17_04_04_00, true);
  const auto& c = row.setCharacteristics;
  if (c.numberOfMainDisplayLines > 1) {
    if (visited) {
      SendDisplayText(set_index, "190400", FieldText(row.phoneDisplayLine[0], 25).c_str());
      const SetDataBlock* home = RowInUse(target);
      if (home != nullptr) SendDisplayText(set_index, "1902", FieldText(home->DNdisplay, 13).c_str());
    } else {
      SendDisplayText(set_index, "190400", AdvertisementBanner);
      SendDisplayText(set_index, "1902", FieldText(row.DNdisplay, 13).c_str());
      SendDisplayText(set_index, "190420", kBlankLine);
    }
  }
  if (c.softkeyType == 1) {
    static constexpr const char* kSoftKeyHeaders[] = {"1908", "1928", "1948", "1968"};
    for (int k = 0; k < 4; ++k) SendDisplayText(set_index, kSoftKeyHeaders[k], FieldText(row.phoneSoftkey[k], 8).c_str());
    SendDisplayText(set_index, "190420", FieldText(row.phoneDisplayLine[1], 25).c_str());
  } else {
    WriteLine2(set_index, FieldText(row.phoneDisplayLine[0], 25).c_str());
  }
  if (!release_keys) return;
  const std::uint8_t release[] = {0x9A, 0x9A};
  SendKeysToCore(release, 2, target);
}

void EnterServicesMenu(int set_index) {
  SetDataBlock* r = RowInUse(set_index);
  if (r == nullptr) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = *r;
  SetServicesMode(set_index, 1);
  if (row.mode != 1) return;  // no features: the prompt says so
  row.service_state = 1;
  const int n = Features();
  const int lines = row.setCharacteristics.numberOfMainDisplayLines;
  const MenuLabels& labels = LabelsOf(row.language);
  WriteDisplayLine(set_index, kBlankLine, 1, 1);
  SoftKey(set_index, nullptr, 2);
  SoftKey(set_index, nullptr, 3);
  if (lines > 1) {
    WriteDisplayLine(set_index, kBlankLine, 3, 1);
    WriteDisplayLine(set_index, kBlankLine, 2, 1);
    if (n > 3) SoftKey(set_index, labels.next_page, 2);
  }
  SoftKey(set_index, labels.select, 1);
  SoftKey(set_index, labels.quit, 4);
  row.services_line_highlight = 1;
  row.service_index = 0;
  row.service_index_of_first_line = 0;
  if (n > 1) {
    if (row.setCharacteristics.navIconType == 2) {
      SendTemplate(set_index, Tpl::k17_04_04_01, true);
    } else {
      UpdateNavArrows(set_index, 0, 1, 0, 0);
    }
  }
  Show(set_index, "190400", 0);
  if (lines > 1) {
    // An empty name leaves its line as blanked above; the highlighted first line goes out last.
    if (Entry(1)[0] != '\0') Show(set_index, "190420", 1);
    if (Entry(2)[0] != '\0') Show(set_index, "190440", 2);
    Show(set_index, "1B040020", 0);
  }
}

// Byte 1 has to be at least 4 before bytes 2 and 3 are read. Presses and releases both match; the
// release key matches while a mode is set, and codes up to 0x0B while service_state is 2.
bool IsMenuKey(const std::uint8_t* message, const SetDataBlock& row) {
  if (message == nullptr || message[0] != kKeyManager || message[1] < 4 || message[2] != kKeyEvent) return false;
  const int k = message[3] & kKeyCodeBits;
  if ((k >= key::kUp && k <= key::kLeft) || (k >= key::kSelect && k <= key::kQuit)) return true;
  if (k == key::kRelease) return row.mode != 0;
  return k <= key::kLastDigitKey && row.service_state == 2;
}

void HandleServicesKey(int set_index, const std::uint8_t* message) {
  SetDataBlock* r = RowInUse(set_index);
  if (r == nullptr || message == nullptr || message[1] < 4) return;
  // A press moves the menu; its release, taken by the menu too, does not.
  if ((message[3] & kKeyPressedBits) == 0) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = *r;
  row.MissedSanitys = 0;
  const int k = message[3] & kKeyCodeBits;
  if (row.service_state == 2) return SendPxqKeyEvent(set_index, k);
  switch (k) {
    case key::kUp: return MoveUp(set_index, row);
    case key::kDown: return MoveDown(set_index, row);
    case key::kNextPage: return NextPage(set_index, row);
    case key::kPreviousPage: return PreviousPage(set_index, row);
    case key::kSelect: return Select(set_index, row);
    case key::kRelease:
    case key::kQuit: return SetServicesMode(set_index, 0);
    // Left and Right pass IsMenuKey but have no move here, so they sound the tone.
    default: return ErrorTone(set_index);
  }
}

void ShowUpdatingServicesMenu(int set_index) {
  const SetDataBlock* row = RowInUse(set_index);
  if (row == nullptr) return;
  ShowPrompt(set_index, SetLanguageText(row->language, kTextUpdatingServicesMenu), false);
}

// Names follow one another from text 10, so feature 2 is text 12. Callers must expect null outside
// the default features.
const char* FeatureNameInLanguage(int language, int feature_index) {
  if (feature_index < 0 || feature_index >= static_cast<int>(kDefaultFeatureCount)) return nullptr;
  return SetLanguageText(language, kFirstFeatureName + feature_index);
}

// The pointer leads into the shared table, so writes through it change the set's own row.
SetDataBlock* RowInUse(int set_index) {
  if (set_index < 0 || set_index >= kMaxSets) return nullptr;
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  return row.state == set_state::kFree ? nullptr : &row;
}

bool OnLineOrInCall(const SetDataBlock& row) {
  return row.state == set_state::kOnLine || row.state == set_state::kInCall;
}

// strnlen stops at the width, so a field filled to its end without a terminating zero is not read
// past.
std::string FieldText(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace kvt::vorx::svc
