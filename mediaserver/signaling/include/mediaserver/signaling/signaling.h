#pragma once
// Signalling channels on the switch link: the WELQ channel, stimulus
// channels and the line-dial channel, requests 0x11 to 0x16, the table of
// switch-link channels that media channels share, the two ZebCsi callbacks
// that bring switch-link events and data, and the texts of a stimulus
// channel.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mediaserver/server/client.h"
#include "outside/zbm_wire.h"

namespace kvt::zbm {

// The switch-link channel table, shared with media channels.
int CsiChannelOpenForSignaling(std::uint16_t type, std::uint16_t subtype, std::uint16_t* handle);
int CsiChannelReleaseSignaling(std::uint16_t handle);
int CsiChannelOpenForMedia(std::uint16_t parameter, std::uint16_t type, std::uint16_t* handle);
int CsiChannelReleaseMedia(std::uint16_t handle);
// The entry's TN, 0 for a handle outside 1 to 92.
std::uint16_t CsiChannelGetTn(std::uint16_t handle);

// Requests 0x11 to 0x16 (rows of the request table).
int ReqSignalingChannelOpen(ClientRecord* client);
int ReqSignalingChannelClose(ClientRecord* client);
int ReqSignalingChannelQuery(ClientRecord* client);
int ReqSignalingChannelConfigure(ClientRecord* client);
int ReqSignalingDataSend(ClientRecord* client);
int ReqSignalingChannelDetailsSet(ClientRecord* client);

// Releases the client's WELQ listener, stimulus channels and line-dial
// channel when it goes.
int SignalingReleaseClient(ClientRecord* client);

// ---- VDI channels --------------------------------------------------------------

// Requests 0x11 (types 3, 4 and 6), 0x12, 0x15 and 0x16 on a VDI channel are
// the VDI multiplexer's (vdi/), which hands its calls in at start-up; a call
// it has not handed in answers 50.
struct VdiCalls {
  int (*channel_open)(ClientRecord* client, std::uint16_t* handle) = nullptr;
  int (*channel_close)(ClientRecord* client, std::uint16_t handle) = nullptr;
  int (*data_send)(ClientRecord* client) = nullptr;
  int (*channel_details_set)(ClientRecord* client, std::uint16_t handle, std::uint16_t flags, std::string_view name,
                             zbmwire::Bytes block) = nullptr;
};
void SignalingVdiCallsSet(const VdiCalls& calls);

// Hands the server requests 0x11 to 0x16 and the release of a client's
// channels, and the tree the stimulus channels' texts; app/ calls it at
// start-up.
void SignalingHandlersRegister();

// ZebCsi callbacks 1 (driver event) and 2 (signalling data).
int CsiDriverEventCallback(std::span<const std::uint8_t> notice);
int CsiSignalingDataCallback(std::span<const std::uint8_t> notice);

// One information line: the prefix and "%02X " per byte, cut past 252
// characters. Callers test LogOptions bits 3, 4 or 5.
void LogHexDump(std::string_view prefix, std::span<const std::uint8_t> data);

// Texts of the tree view and the monitor notices.
int StimChannelText(char* buffer, std::size_t size, std::size_t index);
int DeviceNameByAddress(std::uint32_t address, std::uint16_t port, char* buffer, std::size_t size);
void AddressText(char* buffer, std::size_t size, const char* prefix, const zbmwire::StimDetails& details);

}  // namespace kvt::zbm
