// Administration over the OAM pipe: the default and per-DN codec and jitter
// choices, and the deregistration of sets from the core.

#include <cstdio>
#include <cstring>
#include <string>

#include "services_internal.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/sets/dn_codec.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx::svc {
namespace {

// Changes codec and jitter settings and deregisters sets, all under the recursive set-table lock.
// For a setting, DN 1 addresses the default, DN 0 all registered sets, and another value a single
// DN. ChangeCodec and ChangeJitterBuffer first turn a request for the default into the value in
// row 0 of their table, then go on to ApplyDefault or Announce. Rows from 1 on hold per-DN
// choices, and a set whose DN has one is passed over when the default changes. DeregisterSets
// disconnects sets, clears their core clients and tells the core.
constexpr std::uint32_t kGivenBack = 1;
constexpr std::int32_t kWidebandCodec = 8;
constexpr std::int32_t kG711A = 1;
// The longest DN a deregistration message carries.
constexpr std::size_t kDeregistrationDigits = 7;
// Sent one after the other when no registered set tells which class a DN belongs to.
constexpr std::uint8_t kAllSetClasses[] = {2, 3, 0x20, 4, 1};
constexpr std::uint8_t kOneDn = 0xA5;
constexpr std::uint8_t kAllSets = 0x5A;

// Relies on the numeric order of the states: kRegistering and whatever is numbered above it count
// as registered.
bool Registered(const SetDataBlock& row) { return row.state >= set_state::kRegistering; }

bool HasEntry(const CodecTable& table, std::uint32_t dn) {
  // Row 0 is the default, so the search starts at 1. A key of 0 ends the used part, so no used row
  // may follow one.
  for (std::size_t i = 1; i < kCodecRows && table.rows[i].key != 0; ++i) {
    if (table.rows[i].key == dn) return true;
  }
  return false;
}

// The DN's row: given back on a request for the default, else its value
// replaced or, without a row, the first free row taken. A DN that goes back
// to the default takes no row: it would hold today's default for good.
void UpdateEntry(CodecTable& table, std::uint32_t dn, bool to_default, std::int32_t value) {
  for (std::size_t i = 1; i < kCodecRows; ++i) {
    CodecRow& row = table.rows[i];
    if (row.key == dn) {
      if (to_default) {
        // The key becomes 1, not 0, because a 0 would end the scans early. With rows 2021 and
        // 2022, giving back 2021 leaves 1, 2022, and 2022 is still found.
        row.key = kGivenBack;
      } else {
        row.code = value;
      }
      return;
    }
    // Reaching a free row proves that the DN has none yet. If the table has neither a match nor a
    // free row, the loop ends and nothing is stored.
    if (row.key == 0) {
      if (!to_default) row = {dn, value};
      return;
    }
  }
}

enum class Choice { kCodec, kJitter };

// The set's codec or jitter, applied to its physical set.
void Apply(Choice choice, int set_index, std::int32_t value) {
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  if (choice == Choice::kCodec) {
    row.preferred_codec = value;
    MpmApplyCodecSetting(set_index);
  } else {
    row.jitter = value;
    MpmApplyJitterSetting(set_index);
  }
}

// The choice for the first registered set with the DN (every one for DN
// 0), and the DN's table row.
void Announce(Choice choice, std::int32_t dn, std::int32_t requested, std::int32_t value, const char* who) {
  SetTableGuard guard(SetTableLock);
  const bool codec = choice == Choice::kCodec;
  CodecTable& table = codec ? CodecInfoTable : JitterInfoTable;
  // The value has already been resolved to the current default, so only the original request shows
  // that the DN wants to follow the default.
  const bool to_default = requested == kUseDefaultCode;
  // The set gets the wideband codec 8, but its table row records 1 (G711A) instead.
  const std::int32_t stored = codec && value == kWidebandCodec ? kG711A : value;
  bool matched = false;
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    if (!Registered(row) || (dn != 0 && row.dn != dn)) continue;
    matched = true;
    Apply(choice, i, value);
    // Uses the row's own DN, so a change for DN 0 updates a table entry for each registered set's
    // DN and not one for 0.
    UpdateEntry(table, static_cast<std::uint32_t>(row.dn), to_default, stored);
    if (dn == 0) continue;
    if (!codec) {
      LogPrintf(kSevInfo, "Administrator is changing Jitter buffer size for IP set %x to %d.\r\n",
                static_cast<unsigned>(dn), value);
    } else if (value == kWidebandCodec) {
      LogPrintf(kSevInfo, "%s is changing CODEC for IP set %x to %s.\r\n", who, static_cast<unsigned>(dn),
                "G711A wideband");
    } else {
      LogPrintf(kSevInfo, "%s is changing CODEC for IP set %x to %d.\r\n", who, static_cast<unsigned>(dn), value);
    }
    break;
  }
  // With no registered set for the DN the choice is still recorded in the table.
  if (!matched && dn != 0) UpdateEntry(table, static_cast<std::uint32_t>(dn), to_default, stored);
}

// The new default for every registered set without a row of its own.
void ApplyDefault(Choice choice, std::int32_t value) {
  const CodecTable& table = choice == Choice::kCodec ? CodecInfoTable : JitterInfoTable;
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    // A DN with its own row keeps its choice; given-back rows have key 1 and so no longer shield
    // their former DN.
    if (!Registered(row) || HasEntry(table, static_cast<std::uint32_t>(row.dn))) continue;
    Apply(choice, i, value);
  }
}

