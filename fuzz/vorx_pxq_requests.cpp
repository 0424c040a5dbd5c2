// A feature-code application's message (OAM type 99) of any bytes, with
// sets on line, one of them in a session of the application, another
// visiting a home set. Every read stays within what came; the set links and
// the slot table keep their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "termproxy/app/vorx.h"
#include "termproxy/config/config.h"
#include "termproxy/oam/oam.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/services/services.h"
#include "termproxy/sets/set_table.h"

namespace vorx = kvt::vorx;

namespace {

void PutSet(int index, std::uint32_t dn) {
  vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(index)];
  vorx::SetRowState(row, vorx::set_state::kOnLine);
  row.stimPort = static_cast<std::uint16_t>(index + 10);
  vorx::PortToSetVector[row.stimPort] = &row;
  row.dn = static_cast<std::int32_t>(vorx::DecimalToBcd(dn));
  row.hexdn = static_cast<std::int32_t>(dn);
  vorx::InitCharacteristicsQ6104(&row.setCharacteristics, 0, 2);
  const std::uint8_t hwid[6] = {1, 2, 3, 4, 5, static_cast<std::uint8_t>(index)};
  vorx::AddCoreClient(static_cast<std::uint32_t>(row.dn), vorx::kSetTypeQ6104, hwid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size + 3 > vorx::kOamMaxRequest) return 0;
  static const bool wired = (vorx::RegisterVorxHandlers(), true);
  (void)wired;
  vorx::InitSetTable();
  vorx::ResetCoreClientsForTest();
  vorx::ResetServicesForTest();
  vorx::DnLength = 4;
  PutSet(0, 2021);
  PutSet(1, 2022);
  PutSet(2, 2023);
  vorx::HighestSetIndex = 2;
  // Set 1 in a session of the application in slot 0 (instance 3, no pipe
  // behind it: its notifications go nowhere); set 2 visits set 0.
  vorx::PxqSlots[0] = {99, 3, 0, 0};
  vorx::PxqSlotCount = 1;
  vorx::SetTable[1].mode = 1;
  vorx::SetTable[1].service_state = 2;
  vorx::SetTable[0].StimRedirectionIndex = 3;
  vorx::SetTable[2].SetRedirectionIndex = 1;
  vorx::SetTable[2].service_state = 2;

  // The message in a buffer of exactly its size, so that a read past it shows.
  std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(size + 3), static_cast<std::uint8_t>((size + 3) >> 8), 99};
  message.insert(message.end(), data, data + size);
  vorx::OnPxqRequest(3, message.data(), message.size());

  if (vorx::PxqSlotCount < 0 || vorx::PxqSlotCount > vorx::kPxqSlots) __builtin_trap();
  for (int i = 0; i < 3; ++i) {
    const vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(i)];
    if (row.StimRedirectionIndex < 0 || row.StimRedirectionIndex > vorx::kMaxSets) __builtin_trap();
    if (row.SetRedirectionIndex < 0 || row.SetRedirectionIndex > vorx::kMaxSets) __builtin_trap();
    for (const auto& line : row.phoneDisplayLine) {
      if (std::memchr(line, 0, sizeof line) == nullptr) __builtin_trap();
    }
  }
  return 0;
}
