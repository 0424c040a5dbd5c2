// Media channels: the table, requests 0x21 to 0x27, a client's release, and
// the loading and unloading of a channel's DSP task through the resource
// manager, with the delayed unload of T.38 tasks.

#include "mediaserver/media/media_channels.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/drivers/driver_channels.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/server/request_log.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/tree/tree_model.h"
#include "media_rows.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace kvt::zbm {

// The shared table behind the code below. A row's index is the handle of its first switch-link
// channel minus 1, so handle 1 is row 0 and handle 92 is row 91. Open fills a row, configure
// either changes it at once or leaves it pending until MediaConfigureComplete, and close clears
// it. Its fields are guarded by the lock of the same index, while the client's own list of handles
// is guarded by that client's resource_lock.
std::array<MediaChannelRecord, kMediaRows> g_media_rows;

namespace {

// Recursive because locked code calls functions that lock the same row again: CloseRow holds the
// lock while MediaChannelRelease calls MediaTaskStop, which takes it too. With a plain mutex that
// path would deadlock.
std::array<std::recursive_mutex, kMediaRows> g_row_locks;

// Client kinds with channel types of their own.
constexpr std::uint16_t kKindWan = 6, kKindDect = 7, kKindTone = 10;
constexpr std::uint16_t kCsiTypeVoice = 0, kCsiTypeWan = 2, kCsiTypeDect = 3, kCsiTypeTone = 5;
// The number of usable bits in a WAN client's channel mask, bits 0 to 27. The same number also
// serves as the channel parameter when no bit is left.
constexpr std::uint32_t kWanMaskBits = 28;

// Configure: payload offsets and flags.
constexpr std::size_t kConfigAt = 2, kResourcesAt = 75, kFlagsAt = 79, kConfigurePayload = 83;
// The three flags that can touch the task itself. The other bits inside 0x3F are used as literals:
// 0x8 for the connection, 0x10 for the stop conditions and 0x20 for the volume.
constexpr std::uint32_t kFlagTask = 0x1, kFlagCaps = 0x2, kFlagStream = 0x4, kFlagsAll = 0x3F;

// The query's answer.
constexpr std::uint32_t kTasks64 = 0x1580001F, kTasks256 = 0x18000000, kTasksOther = 0x10000000;

// One unload that waits for its delay. The generation is the row's at the time of queuing, and the
// tag names the configure request that still has to be answered.
struct T38Slot {
  std::uint64_t tick = 0;
  int row = -1;  // -1: free
  std::uint32_t generation = 0;
  RequestTag tag = 0;
};
// Taken after a row lock in MediaTaskStart, so code that holds this mutex must not go on to take a
// row lock.
std::mutex g_ring_mutex;
std::array<T38Slot, kT38RingSlots> g_ring;
// Both indexes go round the ring. Entries are queued in time order, so the one at the read index
// is the oldest, and a used slot at the write index means that the ring is full.
std::size_t g_ring_write = 0, g_ring_read = 0;

// Sends the answer under the id and code of the client's current request and returns the result
// unchanged, so that a handler sends the same code that it returns.
int Answer(ClientRecord* client, int result, zbmwire::Bytes payload = {}) {
  ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(RequestCode(*client)),
                  static_cast<std::uint32_t>(result), payload);
  return result;
}

std::vector<std::uint8_t> HandleBytes(std::uint16_t handle) { return bytes::Writer{}.U16(handle).Take(); }

// A payload too short for a handle gives 0, which is outside the valid range, so the handle checks
// of the callers turn it down without a length check of their own.
std::uint16_t PayloadHandle(const ClientRecord* client) {
  const zbmwire::Bytes p = RequestPayload(*client);
  return p.size() >= 2 ? bytes::ReadLe16(p.data()) : 0;
}

bool UseResourceManager() { return (g_use_resource_manager.load() & 1) != 0 && Rm() != nullptr; }

// The caps a request gives its task: for a voice codec bits 0 and 1 follow
// the stream flags' encoding and decoding.
std::uint32_t RequestCaps(const MediaChannelConfig& c) {
  // The stored caps are the result of this function, so later comparisons must use it too. For
  // G729 with caps 0x7 and encoding alone (stream bits 0x1), the result is 0x4 | 0x1 = 0x5. Other
  // task types keep their caps as sent.
  if (!IsVoiceCodec(c.task_type)) return c.caps;
  return (c.caps & ~0x3u) | (c.stream_flags & kStreamCoding);
}

// The generation survives the clearing. If it went back to 0, the next open could reach a number
// that a waiting T.38 unload still holds, and that unload would hit the new channel.
void ClearRow(std::size_t row) {
  RowLock lock = LockRow(row);
  const std::uint32_t generation = g_media_rows[row].generation;
  g_media_rows[row] = {};
  g_media_rows[row].generation = generation;
}

// Undoes what open did on the client's side: the tree item goes first, then the handle in the
// client's own list, under the client's lock and not the row's.
void ClearSlot(ClientRecord* client, std::size_t row) {
  TreeResourceRemove(client, kTreeMedia, static_cast<std::uint32_t>(row));
  std::lock_guard<std::mutex> lock(client->resource_lock);
  client->res.media[row] = {};
}

// Releases the row's channels and, when asked, its reservation, and frees
// the row; the release's result.
int CloseRow(ClientRecord* client, std::size_t row, bool release_bandwidth) {
  const int rc = [&] {
    RowLock lock = LockRow(row);
    return MediaChannelRelease(row);
  }();
  // When the release fails, the row, the client's slot and the reservation all stay as they are,
  // so the channel still belongs to the client and can be closed again.
  if (rc != 0) return rc;
  std::uint16_t category = 0, count = 0;
  {
    // Read before ClearRow wipes them. The release has zeroed the handles but not csi_count, so
    // the count is still the number of channels reserved at open.
    RowLock lock = LockRow(row);
    category = g_media_rows[row].category;
    count = g_media_rows[row].csi_count;
  }
  if (release_bandwidth && UseResourceManager()) Rm()->BandwidthRelease(ClientId(*client), category, count);
  ClearRow(row);
  ClearSlot(client, row);
  return 0;
}

}  // namespace

