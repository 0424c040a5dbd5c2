// Set message handling is not built: no call exists, nothing is reported.

#include "termproxy/pelivox/stimulus.h"

namespace kvt::vorx {

void ReleaseCall(int) {}
void TranslateStimulus(const std::uint8_t*, std::size_t, SetDataBlock&, bool) {}
void ClearServiceSoftkeys(int) {}

}  // namespace kvt::vorx
