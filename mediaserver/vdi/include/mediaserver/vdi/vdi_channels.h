#pragma once
// The VDI channels of the VDI multiplexer: what requests 0x11, 0x12, 0x15 and
// 0x16 do on them, their release when a client goes, the data the core sends
// them and their texts in the tree. Handles are 0xF000 + channel; channel 61
// is the "UIP" channel, which the core calls 0xFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mediaserver/server/client.h"
#include "outside/zbm_wire.h"

namespace kvt::zbm {

inline constexpr std::uint16_t kVdiHandleBase = 0xF000;
inline constexpr std::size_t kVdiChannels = 62;
inline constexpr std::uint8_t kVdiUipChannel = 61;
inline constexpr std::uint8_t kVdiUipWire = 0xFF;

// Request 0x11 with a VDI type (3: channel 0; 4: 1 to 60, the lowest free
// without a number; 6: channel 61). 110 while the messaging channel is not
// open (a type-6 open starts the multiplexer first), 21 while messaging is
// not up; 1242, 170, 259, 87 and 13 as the table of channels gives.
int VdiChannelOpen(ClientRecord* client, std::uint16_t* handle);
// 6 for a handle that is not the client's; the core is told (close message).
int VdiChannelClose(ClientRecord* client, std::uint16_t handle);
// Request 0x15 on a VDI handle: the first 4 data bytes are the sub-header,
// the rest goes in pieces of at most 51 bytes.
int VdiDataSend(ClientRecord* client);
// Request 0x16 on a VDI handle; 6 unless the client owns the channel.
int VdiChannelDetailsSet(ClientRecord* client, std::uint16_t handle, std::uint16_t flags, std::string_view name,
                         zbmwire::Bytes block);
int VdiReleaseClient(ClientRecord* client);
// Data from the core for a channel (0xFF: 61): notice 0x2011 to its owner.
// 87 for no owner or data, 13 above 520 bytes.
int VdiDataReceived(std::uint8_t channel, const std::uint8_t* data, std::size_t length);
// Notice 0x2010 {handle, messaging up} to each connected owner.
int VdiStatusBroadcast();
// Frees every channel without telling anyone (the multiplexer's stop).
void VdiChannelsClear();

// "VDI %X" (the handle) or "VDI UIP", with the address of a gateway's
// channel and the name; 87 outside 0-61 or for a buffer under 10.
int VdiChannelText(char* buffer, std::size_t size, std::size_t channel);
// "IP Trunk %d" for the gateway channel 1-61 with that address and port;
// 1168 when there is none.
int IpTrunkText(std::uint32_t address, std::uint16_t port, char* buffer, std::size_t size);

// Hands signaling/ the VDI requests, the server the release of a client's
// VDI channels and the tree the VDI items' texts; app/ calls it at start-up.
void VdiHandlersRegister();

}  // namespace kvt::zbm
