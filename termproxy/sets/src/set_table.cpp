/*
 * Keeps the table of sets and a vector that leads from a stimulus port to a row. InitSetTable
 * brings all of it to the empty state and takes SetTableLock itself; the other functions take no
 * lock. A port resolves only while its pointer lies in the table at or below HighestSetIndex, so
 * that index must cover a row before SetForPort can find it.
 */
#include "termproxy/sets/set_table.h"

#include <cstdio>
#include <cstring>

#include "outside/zebapi.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"

namespace kvt::vorx {

sync::RecursiveLock SetTableLock;
std::array<SetDataBlock, kMaxSets> SetTable;
WatchedField<std::int16_t> HighestSetIndex{-1};
std::array<SetDataBlock*, kPortToSetEntries> PortToSetVector{};
std::array<NicEntry, kMaxNics> NicTable{};
std::int32_t LocalAddressCount = 0;
char ServerAddressText[16] = {};

void ClearSetRow(SetDataBlock& row) {
  // Resets the name as well, so the name has to be set afterwards.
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

// A negative nic matches a row on any interface.
bool AnyRowAt(const sockaddr_in& address, int nic) {
  if (address.sin_port == 0) return false;  // free rows are all zero
  for (const SetDataBlock& row : SetTable) {
    if (row.socket_address.sin_port == address.sin_port &&
        row.socket_address.sin_addr.s_addr == address.sin_addr.s_addr && (nic < 0 || row.nic == nic)) {
      return true;
    }
  }
  return false;
}

SetDataBlock* SetForPort(std::uint16_t port) {
  if (port > kMaxStimPort) return nullptr;
  SetDataBlock* row = PortToSetVector[port];
  // An empty entry is null and gets index -1, which the next check refuses.
  int index = SetIndexOf(row);
  if (index < 0 || index > HighestSetIndex) return nullptr;
  return row;
}

void GiveBackStimPort(SetDataBlock& row) {
  if (row.stimPort == 0) return;
  ZebApiReleasePort(0, row.stimPort);
  // The entry is cleared only if it still leads to this row, so another row's claim on the port
  // survives. This needs stimPort, hence its reset comes last; a second call then does nothing.
  if (SetForPort(row.stimPort) == &row) PortToSetVector[row.stimPort] = nullptr;
  row.stimPort = 0;
}

void SetRowState(SetDataBlock& row, std::int16_t state) {
  // Read before the store, or no change could be seen.
  const std::int16_t was = row.state;
  row.state.value_.store(state);
  if (was != state) {
    TraceAtLevel(kStateTraceLevel, "* Set index %d state %d -> %d\r\n", SetIndexOf(&row), static_cast<int>(was),
                 static_cast<int>(state));
  }
}

}  // namespace kvt::vorx
