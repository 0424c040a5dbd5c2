// A set's datagram as the dispatcher meets it: the message walk never leaves
// the datagram, and the dispatcher takes any payload, type and channel from
// any sender without reading past what arrived.
//
// Input: byte 0 the type, byte 1 the channel, byte 2 the sender (which of
// three known senders or a stranger), the rest the payload.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "termproxy/pelivox/dispatch.h"
#include "termproxy/sets/set_table.h"

namespace vorx = kvt::vorx;

namespace {

sockaddr_in Sender(int n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x0A070032u + static_cast<unsigned>(n % 2));
  a.sin_port = htons(static_cast<std::uint16_t>(n < 2 ? 51500 : 51000 + n));
  return a;
}

void LayOutRows() {
  vorx::InitSetTable();
  vorx::SetTableGuard guard(vorx::SetTableLock);
  const std::int16_t states[] = {vorx::set_state::kHello, vorx::set_state::kOnLine,
                                 vorx::set_state::kPortMapping, vorx::set_state::kHwidKnown};
  for (int i = 0; i < 4; ++i) {
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(i)];
    row.socket_address = Sender(i);
    vorx::SetRowState(row, states[i]);
  }
  vorx::HighestSetIndex = 3;
}

void Ignore(int, const std::uint8_t* message) {
  if (message[1] == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t length = std::min<std::size_t>(size - 3, vorx::kMaxDatagramPayload);
  // Exactly the bytes that arrived, so that a read past them is caught.
  std::vector<std::uint8_t> payload(data + 3, data + 3 + length);

  std::size_t walked = 0;
  vorx::WalkPelivoxMessages(payload.data(), payload.size(), [&](const std::uint8_t* message, std::size_t n) {
    if (message != payload.data() + vorx::kDatagramPrefix + walked ||
        message + n > payload.data() + payload.size()) {
      std::abort();
    }
    walked += n;
  });

  static const bool laid_out = (vorx::RegisterSetMessageHandler(&Ignore), true);
  (void)laid_out;
  LayOutRows();
  if (!payload.empty()) {
    vorx::DispatchRxDatagram(Sender(data[2] % 5), payload.data(), payload.size(), data[0], data[1], 0);
  }
  return 0;
}
