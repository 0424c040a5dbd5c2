#pragma once
// Set message handling towards the core, not built yet: until it is, no
// call is under way to release.

#include <cstddef>
#include <cstdint>

#include "termproxy/pelivox/audio_stream.h"  // ReportSetMediaEndpoint, for the callers of both
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

void ReleaseCall(int set_index);
// One stimulus message of `size` bytes for the set `row`; `replay` when hot
// desking replays the stored display messages.
void TranslateStimulus(const std::uint8_t* message, std::size_t size, SetDataBlock& row, bool replay);
// The core's service soft keys of the set cleared.
void ClearServiceSoftkeys(int set_index);

}  // namespace kvt::vorx
