#pragma once
// A set's call released towards the set.

#include <cstdint>

#include "termproxy/pelivox/audio_stream.h"  // ReportSetMediaEndpoint, for the callers of both
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// The call of the set (or of the set it visits) ends on the set: it goes
// back to on line. Nothing for an offline set. Takes the set-table lock.
void ReleaseCall(int set_index);

}  // namespace kvt::vorx
