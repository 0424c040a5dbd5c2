// The OAM client's checks of VORX's replies: any bytes as a status reply and
// as a set-list chunk. What a check accepts holds what the format promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "voicecfg/oam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int status = voicecfg::CheckStatusReply(data, size);
  if (status > 0 && (size < voicecfg::kReplyHead || data[2] != voicecfg::kStatusReply)) std::abort();
  voicecfg::TermTableChunk chunk;
  if (voicecfg::DecodeTermTable(data, size, &chunk) > 0) {
    if (voicecfg::kReplyHead + chunk.entries.size() * voicecfg::kTermEntrySize != size) std::abort();
    if (chunk.entries.size() > 10) std::abort();
    for (const auto& entry : chunk.entries)
      if (entry.firmware[7] != '\0') std::abort();
  }
  return 0;
}
