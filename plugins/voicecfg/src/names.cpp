/*
 * Maps VORX's numeric codes for status, set type, codec and jitter buffer to display texts and
 * back, parses a set-list row that an update sends, and merges one per-DN code into a sorted row
 * table. Both directions share the same tables: a code is an index, and the entry there is the
 * number of the string that getZDRStr returns. The parser relies on the text-to-code functions,
 * whose results below 0 mean no match.
 */
#include "voicecfg/names.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "outside/basekit.h"
#include "voicecfg/oam.h"
#include "zdrstrings/zdrstrings.h"

namespace voicecfg {

const char* T(int index) { return getZDRStr(index); }

namespace {

constexpr int kStatusTexts[] = {351, 350, 352, 371, 387};
constexpr int kCodecTexts[] = {4, 235, 236, 366, 140, 239, 399, 400};
constexpr int kJitterTexts[] = {373, 374, 375, 376, 377};
constexpr int kTypeTexts[] = {140, 362, 363, 364, 471, 472, 508, 509};
constexpr int kUnknown = 140;
constexpr int kDefaultText = 49;
constexpr int kAllText = 171;
template <std::size_t N>
const char* TextOf(const int (&table)[N], int code) {
  if (code < 0 || static_cast<std::size_t>(code) >= N) return T(kUnknown);
  return T(table[code]);
}

// Matches without regard to case and returns the first index that fits, or -1 for null or unknown
// text.
template <std::size_t N>
int CodeOf(const int (&table)[N], const char* text) {
  for (std::size_t i = 0; i < N; ++i)
    if (text != nullptr && ::strcasecmp(T(table[i]), text) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

// ---- Name tables ------------------------------------------------------------------

const char* getStatusStr4Val(int code) { return TextOf(kStatusTexts, code); }
const char* getTermTypeStr4(int code) { return TextOf(kTypeTexts, code); }
const char* getCodecStr4Val(int code) { return code == kDefaultCode ? T(kDefaultText) : TextOf(kCodecTexts, code); }
const char* getJitBufStr4Val(int code) {
  return code == kDefaultCode ? T(kDefaultText) : TextOf(kJitterTexts, code);
}
int getCodecNo4Str(const char* text) {
  if (text != nullptr && ::strcasecmp(text, T(kDefaultText)) == 0) return kDefaultCode;
  const int code = CodeOf(kCodecTexts, text);
  return code >= 0 ? code : VCFG_ERR(6, 62);
}
int getJitBufNo4Str(const char* text) {
  if (text != nullptr && ::strcasecmp(text, T(kDefaultText)) == 0) return kDefaultCode;
  const int code = CodeOf(kJitterTexts, text);
  return code >= 0 ? code : VCFG_ERR(6, 135);
}
// Text that matches nothing becomes type 0 rather than an error, because max lifts the -1 from
// CodeOf.
int getTermTypeNum4(const char* text) { return std::max(CodeOf(kTypeTexts, text), 0); }
bool isValidCodec(int code) { return code >= 0 && code <= 7; }
bool isValidJitBuf(int code) { return code >= 0 && code <= 4; }

// Expects rows in ascending key order and keeps it in one pass. The default code removes a key
// instead of storing it. With keys 1 and 5, an entry for 3 gives 1, 3, 5, and a default entry for
// 5 leaves only 1.
std::vector<DnRow> updateCode4Dn(const std::vector<DnRow>& rows, DnRow entry) {
  std::vector<DnRow> out;
  out.reserve(rows.size() + 1);
  bool placed = false;
  for (const DnRow& row : rows) {
    if (placed) {
      out.push_back(row);
    } else if (row.key == entry.key) {
      placed = true;
      if (entry.code != kDefaultCode) out.push_back(entry);
    } else if (row.key > entry.key) {
      if (entry.code != kDefaultCode) out.push_back(entry);
      out.push_back(row);
      placed = true;
    } else {
      out.push_back(row);
    }
  }
  // Reached without a place when the table is empty or the key is above those already there.
  if (!placed && entry.code != kDefaultCode) out.push_back(entry);
  return out;
}

namespace {
constexpr int kIgnoreText = 48;
bool Blank(const char* text) { return text == nullptr || text[0] == '\0' || text[0] == ' '; }
}  // namespace

int ParseSetRow(const char* text, SetRowChange* out) {
  TokenList columns(text != nullptr ? text : "");
  const char* dn = columns[0];
  if (Blank(dn) || ::strcasecmp(dn, T(kIgnoreText)) == 0) return VCFG_ERR(16, 79);
  if (::strcasecmp(dn, T(kAllText)) == 0) {
    out->dn = 0;
  } else {
    unsigned value = 0;
    // The DN is read as hex digits, so "2221" becomes 0x2221, not decimal 2221.
    if (std::sscanf(dn, "%x", &value) != 1) return VCFG_ERR(5, 75);
    out->dn = value;
  }
  // A missing column and a text without a code both end below 0, so one test covers them and the
  // caller gets this row's error instead of the name table's.
  out->codec = columns[4] != nullptr ? getCodecNo4Str(columns[4]) : -1;
  if (out->codec < 0) return VCFG_ERR(5, 76);
  out->jitter = columns[6] != nullptr ? getJitBufNo4Str(columns[6]) : -1;
  if (out->jitter < 0) return VCFG_ERR(5, 138);
  return 1;
}

}  // namespace voicecfg
