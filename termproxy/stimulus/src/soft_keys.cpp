// The core writes the labels of its soft keys as one display line; a set
// with soft keys shows them as keys 2-4, one without after its "Feature"
// label on the second line.

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "termproxy/pelivox/pelivox.h"
#include "termproxy/stimulus/stimulus_translation.h"

namespace kvt::vorx {

namespace {

constexpr std::size_t kLine = 24;
constexpr std::size_t kFeatureTextColumn = 8;  // column 7 stays blank after the label
constexpr std::size_t kSecondKeyFrom = 7;     // text longer than this has a second label
constexpr std::size_t kThirdKeyFrom = 13;     // and from this a third
constexpr std::size_t kThirdLabelFrom = 11;   // a line longer than this may hold one
// A blank found by the fallback search counts only from this column on.
constexpr std::size_t kNoThirdBefore = 8;

// Takes off trailing blanks only; a text of nothing but blanks becomes empty.
std::string Trimmed(std::string_view text) {
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

std::string LineCache(const SetDataBlock& row) {
  // The length is bounded by the array, so a cache without a terminating zero is not read past its
  // end. Padding to 24 columns lets the callers replace columns 7 and up without a range check.
  std::string line(row.phoneDisplayLine[0], strnlen(row.phoneDisplayLine[0], sizeof row.phoneDisplayLine[0]));
  line.resize(kLine, ' ');
  return line;
}

void StoreLineCache(SetDataBlock& row, const std::string& line) {
  std::memset(row.phoneDisplayLine[0], 0, sizeof row.phoneDisplayLine[0]);
  // Leaves the last byte zero, so the stored line stays terminated.
  std::memcpy(row.phoneDisplayLine[0], line.data(), std::min(line.size(), sizeof row.phoneDisplayLine[0] - 1));
}

}  // namespace

// The labels have no fixed columns, so the cuts are guessed from blanks. "Hold  Park  Exit" has
// blanks at 5 and 11, the first columns tried, and gives "Hold", "Park" and "Exit". A null label
// pointer is skipped.
void SplitSoftkeyLabels(std::string_view text, std::string* label1, std::string* label2, std::string* label3) {
  const std::string_view line = text.substr(0, std::min(text.size(), kLine));
  const std::size_t n = line.size();
  auto blank = [&](std::size_t c) { return c >= n || line[c] == ' '; };
  // Tries the columns in the order listed, not from left to right, and takes the first blank.
  // Columns past the end of the line count as blank.
  auto first_blank = [&](std::initializer_list<std::size_t> columns, std::size_t conditional) -> std::size_t {
    for (std::size_t c : columns) {
      // The last column counts only when the one before it is not blank.
      if (c == conditional && blank(c - 1)) continue;
      if (blank(c)) return c;
    }
    return std::string_view::npos;
  };
  std::size_t start1 = 0;
  // Skips at most two leading blanks.
  if (blank(0)) start1 = blank(1) ? 2 : 1;
  std::size_t second = first_blank({5, 4, 6, 7, 3}, 7);
  // With no blank in columns 3 to 7 the first label is cut to two characters: "ABCDEFGHIJ" gives
  // "AB" and "CDEFGHIJ".
  if (second == std::string_view::npos) second = 2;
  std::size_t third = std::string_view::npos;
  if (n > kThirdLabelFrom) {
    third = first_blank({11, 10, 12, 13}, 13);
    if (third == std::string_view::npos) {
      // None of the usual columns is blank, so the last blank of the line is taken, unless it lies
      // too far left.
      const std::size_t last = line.find_last_of(' ');
      if (last != std::string_view::npos && last >= kNoThirdBefore) third = last;
    }
    if (third != std::string_view::npos && third <= second) third = std::string_view::npos;
  }
  auto after_blanks = [&](std::size_t from) {
    while (from < n && line[from] == ' ') ++from;
    return from;
  };
  auto part = [&](std::size_t from, std::size_t to) {
    // Without a third label the end is npos, and this cap lets the second label run to the end of
    // the line.
    to = std::min(to, n);
    return from < to ? Trimmed(line.substr(from, to - from)) : std::string();
  };
  if (label1) *label1 = part(start1, second);
  if (label2) *label2 = part(after_blanks(second), third);
  if (label3) *label3 = third == std::string_view::npos ? std::string() : part(after_blanks(third), n);
}

void SetServiceSoftkeys(int set_index, const char* text, std::size_t length) {
  if (set_index < 0 || set_index >= kMaxSets || text == nullptr) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  // Ends at a zero byte or at the given length, whichever comes first.
  const std::string_view core_text(text, strnlen(text, length));
  if (row.setCharacteristics.softkeyType != 0) {
    std::string l1, l2, l3;
    SplitSoftkeyLabels(core_text, &l1, &l2, &l3);
    SetSoftKeyLabel(set_index, l1.c_str(), 2, 0);
    // A shorter text leaves keys 3 and 4 with the labels they have. The length counts trailing
    // blanks, so a padded text can also write empty labels.
    if (core_text.size() >= kSecondKeyFrom) SetSoftKeyLabel(set_index, l2.c_str(), 3, 0);
    if (core_text.size() >= kThirdKeyFrom) SetSoftKeyLabel(set_index, l3.c_str(), 4, 0);
    return;
  }
  std::string line = LineCache(row);
  line[kFeatureTextColumn - 1] = ' ';
  // The text is padded and then cut to exactly 16 columns, which wipes the rest of a longer
  // earlier text and keeps the line at 24. Columns 0 to 6, where the label stands, are untouched.
  line.replace(kFeatureTextColumn, kLine - kFeatureTextColumn,
               std::string(core_text.substr(0, kLine - kFeatureTextColumn)).append(kLine, ' ').substr(0, kLine - kFeatureTextColumn));
  StoreLineCache(row, line);
  // The cache is updated in every mode, but the display is written only in mode 0.
  if (row.mode == 0) WriteLine2(set_index, line.c_str());
}

void ClearServiceSoftkeys(int set_index) {
  if (set_index < 0 || set_index >= kMaxSets) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  if (row.mode == 0) WriteDisplayLine(set_index, "", 3, 0);
  if (row.setCharacteristics.softkeyType != 0) {
    // Each key gets a single blank as its label, whatever the mode.
    for (int key = 2; key <= 4; ++key) SetSoftKeyLabel(set_index, " ", key, 0);
    return;
  }
  std::string line = LineCache(row);
  // Blanks 17 columns, from column 7 to the end, and so keeps the label before them.
  line.replace(kFeatureTextColumn - 1, kLine - kFeatureTextColumn + 1, kLine - kFeatureTextColumn + 1, ' ');
  StoreLineCache(row, line);
  if (row.mode == 0) WriteLine2(set_index, line.c_str());
}

}  // namespace kvt::vorx
