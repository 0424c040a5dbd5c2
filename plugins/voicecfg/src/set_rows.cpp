// VORX's set list row by row, and the per-DN codec and jitter settings: the
// registry table is written first, then the running VORX is told.

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "fields.h"

namespace voicecfg {
namespace {

constexpr int kAllText = 171;
constexpr std::size_t kMostDnRows = 93;

// The kind selects the registry table and also the branch in the helpers below, where anything
// other than kCodecs is handled as jitter.
struct PerDn {
  Kind kind;
  MsgType request;
};
constexpr PerDn kCodecTable{kCodecs, kSetCodec};
constexpr PerDn kJitterTable{kJitters, kSetJitterBuffer};

int Send(const PerDn& table, std::int32_t dn, std::int32_t code) {
  PelivoxHVO hvo;
  return table.kind == kCodecs ? hvo.setCodec4Dn(dn, code) : hvo.setJitBuf4Dn(dn, code);
}

// Writes the merged table, then tells VORX; a failed write stops the change,
// so VORX is never told of a setting the registry does not hold.
int ChangeDn(const PerDn& table, std::uint32_t dn, int code) {
  TermInfoCache& cache = model();
  // The change is merged into a list of its own first, so the limit is tested on the complete
  // result before the registry is touched.
  const auto rows = updateCode4Dn(cache.rows(table.kind), DnRow{dn, code});
  // VORX reads the default and 92 DNs; a row past them would be lost.
  if (rows.size() > kMostDnRows) return VCFG_ERR(16, 78);
  int result = setRows2Reg(table.kind, rows);
  // Both lists are marked before the result is looked at, so they are read again even after a
  // failed write. The set list is included because its rows show codec and jitter.
  cache.setForReload(table.kind);
  cache.setForReload(kSetList);
  if (result <= 0) return result;
  // A failure here is returned as it is, but the registry keeps the new rows; nothing is rolled
  // back.
  return Send(table, static_cast<std::int32_t>(dn), code);
}

// A DN without a row counts as kDefaultCode, not as the code the default currently has. Asking for
// Default on such a DN is therefore no change, while asking for the default's own code by name is
// one.
int CurrentCode(const PerDn& table, std::uint32_t dn) {
  const int code = model().getCode4Dn(table.kind, dn);
  return code < 0 ? kDefaultCode : code;
}

// Only the first character is tested, so a text that merely starts with a space is blank too. The
// null test has to come first.
bool Blank(const char* text) { return text == nullptr || text[0] == '\0' || text[0] == ' '; }

// The leading hexadecimal digits of a text.
bool LeadingHex(const char* text, std::uint32_t* dn) {
  unsigned value = 0;
  // The first character is tested by hand because sscanf would skip leading spaces and accept a
  // sign. "2001,x" gives 0x2001, while " 2001" and "-1" are refused. The cast matters because
  // isxdigit is undefined for negative char values.
  if (text == nullptr || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
  if (std::sscanf(text, "%x", &value) != 1) return false;
  *dn = value;
  return true;
}

// Drops the DN's own rows from both tables, telling VORX of each.
int DropDnRows(std::uint32_t dn) {
  int result = 1;
  for (const PerDn* table : {&kCodecTable, &kJitterTable}) {
    // Only a DN that has a row is changed, so a DN with none causes no write and no request, and
    // the result stays 1.
    if (model().getCode4Dn(table->kind, dn) >= 0) result = ChangeDn(*table, dn, kDefaultCode);
  }
  return result;
}

int ChangeDefault(const PerDn& table, const char* text) {
  const int code = table.kind == kCodecs ? getCodecNo4Str(text) : getJitBufNo4Str(text);
  if (code < 0) return code;
  // Choosing Default for the default itself, or the code it already has, succeeds without a write
  // or a message to VORX.
  if (code == kDefaultCode || code == model().getDefault(table.kind)) return 1;
  return ChangeDn(table, kDefaultKey, code);
}

int GetDefault(const PerDn& table, char* out) {
  const int code = model().getDefault(table.kind);
  if (code < 0) {
    // The output is filled on failure as well, so the caller has a text to show beside the
    // negative code.
    Put(out, T(140));
    return code;
  }
  Put(out, table.kind == kCodecs ? getCodecStr4Val(code) : getJitBufStr4Val(code));
  return 1;
}

std::string DottedAddress(std::uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = network_order;
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// What a row shows of a per-DN setting: "Default" while the DN has no row of
// its own and the set runs the default.
int ShownCode(const PerDn& table, const TermEntry& set, int byte) {
  TermInfoCache& cache = model();
  const int own = cache.getCode4Dn(table.kind, static_cast<std::uint32_t>(set.dn));
  // With a default of 1 and no row, a set running 1 shows Default, but one running 2 shows 2. A DN
  // with its own row shows the code by name, even where it equals the default.
  if (own < 0 && byte == cache.getDefault(table.kind)) return kDefaultCode;
  // When the registry and the running set disagree, the difference is only traced; the row shows
  // what the set runs.
  if (own >= 0 && own != byte) traceEvent(table.kind == kCodecs ? 33 : 170, "xdd", static_cast<unsigned>(set.dn), own, byte);
  return byte;
}

}  // namespace

int getUTList(int list, char* out) {
  int result = 5;
  static constexpr int kTraceNumbers[] = {26, 27, 28, 29, 151, 152, 153, 154};
  // The mask keeps the index within the eight trace numbers whatever list is passed.
  FunctionTrace trace(kTraceNumbers[(list - 1) & 7], &result, "d", list);
  const int count = model().numEntriesOf(kSetList);
  // Each list covers 30 rows, counted from 1: list 2 covers 31 to 60. The count of sets goes along
  // as the last argument.
  genTListValFor(out, 30 * (list - 1) + 1, 30 * list, count);
  traceEvent(31, "dd", count, 30 * list);
  return result;
}

int getUTermInfo(int number, char* out) {
  int result = 1;
  FunctionTrace trace(32, &result, "d", number);
  TermInfoCache& cache = model();
  const int count = cache.numEntriesOf(kSetList);
  result = cache.getErrCode();
  if (result <= 0) return result;
  // Rows are numbered from 1 for the caller, but the cache counts from 0, hence the subtraction
  // below. Number 0 and anything past the count are refused.
  if (number < 1 || number > count) return result = VCFG_ERR(6, 55);
  const TermEntry* set = cache.getPvoxTermInfoAt(number - 1);
  if (set == nullptr) return result = VCFG_ERR(6, 55);
  char text[kOut];
  // DN 0 marks the All row. Its codec and jitter use the top bit as a flag: 0x82 shows text 121,
  // while 0x02 is looked up by name. The columns that belong to a single set are N/A, so every row
  // keeps eight columns.
  if (set->dn == 0) {
    const char* state = set->state < 0 ? T(121) : getStatusStr4Val(set->state);
    const char* codec = (set->codec & 0x80) != 0 ? T(121) : getCodecStr4Val(set->codec);
    const char* jitter = (set->jitter & 0x80) != 0 ? T(121) : getJitBufStr4Val(set->jitter);
    std::snprintf(text, sizeof text, "%s,%s,N/A,N/A,%s,N/A,%s,N/A", T(kAllText), state, codec, jitter);
  } else {
    const char* codec = getCodecStr4Val(ShownCode(kCodecTable, *set, set->codec));
    const char* jitter = getJitBufStr4Val(ShownCode(kJitterTable, *set, set->jitter));
    char dn[16] = " ";
    // The DN holds its digits as hexadecimal, so 0x2001 prints as 2001. A set without a DN keeps
    // the single space.
    if (set->dn != kNoDn) std::snprintf(dn, sizeof dn, "%x", static_cast<unsigned>(set->dn));
    const char* state = getStatusStr4Val(set->state);
    const char* type = getTermTypeStr4(set->set_type);
    if (set->state == 0) {
      std::snprintf(text, sizeof text, "%s,%s,%s,N/A,%s,N/A,%s,N/A", dn, state, type, codec, jitter);
    } else {
      const char* firmware = set->firmware[0] != '\0' ? set->firmware : " ";
      // DottedAddress returns a temporary string, which lives until this whole call ends. Its
      // c_str() must not be kept in a variable beforehand, as the pointer would then dangle.
      std::snprintf(text, sizeof text, "%s,%s,%s,%s,%s,%s,%s,%d", dn, state, type,
                    DottedAddress(set->ip_address).c_str(), codec, firmware, jitter, set->set_index);
    }
  }
  Put(out, text);
  return result;
}

int setUTermInfo(const char* text) {
  int result = 1;
  FunctionTrace trace(34, &result, "s", text);
  SetRowChange change;
  result = ParseSetRow(text, &change);
  if (result <= 0) return result;
  TermInfoCache& cache = model();
  if (change.dn != 0) {
    // Each column is compared with the current setting first, so sending a row back unedited
    // writes nothing. The codec goes first; if it fails, jitter is not tried, and if jitter fails,
    // the codec change stays.
    if (change.codec != CurrentCode(kCodecTable, change.dn)) {
      result = ChangeDn(kCodecTable, change.dn, change.codec);
      if (result <= 0) return result;
    }
    if (change.jitter != CurrentCode(kJitterTable, change.dn)) result = ChangeDn(kJitterTable, change.dn, change.jitter);
    return result;
  }
  // The All row only returns every set to the defaults; anything else is
  // refused before either table changes.
  if (change.codec != kDefaultCode || change.jitter != kDefaultCode) return result = VCFG_ERR(5, 77);
  for (const PerDn* table : {&kCodecTable, &kJitterTable}) {
    const int code = cache.getDefault(table->kind);
    // The whole table is replaced by one default row, which removes every DN's own row at once. A
    // default of 3 with a row for 0x2001 becomes just the default of 3; a missing default is
    // written as 0.
    result = setRows2Reg(table->kind, {{kDefaultKey, code < 0 ? 0 : code}});
    cache.setForReload(table->kind);
    cache.setForReload(kSetList);
    // One request with DN 0 stands for all sets here, instead of one for each row removed. If it
    // fails, the loop ends before the jitter table is touched.
    if (result > 0) result = Send(*table, 0, kDefaultCode);
    if (result <= 0) break;
  }
  return result;
}

int getUDefCodec(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(22, &result, "");
  result = GetDefault(kCodecTable, out);
  return result;
}
int setUDefCodec(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(23, &result, "s", text);
  result = ChangeDefault(kCodecTable, text);
  return result;
}
int getDfltJitBuf(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(146, &result, "");
  result = GetDefault(kJitterTable, out);
  return result;
}
int setDfltJitBuf(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(147, &result, "s", text);
  result = ChangeDefault(kJitterTable, text);
  return result;
}

int handleUDeReg(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(24, &result, "s", text);
  TokenList columns(text != nullptr ? text : "");
  const char* dn = columns[1];
  if (dn != nullptr && ::strcasecmp(dn, T(kAllText)) == 0) {
    PelivoxHVO hvo;
    result = hvo.deregisterTerm(0, nullptr);
  } else if (Blank(dn)) {
    result = VCFG_ERR(16, 130);
  } else {
    PelivoxHVO hvo;
    result = hvo.deregisterTerm(1, dn);
  }
  // Only a successful deregistration changes the sets that VORX lists, so only then is the list
  // read again.
  if (result > 0) model().setForReload(kSetList);
  std::uint32_t packed = 0;
  if (!LeadingHex(text, &packed)) return result = VCFG_ERR(5, 75);
  const int dropped = DropDnRows(packed);
  // The deregistration's own error takes precedence; the outcome of dropping the rows replaces the
  // result only if the deregistration succeeded.
  if (result > 0) result = dropped;
  return result;
}

int setDeregDNVal(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(162, &result, "s", text);
  int row = 0;
  PelivoxHVO hvo;
  if (model().isValidPvoxDN(text, &row) == 1) {
    if (text != nullptr && ::strcasecmp(text, T(kAllText)) == 0) {
      result = hvo.deregisterTerm(0, nullptr);
    } else if (Blank(text)) {
      result = VCFG_ERR(16, 130);
    } else {
      result = hvo.deregisterTerm(1, text);
    }
    if (result > 0) model().setForReload(kSetList);
  } else {
    // A DN that the model does not know is still passed to VORX, whose answer becomes the result.
    // The set list is not marked for reload on this path.
    result = Blank(text) ? VCFG_ERR(16, 130) : hvo.deregisterTerm(1, text);
  }
  std::uint32_t packed = 0;
  // A text that does not start with a hexadecimal digit just skips the table cleanup and keeps the
  // result so far.
  if (LeadingHex(text, &packed)) {
    const int dropped = DropDnRows(packed);
    if (result > 0) result = dropped;
  }
  return result;
}

int handleUDnLd(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(25, &result, "s", text);
  TokenList columns(text != nullptr ? text : "");
  const char* first = columns[0];
  int number = 0;
  int row = 0;
  // The first column must be a T row number or a DN the model knows. Neither number nor row is
  // used afterwards; the download goes by the DN in the second column.
  if (first == nullptr || (!isNumberedField(first, 'T', &number) && model().isValidPvoxDN(first, &row) != 1))
    return result = VCFG_ERR(6, 58);
  const char* dn = columns[1];
  // All is refused here, unlike in the deregistration calls: a download is started for one DN at a
  // time.
  if (dn != nullptr && ::strcasecmp(dn, T(kAllText)) == 0) return result = VCFG_ERR(16, 50);
  if (Blank(dn)) return result = VCFG_ERR(16, 131);
  PelivoxHVO hvo;
  result = hvo.downloadImage2Term(1, dn);
  if (result > 0) model().setForReload(kSetList);
  return result;
}

int ResetHotDeskingPswd(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(180, &result, "s", text);
  TokenList columns(text != nullptr ? text : "");
  unsigned dn = 0;
  // The DN is read as hexadecimal from the second column. A missing column or one without digits
  // gives a plain -1, and VORX is not contacted.
  if (columns[1] == nullptr || std::sscanf(columns[1], "%x", &dn) != 1) return result = -1;
  PelivoxHVO hvo;
  result = hvo.RHDP4Dn(static_cast<std::int32_t>(dn));
  return result;
}

}  // namespace voicecfg
