#pragma once
// Set message handling towards the core, not built yet: until it is, no
// call is under way to release.

#include <cstdint>

#include "termproxy/pelivox/audio_stream.h"  // ReportSetMediaEndpoint, for the callers of both
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

void ReleaseCall(int set_index);

}  // namespace kvt::vorx
