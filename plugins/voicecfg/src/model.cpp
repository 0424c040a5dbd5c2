/*
 * Caches the telephone sets, the codec and jitter rows from the registry and the gateway's
 * terminals, and carries changes to the gateway. Each cached list has a load tick; readers reload
 * a list once its tick is zero or too old, and setForReload zeroes the tick to force that.
 * Terminal changes are built as a shared-memory row and sent by sendRequest, which fills the block
 * under a mutex, signals the service and waits for its answer. Indexes and pointers into the lists
 * hold only until the next reload.
 */
#include "model.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "plugins/plugin.h"
#include "zdrstrings/zdrstrings.h"

namespace voicecfg {
namespace gw = gateway;

namespace {

constexpr int kVorxConfigKey = 339;
constexpr int kAllText = 171;
// A bounded wait for the gateway's mutex: a holder that hangs costs a field
// operation this much, never the host for ever.
constexpr std::uint32_t kMutexWaitMs = 5000;
// This wait begins after the mutex has been released, so a slow answer does not keep others from
// the block.
constexpr std::uint32_t kAnswerWaitMs = 30000;

// Milliseconds cut to 32 bits, which wrap after about 49.7 days. Zero is reserved for "not
// loaded", so a tick that happens to be 0 becomes 1.
std::uint32_t Now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const auto tick = static_cast<std::uint32_t>(ms);
  return tick == 0 ? 1 : tick;
}

const char* ValueName(Kind kind) { return T(kind == kCodecs ? 353 : 372); }

}  // namespace

TermInfoCache& model() {
  static TermInfoCache cache;
  return cache;
}

namespace {
// Packs each row into eight bytes, key first, lowest byte first: key 0x2001 with code 3 becomes 01
// 20 00 00 03 00 00 00.
std::vector<std::uint8_t> RowBytes(const std::vector<DnRow>& rows) {
  std::vector<std::uint8_t> data;
  for (const DnRow& row : rows) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(row.key >> (8 * i)));
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(row.code) >> (8 * i)));
  }
  return data;
}
}  // namespace

// Writes the registry and leaves the cached rows as they are. Until setForReload is called or
// their life ends, rows() still returns the old ones.
int setRows2Reg(Kind kind, const std::vector<DnRow>& rows) {
  int result = 1;
  FunctionTrace trace(kind == kCodecs ? 57 : 161, &result, "d", static_cast<int>(rows.size()));
  RegKey key;
  result = openRegKey(RegRoot::LocalMachine, T(kVorxConfigKey), &key, false);
  if (result <= 0) return result;
  const auto data = RowBytes(rows);
  result = setRegBinVal(key, ValueName(kind), data.data(), data.size());
  return result;
}

// ---- The cache ------------------------------------------------------------------------

bool TermInfoCache::Stale(std::uint32_t tick, std::uint32_t life) const {
  // Unsigned subtraction stays right across the wrap: loaded at 0xFFFFFFF0 and read at 0x10, the
  // age is 32 ms. An age equal to life is still fresh.
  return tick == 0 || Now() - tick > life;
}

int TermInfoCache::reloadPvoxCache() {
  int result = 1;
  FunctionTrace trace(42, &result, "");
  // Everything is emptied before the load, so a failure leaves no old sets behind, and the zero
  // tick makes the next reader try again.
  sets_.clear();
  set_tick_ = 0;
  all_ = TermEntry{};
  flags_ &= ~1u;
  error_ = 1;
  PelivoxHVO hvo;
  std::vector<TermEntry> entries;
  result = hvo.getTermList(&entries);
  if (result <= 0) {
    error_ = result;
    return result;
  }
  set_tick_ = Now();
  sets_ = std::move(entries);
  std::stable_sort(sets_.begin(), sets_.end(), [](const TermEntry& a, const TermEntry& b) { return a.dn < b.dn; });
  // A threshold of 0 turns the All row off; otherwise it is filled once there are at least that
  // many sets.
  if (threshold_ > 0 && static_cast<int>(sets_.size()) >= threshold_) fillAllRow();
  return result;
}

