#pragma once
// Codec choice and the texts: plain functions with no state, shared by the
// BAXTI_ functions, the emulator and the fake.

#include <cstdint>
#include <string>

#include "outside/baxti.h"

namespace kvt::baxti {

bool IsKnownCodec(std::int32_t codec);
// A count of 0 to 12.
bool HasValidCount(const CapSet& set);

std::int32_t ChooseCodec(const CapSet& set_a, const CapSet& set_b, CapEntry* entry_a, CapEntry* entry_b);
std::int32_t CheckCodecSupported(const CapSet& set, std::int32_t codec, std::int32_t frames_per_packet);

const char* CodecNameOf(std::int32_t codec);
const char* JitterNameOf(std::int32_t jitter);
const char* ResultTextOf(std::int32_t result);
std::int32_t DescribeCapEntry(const CapEntry& entry, char* buffer, std::uint32_t size);

// "[2 p1 complete: G711_ULAW MEDIUM 2/6; G729 MEDIUM 3/51]", for the journal.
std::string DescribeCapSet(const CapSet& set);

}  // namespace kvt::baxti
