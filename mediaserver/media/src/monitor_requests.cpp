/*
 * Serves the requests by which a client watches another client's resources, the DSPs or resource
 * usage, and the one by which it sends a message to other clients. MonitorHandlersRegister ties
 * each handler to its request code. The watch handlers put the client into a shared set, kept as
 * one bit per client, and answer; where current state is to be sent, it follows the answer as
 * notices. A client message goes the other way round: the targets get their notices first, because
 * the sender's answer depends on whether there was a target.
 */
#include "mediaserver/media/monitor_requests.h"

#include <array>
#include <string>
#include <vector>

#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/media/media_channels.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/server/request_log.h"
#include "mediaserver/tree/tree_model.h"
#include "outside/zebresmgr.h"
#include "platform/bytes.h"
#include "platform/sync.h"

namespace kvt::zbm {
namespace {

constexpr std::size_t kMessageHeadSize = 8;  // u32 mask, u16 kind, u16 length

// Neither a failed encoding nor a failed send is reported, so a loop over several items or clients
// carries on past it.
void SendNotice(ClientRecord* to, std::uint16_t code, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> notice;
  if (zbmwire::EncodeNotice(code, payload, &notice) == 0) ClientSendMessage(to, notice);
}

void Answer(ClientRecord* client, std::uint16_t code, int result, zbmwire::Bytes payload = {}) {
  ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(code), static_cast<std::uint32_t>(result),
                  payload);
}

// The items of a client in the order monitors get them: type and index.
std::vector<std::pair<int, std::uint32_t>> ItemsOf(const ClientRecord& owner) {
  // The list is a snapshot taken under the resource lock. Callers build texts and send after it is
  // released, so an item may be gone by then.
  std::vector<std::pair<int, std::uint32_t>> items;
  std::lock_guard<std::mutex> lock(owner.resource_lock);
  const ClientResources& res = owner.res;
  if (res.welq_listener != 0) items.emplace_back(kTreeWelq, 0);
  if (res.lad != 0) items.emplace_back(kTreeAddress, 0);
  for (std::uint32_t i = 0; i < kStimSlots; ++i)
    if (res.stim[i].handle != 0) items.emplace_back(kTreeStimulus, i);
  for (std::uint32_t i = 0; i < kMediaSlots; ++i)
    if (res.media[i].handle != 0) items.emplace_back(kTreeMedia, i);
  for (std::uint32_t i = 0; i < kVdiSlots; ++i)
    if (res.vdi[i].handle != 0) items.emplace_back(kTreeVdi, i);
  return items;
}

}  // namespace

int ReqMonitorResources(ClientRecord* client) {
  std::uint16_t n = 0xFFFF;
  const bool decoded = zbmwire::GetU16(RequestPayload(*client), 0, &n);
  LogReq(client, "Monitor resources - client %d", decoded ? n : -1);
  int result = 0;
  // An index outside the client table is a bad parameter, while a valid index with nobody
  // connected is bad data. The range test must come first, as the second test indexes the table.
  if (!decoded || n >= kClientCount) {
    result = err::kInvalidParameter;
  } else if (g_clients[n].connected.load() == 0) {
    result = err::kInvalidData;
  }
  if (result != 0) {
    Answer(client, zbmwire::req::kMonitorResources, result);
    LogRsp(client, "Monitor resources - result = %ld", static_cast<long>(result));
    return result;
  }
  ClientRecord& owner = g_clients[n];
  // The client joins before the snapshot is taken. The other order would lose an item added in
  // between; this one can at worst report it twice.
  owner.resource_monitors.fetch_or(ClientBit(client->index));
  const auto items = ItemsOf(owner);
  std::vector<std::uint8_t> count;
  // Counts every item, even one that has no text and is skipped below, so fewer notices than this
  // number may follow.
  zbmwire::AppendU16(&count, static_cast<std::uint16_t>(items.size()));
  Answer(client, zbmwire::req::kMonitorResources, 0, count);
  LogRsp(client, "Monitor resources - result = %ld", 0L);
  for (const auto& [type, index] : items) {
    std::string text;
    if (ResourceItemText(owner, type, index, &text) == 0 && !text.empty()) {
      // With its terminator the text takes at most 128 bytes: one of 200 characters is cut to 127.
      // It follows the 16-bit owner index and the 32-bit item id.
      text.resize(std::min<std::size_t>(text.size(), 127));
      std::vector<std::uint8_t> payload;
      zbmwire::AppendU16(&payload, owner.index);
      zbmwire::AppendU32(&payload, ResourceItemId(type, index));
      payload.insert(payload.end(), text.begin(), text.end());
      payload.push_back(0);
      SendNotice(client, zbmwire::notice::kResourceItemAdded, payload);
    }
    // A media item is followed by its session notice. A channel without a running RTP session
    // makes this call fail and send nothing, which is fine here.
    if (type == kTreeMedia) RtpSessionNotifyClient(client, static_cast<std::uint16_t>(index));
  }
  return 0;
}