// The index is not checked here; callers must have tested the handle or row before they lock.
RowLock LockRow(std::size_t row) { return RowLock(g_row_locks[row]); }
bool IsMediaHandle(std::uint16_t handle) { return handle >= 1 && handle <= kMediaRows; }

const char* TaskTypeText(std::uint32_t task_type) {
  switch (task_type) {
    case kTaskSbc: return "SBC";
    case kTaskG711U: return "G711U";
    case kTaskG711A: return "G711A";
    case kTaskG723: return "G723";
    case kTaskG729: return "G729";
    case kTaskT38: return "T38";
    case kTaskFax: return "Fax";
    case kTaskAsr: return "ASR";
    case kTaskDectS: return "DECT S";
    case kTaskDectP: return "DECT P";
    case kTaskWan: return "WAN";
    default: return nullptr;
  }
}

// A handle outside the table gives 0, the same answer as a channel without a task.
std::uint32_t MediaChannelGetTaskType(std::uint16_t handle) {
  if (!IsMediaHandle(handle)) return 0;
  RowLock lock = LockRow(handle - 1u);
  return g_media_rows[handle - 1u].config.task_type;
}

int MediaChannelCheckOwner(std::uint16_t handle, const ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  if (!IsMediaHandle(handle)) return err::kInvalidHandle;
  RowLock lock = LockRow(handle - 1u);
  const MediaChannelRecord& r = g_media_rows[handle - 1u];
  // Both the record's address and the stored client reference must match, so a row opened under
  // another reference is refused even if the address is the same.
  return r.owner == client && r.owner_ref == RefOf(*client) ? 0 : static_cast<int>(err::kInvalidHandle);
}

// Stops the task (no answer wanted) and releases the switch-link channels
// from the last to the first. Called with the row locked.
int MediaChannelRelease(std::size_t row) {
  if (row >= kMediaRows) return err::kInvalidParameter;
  MediaChannelRecord& r = g_media_rows[row];
  if (r.csi[0] == 0) return err::kInvalidParameter;
  // The task goes first, because MediaTaskStop needs the first channel's handle and returns 87
  // once it is 0. Its result is not looked at: the channels are released even if the manager
  // refuses the stop.
  if (r.HasTask()) {
    zebresmgr::RmCompletion completion{};
    MediaTaskStop(row, 0, &completion);
  }
  int first = 0;
  // The test lowers the unsigned index before use, so the loop runs from 15 to 0 without wrapping.
  // A handle is zeroed after a successful release, and the result of index 0 becomes the
  // function's.
  for (std::size_t i = kMaxCsiPerChannel; i-- > 0;) {
    if (r.csi[i] == 0) continue;
    const int rc = CsiChannelReleaseMedia(r.csi[i]);
    if (rc == 0) r.csi[i] = 0;
    if (i == 0) first = rc;
  }
  return first;
}

// ---- Open and close ----------------------------------------------------------------