void TermInfoCache::fillAllRow() {
  flags_ |= 1u;
  all_ = TermEntry{};
  // With at most one configured row there is nothing to choose between, so the default code stands
  // for all sets; otherwise an error code does. The fields are 8 bits wide, so just the low byte
  // of either is kept.
  const int jitter = rows(kJitters).size() <= 1 ? kDefaultCode : VCFG_ERR(5, 137);
  const int codec = rows(kCodecs).size() <= 1 ? kDefaultCode : VCFG_ERR(5, 70);
  all_.jitter = static_cast<std::int8_t>(jitter & 0xFF);
  all_.codec = static_cast<std::int8_t>(codec & 0xFF);
  // The All row's state is the sets' common state, else an error.
  int state = sets_.empty() ? VCFG_ERR(5, 72) : sets_[0].state;
  for (const TermEntry& set : sets_)
    if (set.state != sets_[0].state) state = VCFG_ERR(5, 71);
  all_.state = state;
}

// Any kind other than kCodecs is treated as jitter rows. A failed read leaves the list empty with
// a zero tick.
int TermInfoCache::reloadRows(Kind kind) {
  const int slot = kind == kCodecs ? 0 : 1;
  int result = 1;
  FunctionTrace trace(kind == kCodecs ? 45 : 157, &result, "");
  rows_[slot].clear();
  row_tick_[slot] = 0;
  RegKey key;
  result = openRegKey(RegRoot::LocalMachine, T(kVorxConfigKey), &key, false);
  if (result <= 0) return result;
  REG_VALINFO info;
  result = getRegValInfo(key, ValueName(kind), &info);
  if (result > 0) {
    std::vector<std::uint8_t> data(info.size);
    // The size is passed in as the buffer's capacity and then bounds the loop, which takes whole
    // 8-byte rows: 20 bytes give two rows and the last four are ignored.
    std::size_t size = data.size();
    result = getRegBinVal(key, ValueName(kind), data.data(), &size);
    if (result <= 0) return result;
    // Rows as VORX reads them: at most 93, key 0 ends the list.
    for (std::size_t at = 0; at + 8 <= size && rows_[slot].size() < 93; at += 8) {
      DnRow row{};
      std::memcpy(&row.key, &data[at], 4);
      std::memcpy(&row.code, &data[at + 4], 4);
      if (row.key == 0) break;
      rows_[slot].push_back(row);
    }
    row_tick_[slot] = Now();
  } else if (ZDR_ERR_ERRCODE(static_cast<unsigned>(result)) == kZdrCategoryNotFound) {
    // The value does not exist yet, so it is created with one default row of code 0. The cache is
    // filled after the write succeeds, so it never shows a row that was not stored.
    const std::vector<DnRow> first = {{kDefaultKey, 0}};
    const auto data = RowBytes(first);
    result = setRegBinVal(key, ValueName(kind), data.data(), data.size());
    if (result <= 0) return result;
    traceEvent(46, "");
    rows_[slot] = first;
    row_tick_[slot] = Now();
  }
  return result;
}

// An empty list counts as stale, so it is read again on every call. A failed reload is not
// reported here; the caller just sees no rows. The reference is to the cache itself, and a later
// reload changes its contents.
const std::vector<DnRow>& TermInfoCache::rows(Kind kind) {
  const int slot = kind == kCodecs ? 0 : 1;
  if (Stale(row_tick_[slot], life_ms_) || rows_[slot].empty()) reloadRows(kind);
  return rows_[slot];
}

// The first row with the key wins if there are duplicates. A missing key gives an error code, not
// the default row's code.
int TermInfoCache::getCode4Dn(Kind kind, std::uint32_t dn) {
  for (const DnRow& row : rows(kind))
    if (row.key == dn) return row.code;
  return kind == kCodecs ? VCFG_ERR(6, 61) : VCFG_ERR(6, 134);
}

