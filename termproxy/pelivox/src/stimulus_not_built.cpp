// Set message handling is not built: no call exists, nothing is reported.

#include "termproxy/pelivox/stimulus.h"

namespace kvt::vorx {

void ReleaseCall(int) {}
void ReportSetMediaEndpoint(SetDataBlock*, const char*, std::uint16_t, std::uint32_t, std::uint16_t, int, int,
                            const char*, bool) {}
void OpenSetAudioStream(int, std::uint32_t, std::uint16_t, int, int, int) {}
void CloseSetAudio(int) {}
void TranslateStimulus(const std::uint8_t*, std::size_t, SetDataBlock&, bool) {}
void ClearServiceSoftkeys(int) {}

}  // namespace kvt::vorx
