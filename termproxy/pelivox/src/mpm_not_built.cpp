// The media framework is not built: every call answers "not available".

#include "platform/errors.h"
#include "termproxy/pelivox/mpm.h"

namespace kvt::vorx {

// Gives fixed answers to the Mpm calls and keeps no state, so the order of calls does not matter.
// Most return err::kNotSupported, the two name lookups return an empty text, never null, and the
// connected query returns 0.
int MpmInitialize(sync::RecursiveLock*, std::uint32_t) { return err::kNotSupported; }
int MpmRegisterSet(int) { return err::kNotSupported; }
int MpmDeregisterSet(int) { return err::kNotSupported; }
int MpmShutdown() { return err::kNotSupported; }
int MpmSetCodecFpp(int, int, int) { return err::kNotSupported; }
int MpmTransducerChange(char, int) { return err::kNotSupported; }
int MpmGetNegotiatedParameters(int, tMediaParameters*, int*) { return err::kNotSupported; }
const char* MpmCodecName(int, bool) { return ""; }
const char* MpmJitterName(int) { return ""; }
int MpmApplyCodecSetting(int) { return err::kNotSupported; }
int MpmApplyJitterSetting(int) { return err::kNotSupported; }
int MpmIsMediaConnected(int) { return 0; }
int MpmSwapPhysicalSets(int, int) { return err::kNotSupported; }
int MpmFormatMediaSummary(char* output, std::size_t size, int, int, int, int) {
  // A caller that prints the buffer without looking at the result gets an empty text; size 0
  // leaves no room even for the zero byte.
  if (output != nullptr && size > 0) output[0] = '\0';
  return err::kNotSupported;
}

}  // namespace kvt::vorx