// Only the tick is cleared. The old entries stay in place until a reader reloads them, so indexes
// already obtained can still be used in the meantime.
void TermInfoCache::setForReload(Kind kind) {
  switch (kind) {
    case kSetList: set_tick_ = 0; break;
    case kTerminals: term_tick_ = 0; break;
    case kCodecs: row_tick_[0] = 0; break;
    case kJitters: row_tick_[1] = 0; break;
  }
}

int TermInfoCache::numEntriesOf(Kind kind) {
  int result = 0;
  FunctionTrace trace(37, &result, "d", static_cast<int>(kind));
  switch (kind) {
    case kSetList:
      if (Stale(set_tick_, life_ms_)) reloadPvoxCache();
      result = static_cast<int>(sets_.size()) + (showsAllRow() ? 1 : 0);
      break;
    case kTerminals:
      // Terminals live a quarter as long as the other lists, for example 2000 ms when life_ms_ is
      // 8000. An empty list is loaded again on each call.
      if (Stale(term_tick_, life_ms_ / 4) || terms_.empty()) reloadHTermInfo();
      result = static_cast<int>(terms_.size());
      break;
    case kCodecs:
    case kJitters:
      result = static_cast<int>(rows(kind).size());
      break;
  }
  return result;
}

const TermEntry* TermInfoCache::getPvoxTermInfoAt(int index) {
  if (Stale(set_tick_, life_ms_)) reloadPvoxCache();
  if (index >= 0 && index < static_cast<int>(sets_.size())) return &sets_[static_cast<std::size_t>(index)];
  // The All row sits just past the last set: with three sets it is index 3.
  if (index == static_cast<int>(sets_.size()) && showsAllRow()) return &all_;
  return nullptr;
}

// Reads the DN as hexadecimal, so "2001" looks for 0x2001, or 8193. Null, empty or blank-led text
// looks for kNoDn. The row returned counts from 1, unlike the one from isValidH323Name, which
// counts from 0.
int TermInfoCache::isValidPvoxDN(const char* text, int* row) {
  int result = 0;
  FunctionTrace trace(130, &result, "s", text);
  if (Stale(set_tick_, life_ms_)) reloadPvoxCache();
  *row = -1;
  std::uint32_t dn = kNoDn;
  if (text != nullptr && text[0] != '\0' && text[0] != ' ') {
    if (::strcasecmp(text, T(kAllText)) == 0) {
      // The All text can be valid without belonging to a set, so row stays -1 even when the result
      // is 1.
      result = showsAllRow() ? 1 : 0;
      return result;
    }
    unsigned value = 0;
    if (std::sscanf(text, "%x", &value) != 1) return result;
    dn = value;
  }
  for (std::size_t i = 0; i < sets_.size(); ++i) {
    if (static_cast<std::uint32_t>(sets_[i].dn) == dn) {
      *row = static_cast<int>(i) + 1;
      result = 1;
      break;
    }
  }
  return result;
}

// ---- The gateway's terminals -----------------------------------------------------------

bool validResult(int result) { return result == 0 || result == 2002; }

// Turns a gateway result into this module's error code. The 10 that means the gateway's objects
// are missing has its own case; the 31 used here for a failed wait or signal falls to the default.
int displayError(int result) {
  switch (result) {
    case 10: return VCFG_ERR(16, 107);
    case 13: return VCFG_ERR(5, 109);
    case 52: return VCFG_ERR(5, 116);
    case 85: return VCFG_ERR(5, 108);
    case 259: return VCFG_ERR(16, 105);
    case 1248: return VCFG_ERR(16, 103);
    case 1395: return VCFG_ERR(16, 114);
    case 1903: return VCFG_ERR(5, 113);
    case 2404: return VCFG_ERR(5, 115);
    default: return VCFG_ERR(1, 104);
  }
}

