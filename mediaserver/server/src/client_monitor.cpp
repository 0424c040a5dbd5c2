/*
 * Builds the notices that tell monitoring clients who is present and who has left, and serves the
 * request that subscribes to them. A new subscriber first gets a count and then one entry per
 * connected record; later entries and departures are sent by the dispatcher, which uses the same
 * two builders.
 */
#include "mediaserver/server/client_monitor.h"

#include <algorithm>

#include "mediaserver/server/pipe_server.h"
#include "mediaserver/server/request_log.h"

namespace kvt::zbm {
namespace {

std::vector<std::uint8_t> Notice(std::uint16_t code, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> notice;
  zbmwire::EncodeNotice(code, payload, &notice);
  return notice;
}

}  // namespace

std::vector<std::uint8_t> ClientEntryNotice(const ClientRecord& client, bool whole_field) {
  std::vector<std::uint8_t> payload;
  zbmwire::AppendU16(&payload, client.index);
  zbmwire::AppendU16(&payload, client.kind.load());
  const char* kind_name = client.kind_name.load();
  const std::string name = kind_name != nullptr ? std::string(kind_name) : client.display_name.Get();
  // For "Fax Server", ten characters, the field is 64 bytes when whole and 11 when cut. The copy
  // below stops at 63 characters, so a zero always ends the text.
  const std::size_t field = whole_field ? kNameSize : std::min(name.size(), kNameSize - 1) + 1;
  std::vector<std::uint8_t> text(field, 0);
  std::copy_n(name.begin(), std::min(name.size(), kNameSize - 1), text.begin());
  payload.insert(payload.end(), text.begin(), text.end());
  return Notice(zbmwire::notice::kClientEntry, payload);
}

std::vector<std::uint8_t> ClientGoneNotice(const ClientRecord& client) {
  std::vector<std::uint8_t> payload;
  zbmwire::AppendU16(&payload, client.index);
  return Notice(zbmwire::notice::kClientGone, payload);
}

int ReqMonitorClients(ClientRecord* client) {
  LogReq(client, "Monitor clients");
  // Joining comes before the listing, so a client that identifies while the list is being made is
  // still announced to the caller.
  SetAdd(g_client_monitors, client->index);
  std::uint16_t count = 0;
  for (const ClientRecord& record : g_clients) {
    if (record.connected.load() != 0) ++count;
  }
  std::vector<std::uint8_t> payload;
  zbmwire::AppendU16(&payload, count);
  // The response goes out before the entries, so the caller knows the count when the first one
  // arrives.
  ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(zbmwire::req::kMonitorClients), 0, payload);
  LogRsp(client, "Monitor clients - result = %ld", 0L);
  for (const ClientRecord& record : g_clients) {
    if (record.connected.load() != 0) ClientSendMessage(client, ClientEntryNotice(record, false));
  }
  return 0;
}

}  // namespace kvt::zbm
