#pragma once
// VOICECFG's model: the collections its fields read (VORX's set list, the
// per-DN codec and jitter tables, the gateway's terminal table), each kept
// for a cache life and reloaded when stale, and the name tables of VORX's
// codes.

#include <cstdint>
#include <string>
#include <vector>

#include "voicecfg/gateway_block.h"
#include "voicecfg/names.h"
#include "voicecfg/oam.h"

namespace voicecfg {

inline constexpr std::int32_t kNoDn = 2;
// What a get of a password shows; an update that sends it back keeps the
// stored password. No registration password can equal it (letters and
// digits only).
inline constexpr char kPasswordMask[] = "********";


// One terminal of the gateway's table as the model holds it.
struct H323_TERM_ENTRY {
  char Name[11];
  std::int32_t DN;
  char passwd[12];
  char ieeeAddr[33];
  std::uint32_t ipAddr;
  char Status[17];
  char templateFile[17];
  char codec[32];
  char jitterBuffer[32];
};

enum Kind { kSetList = 0, kTerminals = 1, kCodecs = 2, kJitters = 3 };

class TermInfoCache {
 public:
  explicit TermInfoCache(std::uint32_t life_ms = 15000) : life_ms_(life_ms) {}

  void setThresholdForAll(int value) { threshold_ = value; }
  int numEntriesOf(Kind kind);
  const TermEntry* getPvoxTermInfoAt(int index);
  // 1 when the text names a set of the list (row: its 1-based position) or
  // is "All" while the list shows an All row (row -1); else 0.
  int isValidPvoxDN(const char* text, int* row);
  const std::vector<DnRow>& rows(Kind kind);  // kCodecs or kJitters, reloaded when stale
  // The code of the row with that key, or the not-found error of the kind.
  int getCode4Dn(Kind kind, std::uint32_t dn);
  int getDefault(Kind kind) { return getCode4Dn(kind, kDefaultKey); }
  void setForReload(Kind kind);
  int getErrCode() const { return error_; }
  bool showsAllRow() const { return (flags_ & 1) != 0; }

  const H323_TERM_ENTRY* getH323TermInfoAt(int index);
  int isValidH323Name(const char* name, int* row);
  int addH323Entry(const char* text);
  int updateH323Entry(const char* text, int index);
  int delH323Entry(const char* text, int index);

 private:
  bool Stale(std::uint32_t tick, std::uint32_t life) const;
  int reloadPvoxCache();
  int reloadRows(Kind kind);
  int reloadHTermInfo();
  void fillAllRow();

  std::uint32_t life_ms_;
  int error_ = 1;
  int threshold_ = -1;
  std::uint32_t flags_ = 0;
  std::uint32_t set_tick_ = 0;
  std::vector<TermEntry> sets_;
  TermEntry all_{};
  std::uint32_t row_tick_[2] = {0, 0};
  std::vector<DnRow> rows_[2];
  std::uint32_t term_tick_ = 0;
  std::vector<H323_TERM_ENTRY> terms_;
};

// The one model of the library.
TermInfoCache& model();

// Writes the rows as CodecInfo (kCodecs) or JitterInfo (kJitters).
int setRows2Reg(Kind kind, const std::vector<DnRow>& rows);

// Gateway results: 0 and 2002 are success.
bool validResult(int result);
int displayError(int result);

// The gateway client (one per process).
class cZoltInterface {
 public:
  static cZoltInterface& instance();
  int sendRequest(int type, const gateway::TerminalEntry* entry, const char* codec, const char* jitter);
  int getAllEntries(std::vector<H323_TERM_ENTRY>* out);
  int getEntryCount();
  int getDefaults(char* codec, char* jitter);

 private:
  cZoltInterface();
  gateway::Block block_;
  bool mapped_ = false;
};

gateway::TerminalEntry ToRow(const H323_TERM_ENTRY& entry);
H323_TERM_ENTRY FromRow(const gateway::TerminalEntry& row);

}  // namespace voicecfg