int ReqMonitorDspResources(ClientRecord* client) {
  std::uint32_t flags = 0;
  const bool decoded = zbmwire::GetU32(RequestPayload(*client), 0, &flags);
  LogReq(client, "Monitor DSP resources");
  if (!decoded) {
    Answer(client, zbmwire::req::kMonitorDspResources, err::kInvalidParameter);
    LogRsp(client, "Monitor resources - result = %ld", static_cast<long>(err::kInvalidParameter));
    return err::kInvalidParameter;
  }
  const std::uint32_t bit = ClientBit(client->index);
  // The previous value of the set tells a new member from an old one. If flags 2 is sent twice,
  // the second call finds the bit already there, `joined2` is false, and the records are not sent
  // again. A clear flag takes the client out of that set.
  const bool joined1 = (flags & 1) != 0 && (g_dsp_monitors1.fetch_or(bit) & bit) == 0;
  const bool joined2 = (flags & 2) != 0 && (g_dsp_monitors2.fetch_or(bit) & bit) == 0;
  if ((flags & 1) == 0) SetRemove(g_dsp_monitors1, client->index);
  if ((flags & 2) == 0) SetRemove(g_dsp_monitors2, client->index);
  RmMonitorFlagsUpdate();
  Answer(client, zbmwire::req::kMonitorDspResources, 0);
  LogRsp(client, "Monitor resources - result = %ld", 0L);
  zebresmgr::ResourceManager* rm = Rm();
  // Without a resource manager the client keeps its membership but gets no records.
  if (rm == nullptr || (!joined1 && !joined2)) return 0;
  // Serialised with the hardware callback and the pending requests.
  ApiMutexLock(kMutexRmDsp, sync::kInfinite);
  if (joined2) {
    // The number at the start of the record asks for one DSP. One that the manager does not know
    // is skipped and the search goes on.
    for (std::uint16_t number = 0; number < zebresmgr::kDspStateRecords; ++number) {
      std::array<std::uint8_t, zebresmgr::kDspStateRecordSize> record{};
      bytes::WriteLe16(record.data(), number);
      if (rm->DspMonitorState(record.data()) == 0)
        SendNotice(client, zbmwire::notice::kDspMonitorState, {record.begin(), record.end()});
    }
  }
  if (joined1) {
    std::array<std::uint8_t, zebresmgr::kDspListRecordSize> record{};
    // Ends when the manager has no more entries, or at kDspListMax if it never says so. The record
    // buffer is larger than an entry, and only the entry part is sent.
    for (unsigned i = 0; i < kDspListMax && rm->DspMonitorListNext(record.data()) == 0; ++i)
      SendNotice(client, zbmwire::notice::kDspMonitorList,
                 {record.begin(), record.begin() + zebresmgr::kDspListEntrySize});
  }
  ApiMutexUnlock(kMutexRmDsp);
  return 0;
}

int ReqClientMessageSend(ClientRecord* client) {
  LogReq(client, "client message send");
  const zbmwire::Bytes payload = RequestPayload(*client);
  std::uint32_t mask = 0;
  std::uint16_t kind = 0, length = 0;
  // Stays kNotFound unless at least one connected client other than the sender is in the mask.
  int result = err::kNotFound;
  // The order of these tests matters: once the length at offset 6 has been read, the payload holds
  // at least 8 bytes and the subtraction cannot wrap. A length of 3 with 2 data bytes fails, as 3
  // > 10 - 8.
  if (!zbmwire::GetU32(payload, 0, &mask) || !zbmwire::GetU16(payload, 4, &kind) ||
      !zbmwire::GetU16(payload, 6, &length) || length > payload.size() - kMessageHeadSize) {
    result = err::kInvalidParameter;
  } else {
    std::vector<std::uint8_t> message;
    zbmwire::AppendU16(&message, client->index);
    zbmwire::AppendU16(&message, kind);
    zbmwire::AppendU16(&message, length);
    message.insert(message.end(), payload.begin() + kMessageHeadSize, payload.begin() + kMessageHeadSize + length);
    for (std::uint16_t i = 0; i < kPipeClients; ++i) {
      if ((mask & ClientBit(i)) == 0 || i == client->index || g_clients[i].connected.load() == 0) continue;
      SendNotice(&g_clients[i], zbmwire::notice::kClientMessage, message);
      result = 0;
    }
  }
  Answer(client, zbmwire::req::kClientMessageSend, result);
  LogRsp(client, "client message send - result = %ld", static_cast<long>(result));
  return result;
}

int ReqMonitorResourceUsage(ClientRecord* client) {
  LogReq(client, "Monitor resource usage");
  // No payload is read, and joining again changes nothing.
  SetAdd(g_usage_monitors, client->index);
  Answer(client, zbmwire::req::kMonitorResourceUsage, 0);
  LogRsp(client, "Monitor resource usage - result = %ld", 0L);
  return 0;
}

void MonitorHandlersRegister() {
  RequestHandlerSet(zbmwire::req::kMonitorResources, ReqMonitorResources);
  RequestHandlerSet(zbmwire::req::kMonitorDspResources, ReqMonitorDspResources);
  RequestHandlerSet(zbmwire::req::kClientMessageSend, ReqClientMessageSend);
  RequestHandlerSet(zbmwire::req::kMonitorResourceUsage, ReqMonitorResourceUsage);
}

}  // namespace kvt::zbm
