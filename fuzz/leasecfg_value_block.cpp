// The DHCP server's option value blocks as LEASECFG reads them from the
// registry: whatever the bytes, a reader answers within the block or refuses it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "value_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace block = kvt::leasecfg::block;
  const std::vector<std::uint8_t> b(data, data + size);
  auto header = block::ReadHeader(b);
  if (header && (header->size > size || header->size < block::kHeader)) std::abort();
  if (auto a = block::ReadAddresses(b); a && (!header || 16 + 4 * a->size() > header->size)) std::abort();
  if (auto bin = block::ReadBinary(b); bin && (!header || 20 + bin->size() > header->size)) std::abort();
  if (auto s = block::ReadString(b)) {
    // A text read back stores as a block that reads the same.
    if (block::ReadString(block::String(*s)) != *s) std::abort();
  }
  if (block::ReadNumber(b) && (!header || header->size != 24)) std::abort();
  return 0;
}
