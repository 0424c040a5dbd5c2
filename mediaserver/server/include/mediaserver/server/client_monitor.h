#pragma once
// What the client monitors (request 0x70) are told: the client entries and
// departures.

#include <cstdint>
#include <vector>

#include "mediaserver/server/client.h"

namespace kvt::zbm {

// Notice 0x2030: u16 index, u16 kind, the kind name or else the display
// name. `whole_field` sends all 64 bytes of the name field (at
// identification), else the name is cut after its NUL.
std::vector<std::uint8_t> ClientEntryNotice(const ClientRecord& client, bool whole_field);
// Notice 0x2031: u16 index.
std::vector<std::uint8_t> ClientGoneNotice(const ClientRecord& client);

// Request 0x70: the caller joins the client monitors and gets the number of
// connected records (the internal client counted), then one 0x2030 each.
int ReqMonitorClients(ClientRecord* client);

}  // namespace kvt::zbm