int ReqMediaChannelOpen(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const zbmwire::Bytes p = RequestPayload(*client);
  // A payload that is too short reads as zeros here so that the request can still be logged; the
  // length check below then rejects it.
  const std::uint32_t bandwidth = p.size() >= 4 ? bytes::ReadLe32(p.data()) : 0;
  std::uint32_t id = p.size() >= 8 ? bytes::ReadLe32(p.data() + 4) : 0;
  LogReq(client, "media channel open - bandwidth = %d kbps, ID = %X", static_cast<int>(bandwidth), id);

  std::uint16_t type = kCsiTypeVoice, category = 0;
  // The client's kind picks the switch-link channel type and the category under which bandwidth is
  // reserved. Kinds not listed get voice channels and category 0.
  switch (client->kind.load()) {
    case kKindWan: type = kCsiTypeWan, category = 1; break;
    case kKindDect: type = kCsiTypeDect, category = 1; break;
    case kKindTone: type = kCsiTypeTone, category = 2; break;
    default: break;
  }
  std::uint16_t n = 0;
  int result = 0;
  if (p.size() < 8) {
    result = err::kInvalidParameter;
  } else if (bandwidth == 64) {
    // A single channel takes the ID as a 16-bit parameter, so a larger one is refused. For a WAN
    // client the ID is a bit mask and may use higher bits.
    if (id > 0xFFFF && type != kCsiTypeWan) result = err::kInvalidParameter;
    n = 1;
  } else if (bandwidth >= 65 && bandwidth <= 1024) {
    if ((id != 0 && type != kCsiTypeWan) || type == kCsiTypeTone) result = err::kInvalidData;
    // The division rounds down: 384 kbps gives 6 channels, 100 gives 1. The upper limit of 1024
    // gives 16, exactly the number of handles a row can hold.
    n = static_cast<std::uint16_t>(bandwidth / 64);
  } else {
    result = err::kInvalidParameter;
  }
  const std::uint32_t client_id = ClientId(*client);
  bool reserved = false;
  // Bandwidth is reserved before a channel is opened, so a refusal by the manager leaves no
  // channels to undo. Without the manager, the open goes ahead unreserved.
  if (result == 0 && UseResourceManager()) {
    result = static_cast<int>(Rm()->BandwidthReserve(client_id, category, n));
    if (result != 0 && type == kCsiTypeDect) {
      // A DECT client may fall back on ordinary voice channels.
      category = 0;
      // Type and category change together: the channels are opened as voice, and the category
      // saved in the row must be the one reserved, since the release passes it back to the
      // manager.
      type = kCsiTypeVoice;
      result = static_cast<int>(Rm()->BandwidthReserve(client_id, category, n));
    }
    reserved = result == 0;
  }
  std::uint16_t first = 0;
  for (std::uint16_t i = 0; result == 0 && i < n; ++i) {
    std::uint16_t parameter = 0;
    if (type == kCsiTypeWan) {
      parameter = static_cast<std::uint16_t>(kWanMaskBits);
      // Takes the lowest set bit as this channel's parameter and clears it for the next round. An
      // ID of 0x0A with 128 kbps gives 1 to the first channel and 3 to the second; a third channel
      // would find no bit and get 28.
      for (std::uint32_t bit = 0; bit < kWanMaskBits; ++bit) {
        if ((id & (1u << bit)) != 0) {
          parameter = static_cast<std::uint16_t>(bit);
          id &= ~(1u << bit);
          break;
        }
      }
    } else if (n == 1) {
      // Wider non-WAN channels skip this and pass 0, since their ID had to be 0 to get here.
      parameter = static_cast<std::uint16_t>(id & 0xFFFF);
    }
    std::uint16_t handle = 0;
    result = CsiChannelOpenForMedia(parameter, type, &handle);
    // The handle becomes a table index, so one outside 1 to 92 is given back at once and the open
    // fails.
    if (result == 0 && !IsMediaHandle(handle)) {
      CsiChannelReleaseMedia(handle);
      result = err::kInvalidData;
    }
    if (result != 0) break;
    if (i == 0) {
      // The first handle names the whole media channel. Its row is cleared before any handle is
      // stored, which drops what an earlier use left there.
      first = handle;
      ClearRow(first - 1u);
    }
    RowLock lock = LockRow(first - 1u);
    // Handles fill the array from index 0 without gaps. Other code relies on this and stops at the
    // first 0.
    g_media_rows[first - 1u].csi[i] = handle;
  }
  if (result != 0) {
    // A failed open leaves no channel, no row and no reservation behind.
    if (first != 0) {
      {
        RowLock lock = LockRow(first - 1u);
        MediaChannelRelease(first - 1u);
      }
      ClearRow(first - 1u);
    }
    // Gives back the same category and count that were reserved, including the voice category
    // after a DECT fallback.
    if (reserved) Rm()->BandwidthRelease(client_id, category, n);
    first = 0;
  }
  if (result == 0) {
    const std::size_t row = first - 1u;
    {
      RowLock lock = LockRow(row);
      MediaChannelRecord& r = g_media_rows[row];
      // The owner is set only once every channel is open. Until then MediaChannelCheckOwner
      // refuses the handle, so no other request can act on a half-built row.
      r.csi_count = n;
      r.category = category;
      r.owner = client;
      r.owner_ref = RefOf(*client);
      ++r.generation;
    }
    {
      std::lock_guard<std::mutex> lock(client->resource_lock);
      // This entry is what MediaChannelReleaseClient walks when the client goes; without it the
      // channel would outlive its owner.
      client->res.media[row].handle = first;
    }
    TreeResourceAdd(client, kTreeMedia, static_cast<std::uint32_t>(row));
  }
  Answer(client, result, HandleBytes(first));
  if (result == 0) {
    LogRsp(client, "media channel open - result = %ld, hChannel = %X", 0L, first);
  } else {
    LogRsp(client, "media channel open - result = %ld", static_cast<long>(result));
  }
  return result;
}

int ReqMediaChannelClose(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::uint16_t handle = PayloadHandle(client);
  LogReq(client, "media channel close - hChannel = %X", handle);
  int result = MediaChannelCheckOwner(handle, client);
  if (result == 0) {
    RowLock lock = LockRow(handle - 1u);
    // A task start or stop is still running for this channel. Closing is refused until its
    // completion has cleared the mark.
    if (g_media_rows[handle - 1u].pending != 0) result = err::kIoPending;
  }
  if (result == 0) result = CloseRow(client, handle - 1u, true);
  Answer(client, result, HandleBytes(handle));
  LogRsp(client, "media channel close - result = %ld", static_cast<long>(result));
  return result;
}

int MediaChannelReleaseClient(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  // Goes through the client's own handle list, not the owners in the table. The results of
  // CloseRow are dropped so that one failure does not keep the rest open. Unlike the close request
  // it does not wait for a pending task: a late completion no longer finds its tag in the row and
  // changes nothing.
  for (std::size_t row = 0; row < kMediaRows; ++row) {
    std::uint16_t handle = 0;
    {
      std::lock_guard<std::mutex> lock(client->resource_lock);
      handle = client->res.media[row].handle;
    }
    if (handle == 0) continue;
    // The reservation goes back with the rest of the client's at the
    // manager's client release; giving it back here keeps the counts right
    // for a manager that would not.
    CloseRow(client, row, true);
  }
  return 0;
}

// ---- Query, DTMF, details, monitor ----------------------------------------------------

int ReqMediaChannelQuery(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::uint16_t handle = PayloadHandle(client);
  LogReq(client, "media channel query - hChannel = %X", handle);
  const int result = MediaChannelCheckOwner(handle, client);
  std::vector<std::uint8_t> payload;
  if (result == 0) {
    MediaChannelRecord r;
    {
      RowLock lock = LockRow(handle - 1u);
      // Works on a copy, so the row is not locked during the switch-link calls that follow.
      r = g_media_rows[handle - 1u];
    }
    std::array<std::uint16_t, kMaxCsiPerChannel> tns{};
    std::uint16_t bandwidth = 0;
    for (std::size_t i = 0; i < kMaxCsiPerChannel && r.csi[i] != 0; ++i) {
      tns[i] = CsiChannelGetTn(r.csi[i]);
      bandwidth = static_cast<std::uint16_t>(bandwidth + 64);
    }
    // The task types that fit the bandwidth, as a mask of the type bits. At 64 kbps these are the
    // five voice codecs, T.38, fax, DECT S and WAN; at 256 they are DECT P and WAN; at other
    // widths WAN alone.
    const std::uint32_t tasks = bandwidth == 64 ? kTasks64 : bandwidth == 256 ? kTasks256 : kTasksOther;
    // The second word of the task's information is reported for DECT S and fax; other tasks get 0
    // here.
    const std::uint32_t word1 =
        (r.config.task_type == kTaskDectS || r.config.task_type == kTaskFax) ? r.task_info[1] : 0;
    bytes::Writer w;
    // The fixed part is 2 + 4 + 2 + 4 = 12 bytes. Sixteen 16-bit numbers follow, 0 for unused
    // places, so the encoded configuration starts at byte 44 whatever the channel count.
    w.U16(handle).U32(tasks).U16(bandwidth).U32(word1);
    for (std::uint16_t tn : tns) w.U16(tn);
    payload = w.Take();
    r.config.Encode(&payload);
  }
  Answer(client, result, payload);
  LogRsp(client, "media channel query - result = %ld", static_cast<long>(result));
  return result;
}

