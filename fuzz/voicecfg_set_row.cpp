// VOICECFG's set-row parser: any text as the value of a set row. What it
// accepts names a codec and a jitter buffer that VORX takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "voicecfg/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  voicecfg::SetRowChange change;
  if (voicecfg::ParseSetRow(text.c_str(), &change) > 0) {
    if (!voicecfg::isValidCodec(change.codec) && change.codec != voicecfg::kDefaultCode) std::abort();
    if (!voicecfg::isValidJitBuf(change.jitter) && change.jitter != voicecfg::kDefaultCode) std::abort();
  }
  return 0;
}
