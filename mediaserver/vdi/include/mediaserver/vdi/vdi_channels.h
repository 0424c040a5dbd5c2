#pragma once
// The VDI channels of the VDI multiplexer: what requests 0x11, 0x12, 0x15 and
// 0x16 do on them, their release when a client goes, and their texts in the
// tree. Handles are 0xF000 + channel.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mediaserver/server/client.h"
#include "outside/zbm_wire.h"

namespace kvt::zbm {

// Not built yet: each answers 50, so that every VDI request is answered as
// not available.
int VdiChannelOpen(ClientRecord* client, std::uint16_t* handle);
int VdiChannelClose(ClientRecord* client, std::uint16_t handle);
int VdiDataSend(ClientRecord* client);
int VdiChannelDetailsSet(std::uint16_t handle, std::uint16_t flags, std::string_view name, zbmwire::Bytes block);
int VdiReleaseClient(ClientRecord* client);
int VdiChannelText(char* buffer, std::size_t size, std::size_t channel);

// Hands signaling/ the VDI requests, the server the release of a client's VDI
// channels (after its signalling channels) and the tree the VDI items' texts;
// app/ calls it at start-up.
void VdiHandlersRegister();

}  // namespace kvt::zbm
