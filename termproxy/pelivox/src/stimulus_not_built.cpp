// Set message handling is not built: no call exists, nothing is reported.

#include "termproxy/pelivox/stimulus.h"

namespace kvt::vorx {

void ReleaseCall(int) {}
void ReportSetMediaEndpoint(SetDataBlock*, const char*, std::uint16_t, std::uint32_t, std::uint16_t, int, int,
                            const char*, bool) {}

}  // namespace kvt::vorx
