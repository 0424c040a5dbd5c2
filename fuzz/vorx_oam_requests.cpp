// VORX's OAM requests: any bytes of 3 to 392 as one request, with a few core
// clients known. Every request but 99 is answered, with a reply whose length
// word is its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/bytes.h"
#include "termproxy/oam/oam.h"

namespace {
std::vector<kvt::vorx::OamCoreClient> Clients() { return {{0x2201, 1}, {0, 0}, {0x2299, 3}}; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvt::vorx;
  if (size < kOamHead || size > kOamMaxRequest) return 0;
  // The feature table's reload reads the registry: not a matter of bytes.
  if (data[2] == oam::kReloadFeatures) return 0;
  static const bool registered = [] {
    OamCalls calls;
    calls.core_clients = Clients;
    RegisterOamCalls(calls);
    return true;
  }();
  (void)registered;
  OamSession session;
  const std::vector<std::uint8_t> reply = HandleOamRequest(session, data, size);
  if (data[2] == oam::kPxq) return 0;
  if (reply.size() < kOamReplyHead || kvt::bytes::ReadLe16(reply.data()) != reply.size()) std::abort();
  return 0;
}
