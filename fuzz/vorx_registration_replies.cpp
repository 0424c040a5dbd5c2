// The core's functional messages as the registration takes them, on the
// WELQ port or a set's stimulus port: whatever the bytes and whatever their
// length byte says, every read stays within what came, the client table
// keeps its bounds, a DN never holds more digits than its field and a set
// row keeps a terminated display label.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "termproxy/app/vorx.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace vorx = kvt::vorx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the scene: the port the message comes on and the
  // state of set 0 (waiting for the core, entering a DN, registering).
  const std::uint8_t scene = data[0];
  static const bool wired = (vorx::RegisterVorxHandlers(), true);
  (void)wired;
  vorx::InitSetTable();
  vorx::ResetCoreClientsForTest();
  vorx::WelqPort = 0xFFFF;
  vorx::HighestSetIndex = 0;
  vorx::SetDataBlock& row = vorx::SetTable[0];
  static constexpr std::int16_t kStates[] = {vorx::set_state::kWaitingForDn, vorx::set_state::kDnSelect,
                                             vorx::set_state::kRegistering, vorx::set_state::kOnLine};
  vorx::SetRowState(row, kStates[(scene >> 1) & 3]);
  row.stimPort = 7;
  vorx::PortToSetVector[7] = &row;
  const std::uint16_t port = (scene & 1) != 0 ? 7 : 0xFFFF;
  // The message in a buffer of exactly its size, so that a read past it shows.
  std::vector<std::uint8_t> message(data + 1, data + size);
  vorx::HandleWelq(message.data(), static_cast<std::uint16_t>(message.size()), port);

  if (vorx::HighestCoreClientIndex >= vorx::kCoreClientRows) __builtin_trap();
  if (std::memchr(row.DNdisplay, 0, sizeof row.DNdisplay) == nullptr) __builtin_trap();
  if (std::memchr(row.dnString, 0, sizeof row.dnString) == nullptr) __builtin_trap();
  return 0;
}
