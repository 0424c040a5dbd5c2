// Bodies of the calls into the parts still to come (link_seams.h). Each does
// the least that lets VORX run and logs nothing. A part that arrives takes
// its bodies out of here.

#include "termproxy/link_seams.h"

namespace kvt::vorx {

int HandleWelq(const std::uint8_t*, std::uint16_t, std::uint16_t) { return 0; }
int HandleStim(const std::uint8_t*, std::uint16_t, std::uint16_t) { return 0; }

void GetCoreDN(int) {}

// Only the English texts that the link shows.
const char* SetLanguageText(int, int message) {
  return message == kTextNoPortsLeft ? " SERVER: NO PORTS LEFT  " : "                        ";
}

int FindDownloadSlot(const std::uint8_t*) { return 0; }
void CancelHotDesking(int) {}
bool AllSetsRemote() { return false; }

int SetActiveLine(SetDataBlock* row, int line, bool on) {
  if (row == nullptr || line >= 31) return 87;
  if (line < 0) {
    row->activeLines = 0;
  } else if (on) {
    row->activeLines |= static_cast<std::int32_t>(1u << line);
  } else {
    row->activeLines &= ~static_cast<std::int32_t>(1u << line);
  }
  return 0;
}

void ReportSetMediaEndpoint(SetDataBlock*, const char*, std::uint16_t, std::uint32_t, std::uint16_t, int, int,
                            const char*, bool) {}

}  // namespace kvt::vorx
