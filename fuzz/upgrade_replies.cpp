// The server's replies the wizard reads: health check, upgrade status,
// summary and the status poll's grammar.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upgradewizard/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvt::upgrade;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)ParsePrepReply(body);
  (void)ParseUpgradeStatus(body);
  (void)ParseSummaryReply(body);
  (void)ParseProgressReply(body);
  return 0;
}
