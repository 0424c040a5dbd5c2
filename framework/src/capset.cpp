/*
 * Reads, compares and merges capability sets without stepping beyond the BAXTI_MAX_CAP_ENTRIES
 * slots of a record, whatever its count says. The codec alone decides containment, equality and
 * what a merge adds; the other entry fields are carried along uncompared.
 */
#include "framework/capset.h"

#include <cstring>

namespace EPF {
namespace {

// How many entries may be read: the count, kept within the record.
int ReadableEntries(const CapSet& set) {
  if (set.count <= 0) return 0;
  return set.count > BAXTI_MAX_CAP_ENTRIES ? BAXTI_MAX_CAP_ENTRIES : set.count;
}

}  // namespace

bool CapSetContains(const CapSet& set, std::int32_t codec) {
  const int n = ReadableEntries(set);
  for (int i = 0; i < n; ++i)
    if (set.entries[i].codec == codec) return true;
  return false;
}

// The containment check runs one way, from a to b, so duplicates matter: {0,0} equals {0,1}, but
// {0,1} does not equal {0,0}.
bool CapSetsEqual(const CapSet& a, const CapSet& b) {
  if (a.count != b.count) return false;
  const int n = ReadableEntries(a);
  for (int i = 0; i < n; ++i)
    if (!CapSetContains(b, a.entries[i].codec)) return false;
  return true;
}

void ClearCapEntry(CapEntry& entry) { std::memset(&entry, 0, sizeof entry); }
void ClearCapSet(CapSet& set) { std::memset(&set, 0, sizeof set); }
void ClearStreamInfo(StreamAddress& address) { std::memset(&address, 0, sizeof address); }

void MergeCapSet(CapSet& destination, const CapSet& source) {
  if (destination.count < 0) destination.count = 0;
  const int n = ReadableEntries(source);
  // A copy, so that merging a set into itself reads what it held before.
  const CapSet from = source;
  // A destination whose count is already at or past the limit stops the loop at once and gets no
  // write.
  for (int i = 0; i < n && destination.count < BAXTI_MAX_CAP_ENTRIES; ++i) {
    if (CapSetContains(destination, from.entries[i].codec)) continue;
    destination.entries[destination.count++] = from.entries[i];
  }
}

CapSet BuildMergedCapSet(const CapEntry& chosen, const CapSet& first, const CapSet& second) {
  CapSet merged{};
  merged.count = 1;
  merged.priority = first.priority;
  merged.complete = first.complete;
  merged.entries[0] = chosen;
  // The chosen entry is already in place, so the first set's entry for the same codec is skipped.
  MergeCapSet(merged, first);
  MergeCapSet(merged, second);
  return merged;
}

}  // namespace EPF