gw::TerminalEntry ToRow(const H323_TERM_ENTRY& entry) {
  gw::TerminalEntry row{};
  gw::PutField(row.name, sizeof row.name, entry.Name);
  row.DN = entry.DN;
  // The password may fill its field to the last byte without a terminator; the other texts are cut
  // one short to keep theirs.
  gw::PutField(row.passwd, sizeof row.passwd, entry.passwd, true);
  gw::PutField(row.ieeeAddr, sizeof row.ieeeAddr, entry.ieeeAddr);
  row.ipAddr = entry.ipAddr;
  gw::PutField(row.status, sizeof row.status, entry.Status);
  gw::PutField(row.templateFile, sizeof row.templateFile, entry.templateFile);
  gw::PutField(row.codec, sizeof row.codec, entry.codec);
  gw::PutField(row.jitterBuffer, sizeof row.jitterBuffer, entry.jitterBuffer);
  return row;
}

H323_TERM_ENTRY FromRow(const gw::TerminalEntry& row) {
  H323_TERM_ENTRY entry{};
  auto copy = [](char* out, std::size_t out_size, const char* in, std::size_t in_size) {
    // The length is limited by both sides, since a source field may lack a terminator. A full
    // 11-byte field going into 12 bytes copies min(11, 11) = 11 and leaves room for the zero.
    const std::size_t n = ::strnlen(in, std::min(in_size, out_size - 1));
    std::memcpy(out, in, n);
    out[n] = '\0';
  };
  copy(entry.Name, sizeof entry.Name, row.name, sizeof row.name);
  entry.DN = row.DN;
  copy(entry.passwd, sizeof entry.passwd, row.passwd, sizeof row.passwd);
  copy(entry.ieeeAddr, sizeof entry.ieeeAddr, row.ieeeAddr, sizeof row.ieeeAddr);
  entry.ipAddr = row.ipAddr;
  copy(entry.Status, sizeof entry.Status, row.status, sizeof row.status);
  copy(entry.templateFile, sizeof entry.templateFile, row.templateFile, sizeof row.templateFile);
  copy(entry.codec, sizeof entry.codec, row.codec, sizeof row.codec);
  copy(entry.jitterBuffer, sizeof entry.jitterBuffer, row.jitterBuffer, sizeof row.jitterBuffer);
  return entry;
}

// Mapping is tried once, when the shared instance is first used. While mapped_ is false, requests
// and reads answer 10 without touching the block.
cZoltInterface::cZoltInterface() { mapped_ = block_.Open() == kvt::err::kSuccess; }

cZoltInterface& cZoltInterface::instance() {
  static cZoltInterface gateway;
  return gateway;
}

// Sends one request and returns the gateway's own result. A null entry, or a null or empty
// default, leaves that part of the block unchanged. Returns 10 when the gateway's objects cannot
// be opened and 31 when a wait or the signal fails.
int cZoltInterface::sendRequest(int type, const gw::TerminalEntry* entry, const char* codec, const char* jitter) {
  if (!mapped_) return 10;
  gw::NamedObject service, answer, mutex;
  if (service.Open(gw::kServiceEvent) != 0 || answer.Open(gw::kClientEvent) != 0) return 10;
  if (mutex.Open(gw::kMutexName) != 0) return 10;
  if (mutex.Wait(kMutexWaitMs) != 0) return 31;
  gw::TerminalTableInfo* block = block_.get();
  // The request is written while the mutex is held and is complete before the service event is
  // set, so the service does not wake to a half-filled one.
  block->nType = type;
  if (entry != nullptr) std::memcpy(&block->entry, entry, sizeof block->entry);
  if (codec != nullptr && codec[0] != '\0') gw::PutField(block->defaultCodec, sizeof block->defaultCodec, codec);
  if (jitter != nullptr && jitter[0] != '\0')
    gw::PutField(block->defaultJitterBuffer, sizeof block->defaultJitterBuffer, jitter);
  mutex.Release();
  if (service.Set() != 0) return 31;
  if (answer.Wait(kAnswerWaitMs) != 0) return 31;
  return block->lResult;
}

int cZoltInterface::getEntryCount() {
  if (!mapped_) return 0;
  const int count = block_.get()->count;  // a copy: the member is packed
  // The count comes from shared memory, so it is forced into 0 to kRows before anyone uses it as a
  // bound.
  return std::clamp(count, 0, gw::kRows);
}

