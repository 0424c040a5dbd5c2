// NETKIT's readers of registry value blocks: any bytes as a multi-string of
// addresses. What reads as a list writes back to a block that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netkit/value_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto entries = netkit::MultiSzEntries(data, size);
  for (const auto& e : entries) {
    if (e.empty() || e.find('\0') != std::string::npos) std::abort();
    (void)netkit::BoundAdapterName(e);
  }
  for (bool mask : {false, true}) {
    std::string shown;
    if (netkit::FormatStoredList(entries, mask, &shown) <= 0) continue;
    const std::string block = netkit::StoredListFromText(shown);
    std::string again;
    if (netkit::FormatStoredList(netkit::MultiSzEntries(block.data(), block.size()), mask, &again) <= 0 ||
        again != shown)
      std::abort();
  }
  return 0;
}
