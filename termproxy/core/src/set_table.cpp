/*
 * Keeps the sets' rows in one fixed array, with a vector that leads from a stimulus port to its
 * row. InitSetTable empties both under SetTableLock, and SetForPort follows a port only to a row
 * no higher than HighestSetIndex. ReleaseSetIndex takes a set out of service: it sends the closing
 * messages, has GiveBackStimPort return the port and then marks the row free.
 */
#include "termproxy/set_table.h"

#include <cstdio>
#include <cstring>

#include "outside/zebapi.h"
#include "termproxy/pelivox.h"
#include "termproxy/seams.h"

namespace kvt::vorx {

sync::RecursiveLock SetTableLock;
std::array<SetDataBlock, kMaxSets> SetTable;
WatchedField<std::int16_t> HighestSetIndex{-1};
std::array<SetDataBlock*, kPortToSetEntries> PortToSetVector{};
std::array<NicEntry, kMaxNics> NicTable{};
std::int32_t LocalAddressCount = 0;
char ServerAddressText[16] = {};

void ClearSetRow(SetDataBlock& row) {
  row = SetDataBlock{};
  row.setCharacteristics.pSetTypeName = kUnknownSetTypeName;
}

void InitSetTable() {
  SetTableGuard guard(SetTableLock);
  for (SetDataBlock& row : SetTable) ClearSetRow(row);
  HighestSetIndex = -1;
  PortToSetVector.fill(nullptr);
  NicTable.fill(NicEntry{});
  LocalAddressCount = 0;
  std::memset(ServerAddressText, 0, sizeof ServerAddressText);
}

int SetIndexOf(const SetDataBlock* row) {
  if (row < SetTable.data() || row >= SetTable.data() + SetTable.size()) return -1;
  return static_cast<int>(row - SetTable.data());
}

SetDataBlock* SetForPort(std::uint16_t port) {
  if (port > kMaxStimPort) return nullptr;
  SetDataBlock* row = PortToSetVector[port];
  // An empty entry is null, for which SetIndexOf answers -1, so the range test below covers it
  // too.
  int index = SetIndexOf(row);
  if (index < 0 || index > HighestSetIndex) return nullptr;
  return row;
}

void GiveBackStimPort(SetDataBlock& row) {
  if (row.stimPort == 0) return;
  ZebApiReleasePort(0, row.stimPort);
  // The entry is cleared only when it leads to this row; one that leads to another row stays. The
  // lookup needs stimPort, so that is zeroed last.
  if (SetForPort(row.stimPort) == &row) PortToSetVector[row.stimPort] = nullptr;
  row.stimPort = 0;
}

void ReleaseSetIndex(int set_index) {
  if (set_index < 0 || set_index >= kMaxSets) return;
  static constexpr char kBlankLine[] = "                        ";  // 24 blanks
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  // The messages go out while the row still has its port, so they precede GiveBackStimPort.
  SendTemplate(set_index, Tpl::k17_03_0A, false);
  SendTemplate(set_index, Tpl::k19_04_00_06, true);
  SendDisplayText(set_index, "190440", kBlankLine);
  SendTemplate(set_index, Tpl::k1E_05_12_00_00, true);
  GiveBackStimPort(row);
  row.state = set_state::kFree;
}

void FormatHex16(char* out, std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out[0] = kDigits[(value >> 12) & 0xF];
  out[1] = kDigits[(value >> 8) & 0xF];
  out[2] = kDigits[(value >> 4) & 0xF];
  out[3] = kDigits[value & 0xF];
}

}  // namespace kvt::vorx
