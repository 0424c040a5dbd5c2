// Events from the remote gateway with arbitrary bytes, as one read delivers
// them (at most 1308): whatever the counts inside say, nothing is read past
// the message, no row changes but through a key that names it, and the
// alternate firmware file stays a terminated path inside its field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "termproxy/app/vorx.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace vorx = kvt::vorx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > vorx::kLymMaxMessage) return 0;
  static const bool wired = (vorx::RegisterVorxHandlers(), true);
  (void)wired;
  vorx::InitSetTable();
  vorx::ResetLymForTest();
  vorx::WelqPort = 0xFFFF;
  // Row 0 on line with no DN (key 0), row 1 on line with DN 2201, remote.
  vorx::HighestSetIndex = 1;
  vorx::SetRowState(vorx::SetTable[0], vorx::set_state::kOnLine);
  vorx::SetRowState(vorx::SetTable[1], vorx::set_state::kOnLine);
  vorx::SetTable[1].hexdn = 2201;
  vorx::SetTable[1].remote_set = 1;
  // The message in a buffer of exactly its size, so that a read past it shows.
  std::vector<std::uint8_t> message(data, data + size);
  vorx::HandleLymMessage(message.data(), message.size());

  for (int i = 2; i < vorx::kMaxSets; ++i) {
    if (vorx::SetTable[static_cast<std::size_t>(i)].remote_set != 0) __builtin_trap();
  }
  for (int i = 0; i < vorx::kMaxSets; ++i) {
    const char* file = vorx::SetTable[static_cast<std::size_t>(i)].setCharacteristics.alternateDownloadFile;
    if (std::memchr(file, 0, 260) == nullptr) __builtin_trap();
  }
  return 0;
}
