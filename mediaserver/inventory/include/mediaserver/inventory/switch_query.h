#pragma once
// The start-up switch query (the core's software version and the client
// addresses it assigned, handed to the resource manager), the switch
// configuration and platform information requests, and the default-gateway
// watch.

#include <cstdint>
#include <span>

#include "mediaserver/server/client.h"
#include "platform/clock.h"

namespace kvt::zbm {

// Before the pipe opens, as the internal client: 0, or 1450 when no client
// address came. Its waits for the core's answers are on `clock`.
int SwitchQueryAtStartup(clock::Clock& clock = clock::Default());
// The internal client's receiver during the query.
int SwitchQueryCallback(std::span<const std::uint8_t> message);

// Requests 0x01 and 0x02 (rows of the request table).
int ReqSwitchConfiguration(ClientRecord* client);
int ReqPlatformInformation(ClientRecord* client);

// Hands the server requests 0x01 and 0x02; app/ calls it at start-up.
void InventoryHandlersRegister();

// The gateway-watch slot of the timer table: every 60 s while a client
// watches the platform.
void IpWatchTimerTick();

}  // namespace kvt::zbm
