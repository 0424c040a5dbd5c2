#pragma once
// The VDI multiplexer: the telephony core's messaging channel, opened as a
// stimulus channel of the internal client, carries up to 62 VDI channels.
// The multiplexer answers the core's polls, tells the channels' owners when
// messaging goes down and up, and moves data both ways (pieces of at most 51
// bytes out, reassembly of at most 520 bytes in).
//
// Every send to the core holds "VdiMuxStimMutex" (500 ms at most); data from
// the core arrives on the switch link's signalling-data thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvt::zbm {

inline constexpr std::size_t kVdiMaxSend = 70;
inline constexpr std::size_t kVdiReassemblyMax = 520;
inline constexpr std::uint64_t kVdiReadyTimeoutMs = 60000;

// At start-up (on_demand 0): 50 unless the switch release allows VDI; 1058
// when `StartVdiMux` (by default 1 when the resource manager's limits begin
// with a u16 that is not 0) is 0. On demand (1, from a type-6 open) the
// setting is not read. Then the messaging channel is opened and DB sent;
// any failure releases what the internal client holds.
int VdiMuxStart(int on_demand);
// Closes the messaging channel and clears the internal client; 0 when the
// multiplexer was not running.
int VdiMuxStop();
// The internal client's receiver: responses and the core's messages.
int VdiMuxCallback(std::span<const std::uint8_t> message);
// One message to the core on the messaging channel: 87 for none or more
// than 70 bytes, 6 while the channel is not open.
int VdiMuxSend(const std::uint8_t* data, std::size_t length);
// A message from the core, by its first byte.
int VdiMuxOnMessage(const std::uint8_t* data, std::size_t length);

// What the channels' side reads of the multiplexer.
bool VdiMessagingOpen();
bool VdiMessagingUp();
std::uint16_t VdiMessagingHandle();
// The pending result of the last send: 997 while unanswered.
std::uint32_t VdiPendingResult();

}  // namespace kvt::zbm