void SendDeregistration(std::uint8_t set_class, std::uint32_t dn, std::uint8_t flag) {
  std::uint8_t m[23] = {0x72, 0x17, 0x00, 0x00, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09, 0x1F, 0x00};
  m[14] = set_class;
  // Seven digit bytes fill positions 15 to 21, just before the flag in byte 22; this is why longer
  // DNs are refused earlier.
  BcdToDigitBytes(dn, m + 15, kDeregistrationDigits);
  m[22] = flag;
  SendData(WelqPort.load(), m, sizeof m);
}

void SendForEveryClass(std::uint32_t dn, std::uint8_t flag) {
  for (std::uint8_t set_class : kAllSetClasses) SendDeregistration(set_class, dn, flag);
}

void Disconnect(int set_index) {
  ResetSetScreen(set_index);
  DisconnectSet(&SetTable[static_cast<std::size_t>(set_index)]);
}

}  // namespace

void ChangeCodec(std::int32_t dn, std::int32_t codec) {
  SetTableGuard guard(SetTableLock);
  LogPrintf(kSevInfo, "YT requesting CODEC change to %d for DN %x\r\n", codec, static_cast<unsigned>(dn));
  const std::int32_t requested = codec;
  // For DN 1 this makes a "use default" request store the default over itself and apply it again.
  if (codec == kUseDefaultCode) codec = CodecInfoTable.rows[0].code;
  if (dn != 1) return AnnounceCodecChange(dn, requested, codec, true);
  CodecInfoTable.rows[0].code = codec;
  LogPrintf(kSevInfo, "Administrator changing default CODEC to %d.\r\n", codec);
  ApplyDefault(Choice::kCodec, codec);
}

void AnnounceCodecChange(std::int32_t dn, std::int32_t requested, std::int32_t codec, bool by_administrator) {
  // The flag affects just the name in the log line.
  Announce(Choice::kCodec, dn, requested, codec, by_administrator ? "Administrator" : "Set user");
}

void ChangeJitterBuffer(std::int32_t dn, std::int32_t value) {
  SetTableGuard guard(SetTableLock);
  const std::int32_t requested = value;
  if (value == kUseDefaultCode) value = JitterInfoTable.rows[0].code;
  if (dn != 1) return Announce(Choice::kJitter, dn, requested, value, "Administrator");
  JitterInfoTable.rows[0].code = value;
  LogPrintf(kSevInfo, "Administrator changing default JITTER to %d.\r\n", value);
  ApplyDefault(Choice::kJitter, value);
}

int DeregisterSets(int count, const char* strings, std::size_t size) {
  SetTableGuard guard(SetTableLock);
  int found = 0;
  if (count == 0) {
    SendForEveryClass(0, kAllSets);
    LogMessage("*** Administrator deregistering ALL IP sets\r\n", kSevInfo);
    for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
      // Sets that have not finished registering are disconnected too, unlike in the search by DN,
      // which takes registered sets.
      if (SetTable[static_cast<std::size_t>(i)].state == set_state::kFree) continue;
      Disconnect(i);
      ++found;
    }
    for (CoreClientEntry& client : CoreClientTable) client = CoreClientEntry{};
    HighestCoreClientIndex = -1;
    return found;
  }
  std::size_t at = 0;
  for (int n = 0; n < count && at < size; ++n) {
    const char* text = strings + at;
    // The strings lie back to back, each ended by a zero byte: "2021" and "2022" start at 0 and 5,
    // and the next position is 10. The bound keeps a last string without its zero inside the
    // buffer, and the loop stops at size even if count promises more.
    const std::size_t length = strnlen(text, size - at);
    at += length + 1;
    const std::int32_t packed = length <= kDeregistrationDigits ? BcdFromDigits(text, length) : -1;
    if (packed < 0) {
      const std::string shown(text, std::min<std::size_t>(length, 16));
      LogPrintf(kSevInfo, "** Administrator deregistration names a bad DN \"%s\"; refused.\r\n", shown.c_str());
      continue;
    }
    const auto dn = static_cast<std::uint32_t>(packed);
    LogPrintf(kSevInfo, "** Administrator deregistering set %x\r\n", static_cast<unsigned>(dn));
    int set_class = -1;
    for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
      SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
      if (!Registered(row) || static_cast<std::uint32_t>(row.dn) != dn) continue;
      // The class is read before Disconnect gives up the row; it decides whether one message is
      // enough.
      set_class = row.setCharacteristics.rasSetClass;
      Disconnect(i);
      ++found;
      break;
    }
    if (const int client = FindCoreClient(dn); client >= 0) {
      // Must come before the DN is zeroed, since the call gets only the index and the entry has to
      // be intact until then.
      LymSendCoreClient(client);
      // The row is blanked in place and the highest index stays, so the other clients keep their
      // positions.
      CoreClientTable[static_cast<std::size_t>(client)].DN = 0;
      CoreClientTable[static_cast<std::size_t>(client)].listed = 0;
    }
    if (set_class >= 0) {
      SendDeregistration(static_cast<std::uint8_t>(set_class), dn, kOneDn);
    } else {
      SendForEveryClass(dn, kOneDn);
    }
  }
  return found;
}

}  // namespace kvt::vorx::svc
