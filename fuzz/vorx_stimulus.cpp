// The core's stimulus messages as the translation takes them: whatever the
// opcode, the bytes and the length bytes inside, every read stays within
// what came, the stored display lines and key labels keep their size and
// terminators, and the key and segment tables keep their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "termproxy/app/vorx.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/stimulus/stimulus_translation.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace vorx = kvt::vorx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets the scene: the model, the state and the screen mode
  // of set 0, and whether it is redirected by hot desking.
  const std::uint8_t scene = data[0];
  static const bool wired = (vorx::RegisterVorxHandlers(), true);
  (void)wired;
  vorx::InitSetTable();
  vorx::HighestSetIndex = 1;
  using Init = int (*)(vorx::SetCharacteristics*, std::uint8_t, std::uint8_t);
  static constexpr Init kModels[] = {vorx::InitCharacteristicsQ6101, vorx::InitCharacteristicsQ6102,
                                     vorx::InitCharacteristicsQ6104, vorx::InitCharacteristicsQ6150};
  static constexpr std::uint8_t kTypes[] = {vorx::kSetTypeQ6101, vorx::kSetTypeQ6102, vorx::kSetTypeQ6104,
                                            vorx::kSetTypeQ6150};
  static constexpr std::int16_t kStates[] = {vorx::set_state::kRegistering, vorx::set_state::kOnLine,
                                             vorx::set_state::kInCall, vorx::set_state::kOffline};
  for (int i = 0; i < 2; ++i) {
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(i)];
    vorx::SetRowState(row, kStates[(scene >> 2) & 3]);
    row.SetType = kTypes[scene & 3];
    kModels[scene & 3](&row.setCharacteristics, row.SetType, 3);
    row.mode = (scene >> 4) & 1;
    row.stimPort = static_cast<std::uint16_t>(7 + i);
    row.dn = 0x2018;
    vorx::PortToSetVector[row.stimPort] = &row;
  }
  vorx::SetDataBlock& row = vorx::SetTable[0];
  if ((scene & 0x20) != 0) row.StimRedirectionIndex = 2;
  if ((scene & 0x40) != 0) row.PXQmonitorDisplay = 1;
  // The message in a buffer of exactly its size, so that a read past it shows.
  std::vector<std::uint8_t> message(data + 1, data + size);
  if ((scene & 0x80) != 0) {
    vorx::HandleStim(message.data(), static_cast<std::uint16_t>(message.size()), 7);
  } else {
    vorx::TranslateStimulus(message.data(), message.size(), row, false);
  }

  for (const vorx::SetDataBlock& r : {vorx::SetTable[0], vorx::SetTable[1]}) {
    for (const auto& label : r.ProgramKeyLabels) {
      if (std::memchr(label, 0, sizeof label) == nullptr) __builtin_trap();
    }
    if (std::memchr(r.DNdisplay, 0, sizeof r.DNdisplay) == nullptr) __builtin_trap();
    if (r.LCDposition > 35) __builtin_trap();
  }
  return 0;
}
