#pragma once
// The requests that go straight to the resource manager or to the DSP
// configuration of the switch link (client address, UDP ports, FW
// resources, limits, configurations, default gateway codec), the hardware
// events of the switch link with their start-up checks, and the resource
// manager's notices to the monitoring clients.

#include <cstdint>
#include <span>

#include "mediaserver/server/client.h"

namespace kvt::zbm {

int ReqClientAddressAssign(ClientRecord* client);   // 0x31
int ReqClientAddressFree(ClientRecord* client);     // 0x32
int ReqUdpPortsAssign(ClientRecord* client);        // 0x41
int ReqUdpPortsFree(ClientRecord* client);          // 0x42
int ReqResourceLimits(ClientRecord* client);        // 0x45
int ReqFwResourcesReserve(ClientRecord* client);    // 0x51
int ReqFwResourcesRelease(ClientRecord* client);    // 0x52
int ReqFwResourcesModify(ClientRecord* client);     // 0x53
int ReqFwResourcesQuery(ClientRecord* client);      // 0x54
int ReqRmConfigurationQuery(ClientRecord* client);  // 0x61
int ReqRmConfigurationSave(ClientRecord* client);   // 0x62
int ReqRmActiveConfigurationGet(ClientRecord* client);  // 0x63
int ReqRmActiveConfigurationSet(ClientRecord* client);  // 0x64
int ReqDspConfigurationQuery(ClientRecord* client);     // 0x65
int ReqDspConfigurationSave(ClientRecord* client);      // 0x66
int ReqDefaultGwCodecGet(ClientRecord* client);         // 0x68
int ReqDefaultGwCodecSet(ClientRecord* client);         // 0x69

// ZebCsi callback 5: checks a hardware description against what this
// program runs on (a failure records the start-up abort and is returned),
// and hands every event that passes to the resource manager, completing the
// request the manager says is finished.
int CsiHardwareEventCallback(std::span<const std::uint8_t> record);
// Three information lines of the card's layout; 87 for a null record.
int HardwareLayoutLog(std::span<const std::uint8_t> record);
// The manager's notices (0x2040 to 0x2042, 0x2060) to their monitor sets; 13
// for any other code or an empty set.
int RmNotifyCallback(std::span<const std::uint8_t> notice);

// Hands the server these requests and the manager its notice callback;
// app/ calls it at start-up.
void ResourcesHandlersRegister();

}  // namespace kvt::zbm
