#pragma once
// The monitoring requests beside 0x70: a client's resources (0x71), the DSP
// resource records (0x72), messages between clients (0x73) and the
// processor use (0x80). They run on the caller's pipe thread without an API
// mutex; each answers, then sends the current state as notices.

#include <cstdint>

#include "mediaserver/server/client.h"

namespace kvt::zbm {

// The most DSP list entries one 0x72 relays, so that a resource manager
// that never says "done" cannot keep the caller's thread.
inline constexpr unsigned kDspListMax = 92;

// 0x71, u16 client index: 87 for 32 or more, 13 for a record not connected;
// the caller joins that client's resource monitors, gets the count of its
// items, then one 0x2032 per item (an item without text is counted but not
// sent), with the RTP session notice of each media channel on RTP.
int ReqMonitorResources(ClientRecord* client);
// 0x72, u32 flags: bit 0 joins (set) or leaves DSP monitor set 1, bit 1
// does the same for set 2. Only a join sends the records: 0x2042 for each of
// DSPs 0 to 8 that the resource manager knows, 0x2040 for each DSP list entry.
int ReqMonitorDspResources(ClientRecord* client);
// 0x73, u32 target mask, u16 message kind, u16 length, data: 87 for a length
// beyond the data; notice 0x2038 to each connected target but the sender;
// 1168 when none got one.
int ReqClientMessageSend(ClientRecord* client);
// 0x80: the caller joins the usage monitors (0x2050 every second).
int ReqMonitorResourceUsage(ClientRecord* client);

// Hands the server requests 0x71 to 0x73 and 0x80; app/ calls it at start-up.
void MonitorHandlersRegister();

}  // namespace kvt::zbm
