// The media endpoint report is not built: nothing is reported.

#include "termproxy/pelivox/stimulus.h"

namespace kvt::vorx {

void ReportSetMediaEndpoint(SetDataBlock*, const char*, std::uint16_t, std::uint32_t, std::uint16_t, int, int,
                            const char*, bool) {}
void OpenSetAudioStream(int, std::uint32_t, std::uint16_t, int, int, int) {}
void CloseSetAudio(int) {}

}  // namespace kvt::vorx