int ReqMediaChannelDtmfDial(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::uint16_t handle = PayloadHandle(client);
  const zbmwire::Bytes p = RequestPayload(*client);
  const std::string digits =
      p.size() > 2 ? SafeText(std::string_view(reinterpret_cast<const char*>(p.data() + 2), p.size() - 2), 128) : "";
  LogReq(client, "media channel DTMF dial - hChannel = %X, digits = '%s'", handle, digits.c_str());
  int result = MediaChannelCheckOwner(handle, client);
  if (result == 0) {
    // Held across the dial call, so the task cannot be unloaded between the check and the
    // dialling.
    RowLock lock = LockRow(handle - 1u);
    const MediaChannelRecord& r = g_media_rows[handle - 1u];
    if (!r.HasTask()) {
      result = err::kInvalidHandleState;
    } else {
      // The digits go to the row's first channel. Without the switch-link library the request ends
      // as not supported.
      zebcsi::SwitchLink* csi = Csi();
      result = csi != nullptr ? static_cast<int>(csi->DtmfDial(r.csi[0], digits)) : static_cast<int>(err::kNotSupported);
    }
  }
  Answer(client, result, HandleBytes(handle));
  LogRsp(client, "media channel DTMF dial - result = %ld", static_cast<long>(result));
  return result;
}

int ReqMediaChannelDetailsSet(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::uint16_t handle = PayloadHandle(client);
  LogReq(client, "media channel details set - hChannel = %X", handle);
  const zbmwire::Bytes p = RequestPayload(*client);
  int result = MediaChannelCheckOwner(handle, client);
  if (result == 0) {
    const std::string text =
        p.size() > 2 ? SafeText(std::string_view(reinterpret_cast<const char*>(p.data() + 2), p.size() - 2),
                                kDetailsSize - 1)
                     : "";
    {
      RowLock lock = LockRow(handle - 1u);
      auto& details = g_media_rows[handle - 1u].details;
      // Zeroed first, then at most 63 characters are copied, so the 64-byte field ends in a zero
      // and a shorter text leaves nothing of the old one.
      details = {};
      std::copy_n(text.data(), std::min(text.size(), kDetailsSize - 1), details.data());
    }
    // Updated after the row lock is released and only once the new text is in place, since the
    // tree gets its texts from MediaChannelText.
    TreeResourceUpdate(client, kTreeMedia, handle - 1u);
    if (LogOn(kLogDetails)) {
      char line[256];
      MediaChannelText(line, sizeof line, handle - 1u);
      LogDetail(kLogDetails, "MEDIA %03X details: %s", handle, line);
    }
  }
  Answer(client, result, HandleBytes(handle));
  LogRsp(client, "media channel details set - result = %ld", static_cast<long>(result));
  return result;
}

int ReqRtpMonitor(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const zbmwire::Bytes p = RequestPayload(*client);
  const std::uint16_t handle = PayloadHandle(client);
  // A payload without the second word counts as a request to switch the monitor off.
  const std::uint16_t enable = p.size() >= 4 ? bytes::ReadLe16(p.data() + 2) : 0;
  LogReq(client, "RTP monitor %sable - hChannel = %X", enable != 0 ? "en" : "dis", handle);
  int result = 0;
  if (!IsMediaHandle(handle)) {
    result = err::kInvalidHandle;
  } else {
    ClientRecord* owner = nullptr;
    {
      RowLock lock = LockRow(handle - 1u);
      owner = g_media_rows[handle - 1u].owner;
    }
    // The caller need not own the channel, but the channel must have an owner, whose index is
    // passed along with the caller's.
    result = owner == nullptr ? static_cast<int>(err::kInvalidState)
                              : ChannelMonitorSet(handle - 1u, client->index, enable, owner->index);
  }
  Answer(client, result, bytes::Writer{}.U16(handle).U16(enable).Take());
  LogRsp(client, "RTP monitor %sable - result = %ld", enable != 0 ? "en" : "dis", static_cast<long>(result));
  return result;
}

// ---- Configure ----------------------------------------------------------------------------