int cZoltInterface::getAllEntries(std::vector<H323_TERM_ENTRY>* out) {
  out->clear();
  if (!mapped_) return 10;
  gw::NamedObject service, mutex;
  // The service event is opened just to learn whether the gateway lives. If it does not, the count
  // is zeroed so that getEntryCount no longer reports its leftover rows.
  if (service.Open(gw::kServiceEvent) != 0 || mutex.Open(gw::kMutexName) != 0) {
    block_.get()->count = 0;
    return 10;
  }
  if (mutex.Wait(kMutexWaitMs) != 0) return 31;
  const gw::TerminalTableInfo* block = block_.get();
  const int stored = block->count;  // a copy: the member is packed
  const int count = std::clamp(stored, 0, gw::kRows);
  // Rows with DN -1 are skipped, so a position in the result need not equal the row's position in
  // the block.
  for (int i = 0; i < count; ++i)
    if (block->entries[i].DN != -1) out->push_back(FromRow(block->entries[i]));
  mutex.Release();
  return 0;
}

int cZoltInterface::getDefaults(char* codec, char* jitter) {
  if (!mapped_) return 10;
  gw::NamedObject service;
  if (service.Open(gw::kServiceEvent) != 0) return 10;
  // The precision keeps the read within 31 characters even if the field has no terminator. On
  // failure the caller's buffers are not written.
  std::snprintf(codec, 32, "%.31s", block_.get()->defaultCodec);
  std::snprintf(jitter, 32, "%.31s", block_.get()->defaultJitterBuffer);
  return 0;
}

int TermInfoCache::reloadHTermInfo() {
  int result = 1;
  FunctionTrace trace(118, &result, "");
  terms_.clear();
  error_ = 1;
  // The tick is set before the outcome is known; after a failure it is the empty list that makes
  // numEntriesOf load again.
  term_tick_ = Now();
  auto& gateway = cZoltInterface::instance();
  std::vector<H323_TERM_ENTRY> rows;
  const int rc = gateway.getAllEntries(&rows);
  if (!validResult(rc)) {
    result = displayError(rc);
  } else if (rows.empty()) {
    // Having no terminals is recorded as an error too, so getHTermInfo returns this code and not
    // its index error.
    result = VCFG_ERR(6, 95);
  } else {
    terms_ = std::move(rows);
  }
  error_ = result;
  return result;
}

// Does not refresh, so call numEntriesOf first. The pointer is good until the list is reloaded or
// changed.
const H323_TERM_ENTRY* TermInfoCache::getH323TermInfoAt(int index) {
  if (index >= 0 && index < static_cast<int>(terms_.size())) return &terms_[static_cast<std::size_t>(index)];
  return nullptr;
}

// Refreshes the list, then compares names exactly, including case. Updates and deletions rely on
// the row it returns.
int TermInfoCache::isValidH323Name(const char* name, int* row) {
  int result = 0;
  FunctionTrace trace(145, &result, "s", name);
  numEntriesOf(kTerminals);
  *row = -1;
  for (std::size_t i = 0; name != nullptr && i < terms_.size(); ++i) {
    if (std::strcmp(terms_[i].Name, name) == 0) {
      *row = static_cast<int>(i);
      result = 1;
      break;
    }
  }
  return result;
}

namespace {
// Copies at most size - 1 characters and always terminates; null gives an empty text.
void Cut(char* out, std::size_t size, const char* text) { std::snprintf(out, size, "%.*s", static_cast<int>(size - 1), text != nullptr ? text : ""); }
const char* Column(const TokenList& columns, int index) {
  const char* text = columns[index];
  return text != nullptr ? text : "";
}
}  // namespace

