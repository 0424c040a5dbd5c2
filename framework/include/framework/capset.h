#pragma once
// Small operations on the capability records shared with BAXTI. None logs,
// allocates or fails, and none reads or writes beyond entry 11, whatever a
// set's count claims.

#include <cstddef>
#include <cstdint>

#include "outside/baxti.h"

namespace EPF {

// The records are BAXTI's own, shared by value and by pointer: their layout
// is a fixed format.
static_assert(sizeof(StreamAddress) == 8 && offsetof(StreamAddress, ipAddress) == 0 &&
              offsetof(StreamAddress, controlPort) == 4 && offsetof(StreamAddress, dataPort) == 6);
static_assert(sizeof(CapEntry) == 32 && offsetof(CapEntry, codec) == 0 && offsetof(CapEntry, jitter) == 4 &&
              offsetof(CapEntry, maxFramesPerPacket) == 8 && offsetof(CapEntry, desiredFramesPerPacket) == 12 &&
              offsetof(CapEntry, firstAddress) == 16 && offsetof(CapEntry, secondAddress) == 24);
static_assert(sizeof(CapSet) == 396 && offsetof(CapSet, count) == 0 && offsetof(CapSet, priority) == 4 &&
              offsetof(CapSet, complete) == 8 && offsetof(CapSet, entries) == 12);

bool CapSetContains(const CapSet& set, std::int32_t codec);
// Equal counts, and every codec of a's entries among b's; nothing else is
// compared and duplicates are not counted.
bool CapSetsEqual(const CapSet& a, const CapSet& b);
void ClearCapEntry(CapEntry& entry);
void ClearCapSet(CapSet& set);
void ClearStreamInfo(StreamAddress& address);
// Appends the source's entries whose codec the destination lacks, in order,
// while the destination holds fewer than 12.
void MergeCapSet(CapSet& destination, const CapSet& source);
// The chosen entry first, then the first set's other codecs, then the
// second's not yet present; priority and flag from the first set.
CapSet BuildMergedCapSet(const CapEntry& chosen, const CapSet& first, const CapSet& second);

}  // namespace EPF