namespace {

void LogConfigureDetails(const MediaChannelConfig& c, std::uint32_t resources, std::uint32_t flags) {
  if (!LogOn(kLogDetails)) return;
  static constexpr const char* kDirections[] = {"Bi", "Tx", "Rx", "??"};
  LogDetail(kLogDetails, "hResources = %X, flags = %X", resources, flags);
  std::string line;
  char part[128];
  // The comma expression formats into the buffer first and then yields it for appending, so each
  // flag adds its piece in one statement.
  if (flags & kFlagTask) line += (std::snprintf(part, sizeof part, "Task type = %X  ", c.task_type), part);
  if (flags & kFlagCaps) line += (std::snprintf(part, sizeof part, "Caps = %X  ", c.caps), part);
  if (flags & kFlagStream) {
    std::snprintf(part, sizeof part, "Encoding = %d  Decoding = %d  Stream = %s  ", c.stream_flags & 1,
                  (c.stream_flags >> 1) & 1, kDirections[Direction(c.stream_flags)]);
    line += part;
  }
  if (flags & 0x20) line += (std::snprintf(part, sizeof part, "Volume = %d", c.volume), part);
  if (!line.empty()) LogDetail(kLogDetails, "%s", line.c_str());
  if (flags & 0x8) {
    line = (std::snprintf(part, sizeof part, "Connection type = %d ", c.connection_type), part);
    if (c.connection_type == kConnectionRtp) {
      std::snprintf(part, sizeof part, "RTP %04X/%04X <=> %08lX:%04X/%04X", c.RtpLocalPort(), c.RtpLocalRtcpPort(),
                    static_cast<unsigned long>(c.RtpRemoteAddress()), c.RtpRemotePort(), c.RtpRemoteRtcpPort());
      line += part;
    } else if (c.connection_type == kConnectionUdp) {
      std::snprintf(part, sizeof part, "UDP %04X <=> %08lX:%04X", c.UdpLocalPort(),
                    static_cast<unsigned long>(c.UdpRemoteAddress()), c.UdpRemotePort());
      line += part;
    } else if (c.connection_type == kConnectionPipe) {
      const std::string name = SafeText(
          std::string_view(reinterpret_cast<const char*>(c.connection.data()), c.connection.size()), 30);
      line += "Pipe (name = '" + name + "')";
    }
    LogDetail(kLogDetails, "%s", line.c_str());
  }
  if (flags & 0x10) {
    line = std::string("Stop conditions - stop ") + ((c.stop_flags & 1) ? "encoder " : "") +
           ((c.stop_flags & 2) ? "decoder" : "");
    line += "  DTMF digits:";
    // The digits end at the first zero or at the end of the array. Blanks and characters outside
    // printable ASCII are left out of the log.
    for (char ch : c.dtmf_digits) {
      if (ch == 0) break;
      if (ch > 32 && ch < 127) line += std::string(" ") + ch;
    }
    line += "  Call progress tone IDs:";
    for (char ch : c.tone_ids) {
      if (ch == 0) break;
      if (ch > 32 && ch < 127) line += std::string(" ") + ch;
    }
    line += (std::snprintf(part, sizeof part, "  Silence duration: %d", c.silence_duration), part);
    LogDetail(kLogDetails, "%s", line.c_str());
  }
}

int AnswerConfigure(ClientRecord* client, int result, std::uint16_t handle) {
  std::vector<std::uint8_t> payload = HandleBytes(handle);
  // On success the answer carries the configuration as it now stands in the row, not as it was
  // asked for; on failure it carries the handle alone. Some callers already hold the row lock.
  if (result == 0) {
    RowLock lock = LockRow(handle - 1u);
    g_media_rows[handle - 1u].config.Encode(&payload);
  }
  Answer(client, result, payload);
  LogRsp(client, "media channel configure - result = %ld", static_cast<long>(result));
  return result;
}

// Configure steps 4 and 5: the task stays as it is. Called with the row locked.
int ConfigureLoaded(std::size_t row, std::uint8_t flags, const MediaChannelConfig& req, bool* answered) {
  // Tries to satisfy the request without the resource manager. The out parameter is true when that
  // is not possible: nothing has been changed or answered then, and the caller must start a task
  // change.
  MediaChannelRecord& r = g_media_rows[row];
  *answered = false;
  const bool same_coding = (r.config.stream_flags & kStreamCoding) == (req.stream_flags & kStreamCoding);
  // Same type, caps and coding: at most the direction differs, and that can be changed while the
  // task runs.
  if (req.task_type == r.config.task_type && RequestCaps(req) == r.config.caps && same_coding) {
    if ((flags & kFlagStream) != 0 && Direction(req.stream_flags) != Direction(r.config.stream_flags)) {
      bool copied = false;
      // A one-way stream may have been set up without remote ports. They are filled in here where
      // they are still 0; a port that is already set is not replaced.
      if (Direction(r.config.stream_flags) != kDirectionBi && req.connection_type == kConnectionRtp) {
        if (r.config.RtpRemotePort() == 0 && req.RtpRemotePort() != 0) {
          r.config.SetRtpRemotePort(req.RtpRemotePort());
          copied = true;
        }
        if (r.config.RtpRemoteRtcpPort() == 0 && req.RtpRemoteRtcpPort() != 0) {
          r.config.SetRtpRemoteRtcpPort(req.RtpRemoteRtcpPort());
          copied = true;
        }
      }
      int rc = 0;
      if (Direction(r.config.stream_flags) != kDirectionRx && r.config.connection_type == kConnectionRtp &&
          r.config.RtpRemotePort() == 0)
        rc = err::kInvalidData;
      // The RTP set is reconfigured only if a port was really added. An error returns before the
      // direction bits change, so the row keeps its old direction.
      if (rc == 0 && copied) rc = RtpSetReconfigure(row, r.config);
      if (rc != 0) return rc;
      r.config.stream_flags =
          static_cast<std::uint16_t>((r.config.stream_flags & ~kStreamDirection) | (req.stream_flags & kStreamDirection));
      if (r.owner != nullptr) TreeResourceUpdate(r.owner, kTreeMedia, static_cast<std::uint32_t>(row));
    }
    return MediaChannelApplyConfig(flags, row, req);
  }
  // Only the coding bits differ, and for T.38 they are not part of the caps, so no reload is
  // needed. A voice codec going from encoding alone to both would change its caps from 0x1 to 0x3
  // and so take the reload path.
  if (req.task_type == r.config.task_type && RequestCaps(req) == r.config.caps && r.config.task_type == kTaskT38) {
    const bool had_connection = r.config.connection_type != kConnectionNone;
    if ((flags & 0x8) != 0) {
      if (int rc = MediaChannelApplyConfig(0x8, row, req); rc != 0) return rc;
    }
    // Sets the flags on a UDP connection that was there before this request, or that the request
    // does not touch. One made by the call just above is left out.
    if (r.config.connection_type == kConnectionUdp && ((flags & 0x8) == 0 || had_connection)) {
      if (int rc = UdpSetFlags(row, req.stream_flags); rc != 0) return rc;
    }
    r.config.stream_flags =
        static_cast<std::uint16_t>((r.config.stream_flags & ~kStreamCoding) | (req.stream_flags & kStreamCoding));
    if (zebcsi::SwitchLink* csi = Csi()) csi->StreamFlags(r.csi[0], r.config.stream_flags);
    return MediaChannelApplyConfig(flags, row, req);
  }
  *answered = true;  // the task must change: not answered here
  return 0;
}

}  // namespace

