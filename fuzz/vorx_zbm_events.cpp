// ZebManager's responses and notices as VORX's link takes them: whatever the
// bytes (and whatever their length field says), every read stays within the
// event, no set is bound to a port beyond the port-to-set vector, and every
// bound port points at the set that holds it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "outside/zebapi.h"
#include "termproxy/app/vorx.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace vorx = kvt::vorx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the scene: which of sets 0 to 3 wait for a port, and
  // whether a WELQ open is outstanding.
  const std::uint8_t scene = data[0];
  static const bool wired = (vorx::RegisterVorxHandlers(), true);
  (void)wired;
  vorx::InitSetTable();
  vorx::ResetZbmLinkForTest();
  vorx::HighestSetIndex = 3;
  for (int i = 0; i < 4; ++i) {
    vorx::SetRowState(vorx::SetTable[static_cast<std::size_t>(i)],
                      (scene >> i) & 1 ? vorx::set_state::kHwidKnown : vorx::set_state::kOnLine);
  }
  vorx::WelqOpenPending = (scene & 0x10) != 0;
  static ZbmEvent event;
  std::memset(&event, 0, sizeof event);
  std::memcpy(&event, data + 1, size - 1 < sizeof event ? size - 1 : sizeof event);
  vorx::OnZbmEvent(&event);

  for (std::size_t port = 0; port < vorx::PortToSetVector.size(); ++port) {
    const vorx::SetDataBlock* row = vorx::PortToSetVector[port];
    if (row != nullptr && (vorx::SetIndexOf(row) < 0 || row->stimPort != port)) __builtin_trap();
  }
  for (const vorx::SetDataBlock& row : vorx::SetTable) {
    if (row.stimPort > vorx::kMaxStimPort) __builtin_trap();
  }
  return 0;
}
