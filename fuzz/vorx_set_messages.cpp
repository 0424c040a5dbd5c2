// Messages of sets through the set handler, over four rows whose states,
// models and hot-desking links the input chooses (their hardware ids are
// alike, so relocation runs too). Each message lies in a buffer of exactly
// its length byte, as the dispatcher hands it on: any read past it is a fault.
//
// Input: 4 bytes, one per row (state in the low nibble, model in bits 4-6,
// bit 7 a hot-desking link to the next row), then messages, each one byte
// choosing the row (modulo 4) and the message from its manager byte on; its
// length byte is cut to the bytes that remain.

#include <cstring>
#include <vector>

#include "termproxy/app/vorx.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/setmsg/set_messages.h"

namespace vorx = kvt::vorx;

namespace {

constexpr int kRows = 4;
constexpr std::uint8_t kModels[8] = {2, 3, 4, 7, 32, 0, 9, 2};

void Prepare(const std::uint8_t* data) {
  vorx::SetTableGuard guard(vorx::SetTableLock);
  vorx::InitSetTable();
  vorx::HighestSetIndex = kRows - 1;
  for (int i = 0; i < kRows; ++i) {
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(i)];
    const std::uint8_t b = data[i];
    vorx::SetRowState(row, static_cast<std::int16_t>(b & 0x0F));
    row.SetType = kModels[(b >> 4) & 0x07];
    row.phase = 3;
    switch (row.SetType) {
      case 2: vorx::InitCharacteristicsQ6104(&row.setCharacteristics, 2, 3); break;
      case 3: vorx::InitCharacteristicsQ6102(&row.setCharacteristics, 3, 3); break;
      case 4: vorx::InitCharacteristicsQ6101(&row.setCharacteristics, 4, 3); break;
      case 7: vorx::InitCharacteristicsQ6108(&row.setCharacteristics, 7, 3); break;
      case 32: vorx::InitCharacteristicsQ6150(&row.setCharacteristics, 32, 3); break;
      default: break;
    }
    row.stimPort = static_cast<std::uint16_t>(10 + i);
    vorx::PortToSetVector[row.stimPort] = &row;
    std::memcpy(row.hwid, "\x00\x01\x02\x10\x20\x30\x40\x50\x60\x02", 10);
    row.dn = 0x2000 + i;
    if ((b & 0x80) != 0) {
      const int next = (i + 1) % kRows;
      row.StimRedirectionIndex = next + 1;
      vorx::SetTable[static_cast<std::size_t>(next)].SetRedirectionIndex = i + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    vorx::RegisterVorxHandlers();
    return true;
  }();
  (void)registered;
  if (size < kRows) return 0;
  Prepare(data);
  std::size_t at = kRows;
  while (at + 1 < size) {
    const int set_index = data[at++] % kRows;
    const std::size_t left = size - at;
    std::size_t length = left >= 2 ? data[at + 1] : left;
    if (length > left) length = left;
    if (length < 2) break;
    std::vector<std::uint8_t> message(data + at, data + at + length);
    message[1] = static_cast<std::uint8_t>(length);
    vorx::SetHandler(set_index, message.data());
    at += length;
  }
  return 0;
}