int ReqMediaChannelConfigure(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::uint16_t handle = PayloadHandle(client);
  LogReq(client, "media channel configure - hChannel = %X", handle);
  const zbmwire::Bytes p = RequestPayload(*client);
  MediaChannelConfig req;
  // The payload is a 2-byte handle, the configuration from byte 2, the resources at 75 and the
  // flags at 79, 83 bytes in all. A bad payload still gets the owner check, so a wrong handle is
  // reported before a wrong format.
  if (p.size() < kConfigurePayload || !MediaChannelConfig::Decode(p.subspan(kConfigAt), &req))
    return AnswerConfigure(client, MediaChannelCheckOwner(handle, client) == 0 ? err::kInvalidParameter
                                                                                : err::kInvalidHandle,
                           handle);
  std::uint32_t flags = bytes::ReadLe32(p.data() + kFlagsAt) & kFlagsAll;
  // No known flag means that everything in the request applies. A value of 0x40 is masked to 0 and
  // so also becomes 0x3F.
  if (flags == 0) flags = kFlagsAll;
  // The effective flags go back into the request: the completion reads them
  // from the saved payload.
  bytes::WriteLe32(client->request.data() + zbmwire::kRequestPayloadOffset + kFlagsAt, flags);
  LogConfigureDetails(req, bytes::ReadLe32(p.data() + kResourcesAt), flags);

  if (int rc = MediaChannelCheckOwner(handle, client); rc != 0) return AnswerConfigure(client, rc, handle);
  const std::size_t row = handle - 1u;
  {
    RowLock lock = LockRow(row);
    MediaChannelRecord& r = g_media_rows[row];
    if (r.pending != 0) return AnswerConfigure(client, err::kIoPending, handle);
    // Connection, stop conditions and volume alone leave the task in place, so they are applied
    // and answered at once.
    if ((flags & (kFlagTask | kFlagCaps | kFlagStream)) == 0)
      return AnswerConfigure(client, MediaChannelApplyConfig(static_cast<std::uint8_t>(flags), row, req), handle);
    // Type 0 asks for an unload, which makes no sense without a loaded task.
    if (!r.HasTask() && req.task_type == 0) return AnswerConfigure(client, err::kInvalidData, handle);
    bool task_changes = false;
    const int rc = ConfigureLoaded(row, static_cast<std::uint8_t>(flags), req, &task_changes);
    if (!task_changes) return AnswerConfigure(client, rc, handle);
  }
  // Reached with the row unlocked. The pending-request table takes over here and uses
  // MediaTaskStart and MediaConfigureComplete to carry the change through.
  const int rc = AsyncRequestStart(client, RequestId(*client), kAnswerMediaConfigure);
  if (rc != 0) return AnswerConfigure(client, rc, handle);
  // No answer has been sent yet; MediaConfigureComplete sends it when the task change is over.
  return 0;
}

// ---- Task start, stop and completion ------------------------------------------------------

int MediaTaskStart(ClientRecord* client, RequestTag tag, zebresmgr::RmCompletion* completion) {
  if (client == nullptr || completion == nullptr) return err::kInvalidParameter;
  const zbmwire::Bytes p = RequestPayload(*client);
  MediaChannelConfig req;
  if (p.size() < kConfigurePayload || !MediaChannelConfig::Decode(p.subspan(kConfigAt), &req))
    return err::kInvalidParameter;
  const std::uint16_t handle = bytes::ReadLe16(p.data());
  if (!IsMediaHandle(handle)) return err::kInvalidHandle;
  const std::size_t row = handle - 1u;
  RowLock lock = LockRow(row);
  MediaChannelRecord& r = g_media_rows[row];
  // Type 0 means unload. It goes through the same entry as a load so that both are answered the
  // same way.
  if (req.task_type == 0) {
    const std::uint32_t delay = g_t38_unload_delay.load();
    if (r.config.task_type == kTaskT38 && delay != 0) {
      std::lock_guard<std::mutex> ring(g_ring_mutex);
      T38Slot& slot = g_ring[g_ring_write];
      // If the slot is still in use, all eight are waiting, and the unload is done at once instead
      // of being delayed.
      if (slot.row < 0) {
        LogInfo("Delaying T38 unload request on channel %X by %d ms (%d)", handle, static_cast<int>(delay),
                static_cast<int>(g_ring_write));
        // The row is not marked pending while it waits, so the channel can still be closed in that
        // time. The saved generation lets the timer notice this.
        slot = {clock::Default().NowMs(), static_cast<int>(row), r.generation, tag};
        g_ring_write = (g_ring_write + 1) % kT38RingSlots;
        // The request stays held until T38UnloadTimerTick either completes it or starts its
        // timing.
        AsyncRequestHold(tag);
        *completion = {0, tag, 0, 0};
        return 0;
      }
    }
    return MediaTaskStop(row, tag, completion);
  }
  // One type cannot replace another in a single step: the loaded task must be unloaded first. The
  // same type is let through, which is how changed caps reach the manager.
  if (r.HasTask() && r.config.task_type != req.task_type) return err::kInvalidData;
  std::array<std::uint16_t, kMaxCsiPerChannel> tns{};
  std::uint16_t count = 0;
  while (count < kMaxCsiPerChannel && r.csi[count] != 0) {
    tns[count] = CsiChannelGetTn(r.csi[count]);
    ++count;
  }
  const std::uint32_t requested = bytes::ReadLe32(p.data() + kResourcesAt);
  // Resources of 0 in the request mean those the channel already has.
  const std::uint32_t resources = requested != 0 ? requested : r.resources;
  zebresmgr::ResourceManager* rm = Rm();
  if (rm == nullptr) return err::kNotSupported;
  LogDetail(kLogRequests, "Calling RmMediaTaskStart(hResources = %X) - request %X", resources, tag);
  // Set before the manager is called, so that a completion finds its tag in the row however early
  // it comes.
  r.pending = 1;
  r.pending_tag = tag;
  std::uint32_t channel_resources = r.resources;
  const err::Code rc = rm->MediaTaskStart(ClientId(*client), tag, resources, count, tns.data(), req.task_type,
                                          RequestCaps(req), &channel_resources, completion);
  if (rc != 0) {
    LogDetail(kLogRequests, "RmMediaTaskStart() failed - request %X - result %d", tag, static_cast<int>(rc));
    // A refused start has no completion to clear the mark, so it is taken back here; otherwise
    // later configure and close requests would be turned away as pending.
    r.pending = 0;
    r.pending_tag = 0;
    return static_cast<int>(rc);
  }
  // Stored only on success. The local copy keeps a failed call from changing the row's resources.
  r.resources = channel_resources;
  return 0;
}

