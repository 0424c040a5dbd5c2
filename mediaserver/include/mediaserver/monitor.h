#pragma once
// What monitoring clients are told: the client entries and departures, and
// the changes of another client's resource items.

#include <cstdint>
#include <string_view>
#include <vector>

#include "mediaserver/client.h"

namespace kvt::zbm {

// Notice 0x2030: u16 index, u16 kind, the kind name or else the display
// name. `whole_field` sends all 64 bytes of the name field (at
// identification), else the name is cut after its NUL.
std::vector<std::uint8_t> ClientEntryNotice(const ClientRecord& client, bool whole_field);
// Notice 0x2031: u16 index.
std::vector<std::uint8_t> ClientGoneNotice(const ClientRecord& client);

// Sends 0x2032 (added), 0x2033 (changed) or 0x2034 (removed) about an item of
// `owner` to each of clients 0 to 30 in its resource-monitor mask. 87 for a
// null record or code 0, or an added or changed item without text; 13 for
// another code; else 0.
int MonitorItemNotify(ClientRecord* owner, std::uint16_t code, std::uint32_t item_id, std::string_view text);

// Request 0x70: the caller joins the client monitors and gets the number of
// connected records (the internal client counted), then one 0x2030 each.
int ReqMonitorClients(ClientRecord* client);

}  // namespace kvt::zbm
