// The core's side of the switch link: any frames from the library and any
// control lines leave the emulator consistent and every frame it sends back
// well formed.
//
// Input: records of {u8 what (even: a frame, odd: a control line), u16
// length, bytes}; a hello comes first so that every request is reachable.

#include <cstdlib>

#include "sim/core_emulator.h"

using kvt::sim::Bytes;
namespace wire = kvt::zebcsi::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvt::sim::CoreOptions options;
  options.journal_on_file = false;
  kvt::sim::CoreEmulator core(options);
  core.LinkUp([](const Bytes& frame) {
    wire::Frame f;
    if (!wire::Decode(frame, &f)) std::abort();  // the core never sends a malformed frame
    return true;
  });
  core.HandleFrame(wire::Encode(wire::kHello, 1, kvt::bytes::Writer{}.U32(wire::kVersion).Take()));
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t what = data[pos];
    size_t length = static_cast<size_t>(data[pos + 1] | data[pos + 2] << 8);
    pos += 3;
    if (length > size - pos) length = size - pos;
    if (what % 2 == 0) {
      core.HandleFrame(std::span(data + pos, length));
    } else {
      core.Command(std::string_view(reinterpret_cast<const char*>(data + pos), length));
    }
    pos += length;
  }
  for (const auto& c : core.Channels()) {
    if (c.tn == 0) std::abort();  // a TN is never 0
  }
  return 0;
}