int MediaTaskStop(std::size_t row, RequestTag tag, zebresmgr::RmCompletion* completion) {
  if (row >= kMediaRows || completion == nullptr) return err::kInvalidParameter;
  RowLock lock = LockRow(row);
  MediaChannelRecord& r = g_media_rows[row];
  if (r.csi[0] == 0 || !r.HasTask()) return err::kInvalidParameter;
  const bool was_rtp = r.config.connection_type == kConnectionRtp;
  // The connection is erased from the row only if it really closed. The type is cleared before the
  // RTP monitors are told, so that the notice is built from the new state.
  if (r.config.connection_type != kConnectionNone && CloseConnection(row) == 0) {
    r.config.connection_type = kConnectionNone;
    r.config.connection = {};
    if (was_rtp) RtpSessionNotify(row);
  }
  // The coding bits are dropped only when the switch link has accepted the stop; the direction
  // bits stay.
  if ((r.config.stream_flags & kStreamCoding) != 0) {
    zebcsi::SwitchLink* csi = Csi();
    if (csi != nullptr && csi->StreamFlags(r.csi[0], 0) == 0) r.config.stream_flags &= ~kStreamCoding;
  }
  zebresmgr::ResourceManager* rm = Rm();
  if (rm == nullptr) return err::kNotSupported;
  LogDetail(kLogRequests, "Calling RmMediaTaskStop(hResources = %X) - request %X", r.resources, tag);
  r.pending = 1;
  r.pending_tag = tag;
  // A row without an owner passes client id 0.
  const std::uint32_t client_id = r.owner != nullptr ? ClientId(*r.owner) : 0;
  const err::Code rc = rm->MediaTaskStop(client_id, tag, r.resources, completion);
  if (rc != 0) {
    LogDetail(kLogRequests, "RmMediaTaskStop() failed - request %X - result %d", tag, static_cast<int>(rc));
    r.pending = 0;
    r.pending_tag = 0;
    return static_cast<int>(rc);
  }
  // A stop that wants no answer leaves nothing pending.
  if (tag == 0) r.pending = 0;
  // The row still shows the task's type and resources. With a tag, MediaConfigureComplete clears
  // them once the unload has succeeded; without one, the row is about to be cleared as a whole.
  return 0;
}

int MediaConfigureComplete(ClientRef client, std::uint32_t request_id, RequestTag tag,
                           std::span<const std::uint8_t> payload, std::uint32_t result) {
  MediaChannelConfig req;
  std::uint16_t handle = payload.size() >= 2 ? bytes::ReadLe16(payload.data()) : 0;
  std::uint32_t flags = payload.size() >= kConfigurePayload ? bytes::ReadLe32(payload.data() + kFlagsAt) : 0;
  // Until the end the answer holds the handle alone; the configuration is added on success.
  std::vector<std::uint8_t> answer = HandleBytes(handle);
  int rc = static_cast<int>(result);
  if (!IsMediaHandle(handle) || payload.size() < kConfigurePayload ||
      !MediaChannelConfig::Decode(payload.subspan(kConfigAt), &req)) {
    rc = err::kInvalidParameter;
  } else {
    const std::size_t row = handle - 1u;
    RowLock lock = LockRow(row);
    MediaChannelRecord& r = g_media_rows[row];
    // The tag tells this request from a later one on the same row, and the owner check covers a
    // change of client. An error passed in is kept, so the client still learns the first cause.
    if (r.pending_tag != tag || r.owner == nullptr || !(r.owner_ref == client)) {
      // The channel this request was for has gone (closed, or its client):
      // nothing of the row changes.
      if (rc == 0) rc = err::kInvalidParameter;
    } else {
      r.pending = 0;
      r.pending_tag = 0;
      if (rc == 0) {
        zebcsi::SwitchLink* csi = Csi();
        // Skipped when the same type was started again with other caps, so a volume set earlier
        // and the task's information are kept.
        if (req.task_type != r.config.task_type) {
          r.config.task_type = req.task_type;
          r.config.stream_flags = static_cast<std::uint16_t>((r.config.stream_flags & ~kStreamDirection) |
                                                             (req.stream_flags & kStreamDirection));
          TreeResourceUpdate(r.owner, kTreeMedia, static_cast<std::uint32_t>(row));
          if (req.task_type != 0) {
            zebresmgr::ResourceManager* rm = Rm();
            if (rm != nullptr && rm->TaskInformationGet(r.resources, &r.task_info) == 0 && csi != nullptr)
              csi->TaskBinding(req.task_type, r.task_info[0], r.csi.data(), r.csi_count, r.task_info);
            // The starting volume is the low half of the third information word, read as signed:
            // 0x0001FFFA gives 0xFFFA, which is -6. A volume in the request is applied later and
            // replaces it.
            if (IsVoiceCodec(req.task_type)) r.config.volume = static_cast<std::int16_t>(r.task_info[2] & 0xFFFF);
          } else {
            r.task_info = {};
            r.resources = 0;
          }
        }
        if (r.HasTask()) {
          r.config.local_address = g_published_address.load();
          // Saved in the adjusted form, because ConfigureLoaded compares the next request in that
          // same form.
          r.config.caps = RequestCaps(req);
          r.config.stream_flags =
              static_cast<std::uint16_t>((r.config.stream_flags & ~kStreamCoding) | (req.stream_flags & kStreamCoding));
          // After a change of type the direction is already copied, so this concerns a task whose
          // type stayed the same.
          if (Direction(req.stream_flags) != Direction(r.config.stream_flags)) {
            r.config.stream_flags = static_cast<std::uint16_t>((r.config.stream_flags & ~kStreamDirection) |
                                                               (req.stream_flags & kStreamDirection));
            TreeResourceUpdate(r.owner, kTreeMedia, static_cast<std::uint32_t>(row));
          }
          if (csi != nullptr) csi->StreamFlags(r.csi[0], r.config.stream_flags);
          rc = MediaChannelApplyConfig(static_cast<std::uint8_t>(flags), row, req);
          // Done after the configuration is applied, since that step may have just created the
          // connection these flags belong to.
          if (r.config.connection_type == kConnectionRtp) RtpSetFlags(row, r.config.stream_flags);
          if (r.config.connection_type == kConnectionUdp) UdpSetFlags(row, r.config.stream_flags);
        } else {
          // The task is unloaded: the address and stream settings go with it, and the switch link
          // is told to stop coding.
          r.config.local_address = 0;
          r.config.stream_flags = 0;
          if (csi != nullptr) csi->StreamFlags(r.csi[0], 0);
        }
        if (rc == 0) r.config.Encode(&answer);
      }
    }
  }
  // The client may have left in the meantime, so its record is looked up again and the log line is
  // dropped if there is none.
  if (ClientRecord* c = ClientOf(client); c != nullptr && LogOn(kLogResponses)) {
    LogDetail(kLogResponses, "%s (%d) Rsp %X: media channel configure - result = %ld",
              c->display_name.Get().c_str(), c->index, request_id, static_cast<long>(rc));
  }
  ReqSendResponseTo(client, request_id, kAnswerMediaConfigure, static_cast<std::uint32_t>(rc), answer);
  return rc;
}