int TermInfoCache::addH323Entry(const char* text) {
  if (text == nullptr) return VCFG_ERR(5, 95);
  TokenList columns(text);
  // Three columns are enough; missing later ones read as empty. In
  // "alice,2001,secret,,,G.711-uLaw" columns 0, 1, 2 and 5 are used, and columns 3 and 4 are
  // ignored.
  if (columns.getTokenCount() < 3 || Column(columns, 0)[0] == '\0') return VCFG_ERR(5, 95);
  H323_TERM_ENTRY entry{};
  Cut(entry.Name, sizeof entry.Name, Column(columns, 0));
  entry.DN = Column(columns, 1)[0] != '\0' ? std::atoi(Column(columns, 1)) : 0;
  Cut(entry.passwd, sizeof entry.passwd, Column(columns, 2));
  Cut(entry.ieeeAddr, sizeof entry.ieeeAddr, T(48));
  Cut(entry.templateFile, sizeof entry.templateFile, T(48));
  Cut(entry.codec, sizeof entry.codec, Column(columns, 5));
  Cut(entry.jitterBuffer, sizeof entry.jitterBuffer, "default");
  const gw::TerminalEntry row = ToRow(entry);
  const int rc = cZoltInterface::instance().sendRequest(gw::kAdd, &row, nullptr, nullptr);
  if (!validResult(rc)) return displayError(rc);
  setForReload(kTerminals);
  // 2002 is a success that carries a message, so it becomes a status of its own rather than the
  // plain 1.
  return rc == 2002 ? ZDR_SUCCESS_STATUS(kModule, 93 + 10000) : 1;
}

// Works on the cached list without refreshing it, so the index must come from a lookup just
// before.
int TermInfoCache::updateH323Entry(const char* text, int index) {
  if (text == nullptr || index < 0 || index >= static_cast<int>(terms_.size())) return VCFG_ERR(5, 95);
  TokenList columns(text);
  // A row that does not carry all seven columns would leave fields undefined.
  if (columns.getTokenCount() < 7) return VCFG_ERR(5, 95);
  H323_TERM_ENTRY& entry = terms_[static_cast<std::size_t>(index)];
  // The name identifies the terminal and cannot be changed by an update.
  if (std::strcmp(Column(columns, 0), entry.Name) != 0) return VCFG_ERR(5, 95);
  if (Column(columns, 1)[0] != '\0') entry.DN = std::atoi(Column(columns, 1));
  // The mask means "keep the password"; any other text replaces it, and an empty column clears it.
  if (std::strcmp(Column(columns, 2), kPasswordMask) != 0) Cut(entry.passwd, sizeof entry.passwd, Column(columns, 2));
  Cut(entry.ieeeAddr, sizeof entry.ieeeAddr, T(48));
  Cut(entry.templateFile, sizeof entry.templateFile, T(48));
  in_addr address{};
  entry.ipAddr = ::inet_pton(AF_INET, Column(columns, 3), &address) == 1 ? address.s_addr : 0;
  Cut(entry.Status, sizeof entry.Status, Column(columns, 4));
  Cut(entry.codec, sizeof entry.codec, Column(columns, 5));
  Cut(entry.jitterBuffer, sizeof entry.jitterBuffer, Column(columns, 6));
  const gw::TerminalEntry row = ToRow(entry);
  const int rc = cZoltInterface::instance().sendRequest(gw::kUpdate, &row, nullptr, nullptr);
  // The cached entry was edited in place above, so it is marked for reload even when the request
  // failed; otherwise a refused change would keep showing.
  setForReload(kTerminals);
  if (!validResult(rc)) return displayError(rc);
  return rc == 2002 ? ZDR_SUCCESS_STATUS(kModule, 93 + 10000) : 1;
}

int TermInfoCache::delH323Entry(const char*, int index) {
  if (index < 0 || index >= static_cast<int>(terms_.size())) return VCFG_ERR(5, 95);
  const gw::TerminalEntry row = ToRow(terms_[static_cast<std::size_t>(index)]);
  const int rc = cZoltInterface::instance().sendRequest(gw::kDelete, &row, nullptr, nullptr);
  if (!validResult(rc)) return displayError(rc);
  // The name is copied because remove_if moves entries while it compares, which would alter a name
  // read from the list itself.
  const std::string name = terms_[static_cast<std::size_t>(index)].Name;
  terms_.erase(std::remove_if(terms_.begin(), terms_.end(), [&](const H323_TERM_ENTRY& e) { return name == e.Name; }),
               terms_.end());
  setForReload(kTerminals);
  return 1;
}

}  // namespace voicecfg