// Works off the queued unloads that are due, oldest first, and hands each one to MediaTaskStop
// under its original tag. The delay is read once, so one run measures every entry against the same
// value.
void T38UnloadTimerTick() {
  const std::uint64_t now = clock::Default().NowMs();
  const std::uint32_t delay = g_t38_unload_delay.load();
  for (;;) {
    T38Slot slot;
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> ring(g_ring_mutex);
      index = g_ring_read;
      slot = g_ring[index];
      // The first entry that is not due ends the run, as those behind it are younger. With a delay
      // of 5000 ms and an entry from 12000, a tick at 16900 leaves it waiting (4900) and one at
      // 17400 takes it (5400).
      if (slot.row < 0 || now - slot.tick < delay) return;
      // The slot is copied and freed before the row is locked. Keeping the ring mutex meanwhile
      // would reverse the lock order of MediaTaskStart and could deadlock.
      g_ring[index] = {};
      g_ring_read = (g_ring_read + 1) % kT38RingSlots;
    }
    const auto row = static_cast<std::size_t>(slot.row);
    LogInfo("Processing delayed T38 unload request on channel %X (%d)", static_cast<unsigned>(row + 1),
            static_cast<int>(index));
    RowLock lock = LockRow(row);
    // An owner alone is not enough: the row may have been opened again since, which the generation
    // shows.
    if (g_media_rows[row].generation != slot.generation || g_media_rows[row].owner == nullptr) {
      // Closed while it waited: the configure is answered 87.
      lock.unlock();
      AsyncRequestComplete(slot.tag, err::kInvalidParameter);
      continue;
    }
    zebresmgr::RmCompletion completion{};
    const int rc = MediaTaskStop(row, slot.tag, &completion);
    // Unlocked before the request is completed, so that no row lock is held while the
    // pending-request table works.
    lock.unlock();
    // There are three outcomes: a refused stop completes the request with its error, a stop that
    // finished at once completes it with the manager's result, and otherwise the request stays
    // open and its timing starts now.
    if (rc != 0) {
      AsyncRequestComplete(slot.tag, static_cast<std::uint32_t>(rc));
    } else if (completion.completed != 0) {
      AsyncRequestComplete(slot.tag, completion.result);
    } else {
      AsyncRequestTimingStart(slot.tag);
    }
  }
}

void MediaTablesReset() {
  for (std::size_t row = 0; row < kMediaRows; ++row) {
    RowLock lock = LockRow(row);
    // Unlike ClearRow this also sets the generation back to 0, which is acceptable because the
    // ring with its saved generations is emptied below.
    g_media_rows[row] = {};
  }
  std::lock_guard<std::mutex> ring(g_ring_mutex);
  g_ring = {};
  g_ring_write = g_ring_read = 0;
}

void MediaHandlersRegister() {
  RequestHandlerSet(zbmwire::req::kMediaChannelOpen, ReqMediaChannelOpen);
  RequestHandlerSet(zbmwire::req::kMediaChannelClose, ReqMediaChannelClose);
  RequestHandlerSet(zbmwire::req::kMediaChannelQuery, ReqMediaChannelQuery);
  RequestHandlerSet(zbmwire::req::kMediaChannelConfigure, ReqMediaChannelConfigure);
  RequestHandlerSet(zbmwire::req::kMediaChannelDtmfDial, ReqMediaChannelDtmfDial);
  RequestHandlerSet(zbmwire::req::kMediaChannelDetailsSet, ReqMediaChannelDetailsSet);
  RequestHandlerSet(zbmwire::req::kRtpMonitor, ReqRtpMonitor);
  ClientHooks hooks;
  // Runs when a client is released, so that its channels are closed without a request from it.
  hooks.release = MediaChannelReleaseClient;
  ClientHooksAdd(hooks);
  // Passes the start and completion functions together: the first begins the task change of a
  // configure request, the second applies its outcome and answers.
  PendingMediaCallsSet({MediaTaskStart, MediaConfigureComplete});
  TreeResourceTextSet(kTreeMedia, MediaChannelText);
}

}  // namespace kvt::zbm
