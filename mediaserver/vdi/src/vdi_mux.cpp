/*
 * Runs the messaging channel to the core as an internal client of the server's own dispatcher.
 * Starting sets up that client, opens a stimulus channel and sends 0xDB; the answers come back
 * through VdiMuxCallback, which records the handle and the result the starter waits for. The
 * callback also passes data on that handle to VdiMuxOnMessage, which answers polls, follows ready
 * and reset, and hands channel data to VdiDataReceived. Starting, stopping and replying hold the
 * recursive VdiStimMutex, because all requests share one pending result.
 */
#include "mediaserver/vdi/vdi_mux.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/inventory/switch_info.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/tree/tree_model.h"
#include "outside/zebresmgr.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "vdi_state.h"

namespace kvt::zbm {
namespace {

constexpr std::uint16_t kMuxKind = 5;
constexpr const char* kMuxName = "VDI Multiplexer";
constexpr std::uint8_t kChannelTypeStimulus = 1;
constexpr std::uint64_t kOpenWaitMs = 50, kStartWaitMs = 500;
constexpr std::uint32_t kPending = err::kIoPending;

constexpr std::uint8_t kPoll = 0x40, kAnswerRequest = 0x41, kReset = 0x5B, kData = 0x6F;
constexpr std::uint8_t kStartReply = 0xDB, kPollReply = 0xD3;
constexpr std::array<std::uint8_t, 5> kAnswerReply = {0xEF, 0x05, 0x29, 0x22, 0x00};
constexpr std::uint8_t kDataFlags = 0x34, kMoreFollows = 0x80;
constexpr std::size_t kDataHead = 4;      // type, length, flags, channel
constexpr std::size_t kSubHeaderEnd = 8;  // the 4-byte sub-header follows the head

std::atomic<std::uint16_t> g_handle{0};  // the messaging channel; 0 stopped
// True from the core's ready message until a reset or a stop; an open channel alone does not set
// it.
std::atomic<bool> g_up{false};
// Set when a reset takes down a channel that was up, so that the next ready is announced to the
// owners. A first ready is not announced.
std::atomic<bool> g_reset_seen{false};
std::atomic<std::uint64_t> g_start_tick{0};
// Result of the latest request: kPending until its answer arrives, then 0 or the error code.
std::atomic<std::uint32_t> g_pending{0};
// Set only once a start has fully succeeded, whereas g_handle is already set while the start is
// still under way.
std::atomic<bool> g_running{false};
std::atomic<std::uint32_t> g_request_id{0};

// The reassembly, used only on the signalling-data thread.
std::vector<std::uint8_t> g_reassembly;
int g_reassembly_channel = -1;

// The dispatcher answers the internal client on the calling thread, so a
// wait normally finds its answer at once.
bool WaitPendingDone(std::uint64_t limit_ms) {
  clock::Clock& clock = clock::Default();
  const std::uint64_t start = clock.NowMs();
  while (g_pending.load() == kPending) {
    // On a timeout g_pending still reads kPending, so callers substitute kTimeout themselves.
    if (clock.NowMs() - start >= limit_ms) return false;
    clock.SleepMs(1);
  }
  return true;
}

int Request(std::uint16_t code, zbmwire::Bytes payload) {
  // This must come before the request: the answer can arrive inside InternalRequest, and a later
  // store would overwrite it and leave the waiter to time out.
  g_pending.store(kPending);
  return InternalRequest(code, g_request_id.fetch_add(1) + 1, payload);
}

void Reply(const std::uint8_t* data, std::size_t length) {
  // The wait for the lock is bounded, and a reply that cannot get it is dropped, so the thread
  // delivering the core's messages is not held up indefinitely.
  std::unique_lock<std::recursive_timed_mutex> lock(VdiStimMutex(), kVdiStimWait);
  if (lock.owns_lock()) VdiMuxSend(data, length);
}

// The resource limits supply the default and the StartVdiMux setting overrides it. With no
// resource manager, a failed query or a first word of 0, the default is not to start.
bool StartWanted() {
  std::uint32_t wanted = 0;
  if (zebresmgr::ResourceManager* rm = Rm()) {
    std::array<std::uint8_t, zebresmgr::kLimitsSize> limits{};
    if (rm->ResourceLimits(zebresmgr::ClientId(3, 0), limits.data()) == 0 && bytes::ReadLe16(limits.data()) != 0)
      wanted = 1;
  }
  RegReadDword("StartVdiMux", &wanted);
  return wanted != 0;
}

void ReleaseInternal() {
  InternalRequest(zbmwire::req::kClientDisconnect, g_request_id.fetch_add(1) + 1);
  InternalClientClear();
}

// A data message from the core (type 0x6F, the length checked).
void OnData(const std::uint8_t* data, std::size_t length) {
  const bool more = (data[2] & kMoreFollows) != 0;
  const std::uint8_t channel = data[3];
  // A piece for another channel abandons the unfinished message and is then treated as a new one.
  if (g_reassembly_channel >= 0) {
    if (g_reassembly_channel == channel) {
      bool last = !more;
      // Later pieces repeat the 4-byte sub-header, so only what follows byte 8 is added. A piece
      // with nothing beyond that can still end the message.
      if (length > kSubHeaderEnd) {
        std::size_t take = length - kSubHeaderEnd;
        // With 488 bytes held and 92 arriving against a limit of 520, 32 are taken and the message
        // is delivered at once, even if more was announced.
        if (g_reassembly.size() + take > kVdiReassemblyMax) {
          take = kVdiReassemblyMax - g_reassembly.size();
          last = true;
        }
        g_reassembly.insert(g_reassembly.end(), data + kSubHeaderEnd, data + kSubHeaderEnd + take);
      }
      if (last) {
        // The state is reset before the delivery, so a message handled during VdiDataReceived
        // finds no reassembly in progress.
        const std::vector<std::uint8_t> whole = std::move(g_reassembly);
        g_reassembly.clear();
        g_reassembly_channel = -1;
        VdiDataReceived(channel, whole.data(), whole.size());
      }
      return;
    }
    g_reassembly.clear();
    g_reassembly_channel = -1;
  }
  if (more) {
    // The first piece keeps its sub-header, as the owner expects it once at the front of the whole
    // message.
    g_reassembly.assign(data + kDataHead, data + length);
    g_reassembly_channel = channel;
    return;
  }
  std::vector<std::uint8_t> body(data + kDataHead, data + length);
  // Applies to unsplit messages only. For a body starting 04 00 34 12 the log shows TN 1234, and
  // the owner receives 04 00 00 00.
  if (body.size() >= 4 && body[0] == 4) {
    if (const std::uint16_t tn = bytes::ReadLe16(body.data() + 2); tn != 0) {
      LogDetail(kLogDetails, "OM - incoming call started - TN %04X - trunk %d", tn, channel);
      body[2] = body[3] = 0;
    }
  }
  VdiDataReceived(channel, body.data(), body.size());
}

}  // namespace

// Recursive because the dispatcher runs on the calling thread: a start or stop that holds the lock
// can lead back into code that takes it again. Timed so that Reply can give up.
std::recursive_timed_mutex& VdiStimMutex() {
  static std::recursive_timed_mutex mutex;
  return mutex;
}

bool VdiMessagingOpen() { return g_handle.load() != 0; }
bool VdiMessagingUp() { return g_up.load(); }
std::uint16_t VdiMessagingHandle() { return g_handle.load(); }
std::uint32_t VdiPendingResult() { return g_pending.load(); }

// A nonzero on_demand skips the setting and the resource limits, but not the release check.
// Starting while already running returns 0 and changes nothing.
int VdiMuxStart(int on_demand) {
  if (!SwitchQueryResults().vdi) return err::kNotSupported;
  if (on_demand == 0 && !StartWanted()) return err::kServiceDisabled;
  std::lock_guard<std::recursive_timed_mutex> sends(VdiStimMutex());
  if (g_running.load()) return 0;
  // The callback has to be in place before the open request, since the answer arrives through it.
  InternalClientSetUp(kMuxKind, kMuxName, VdiMuxCallback);
  InternalNotice(zbmwire::notice::kClientConnected);
  TreeClientUpdate(&g_clients[kInternalClient]);
  g_up.store(false);
  g_reset_seen.store(false);

  int rc = 0;
  std::vector<std::uint8_t> open;
  zbmwire::EncodeSignalingChannelOpen({kChannelTypeStimulus, std::nullopt}, &open);
  Request(zbmwire::req::kSignalingChannelOpen, open);
  if (!WaitPendingDone(kOpenWaitMs)) {
    rc = err::kTimeout;
  } else if (g_pending.load() != 0) {
    rc = static_cast<int>(g_pending.load());
  } else if (g_handle.load() == 0) {
    // The open was answered with success, but no usable handle was decoded from it.
    rc = err::kInvalidData;
  }
  if (rc == 0) {
    // The time allowed for the core's ready message counts from here; the poll handler compares
    // against it.
    g_start_tick.store(clock::Default().NowMs());
    const std::uint8_t start = kStartReply;
    rc = VdiMuxSend(&start, 1);
    if (rc == 0 && !WaitPendingDone(kStartWaitMs)) rc = err::kTimeout;
    if (rc == 0 && g_pending.load() != 0) rc = static_cast<int>(g_pending.load());
  }
  // g_running is still false, so VdiMuxStop would return without doing anything, and a failed
  // start has to clean up here.
  if (rc != 0) {
    g_handle.store(0);
    ReleaseInternal();
    LogError("VDI Mux failed to initialize - error %ld", static_cast<long>(rc));
    return rc;
  }
  g_running.store(true);
  LogInfo("VDI Mux initialized - starting messaging channel...");
  return 0;
}

int VdiMuxStop() {
  std::lock_guard<std::recursive_timed_mutex> sends(VdiStimMutex());
  // The exchange lets one caller do the work; a repeated stop returns 0 at once.
  if (!g_running.exchange(false)) return 0;
  if (const std::uint16_t handle = g_handle.load(); handle != 0) {
    g_up.store(false);
    g_reset_seen.store(false);
    std::vector<std::uint8_t> payload;
    bytes::AppendLe16(&payload, handle);
    Request(zbmwire::req::kSignalingChannelClose, payload);
    // A failed or unanswered close is only logged, and the rest of the shutdown goes ahead
    // regardless.
    const std::uint32_t result = WaitPendingDone(kOpenWaitMs) ? g_pending.load() : err::kTimeout;
    if (result != 0 && LogOn(kLogErrors)) LogError("VDI Mux failed to close channel - error %d", static_cast<int>(result));
  }
  g_handle.store(0);
  ReleaseInternal();
  VdiChannelsClear();
  g_reassembly.clear();
  g_reassembly_channel = -1;
  LogInfo("VDI Mux terminated");
  return 0;
}

int VdiMuxCallback(std::span<const std::uint8_t> message) {
  zbmwire::Header header;
  if (zbmwire::DecodeHeader(message, &header) != 0) return err::kInvalidData;
  if (header.kind == static_cast<std::uint16_t>(zbmwire::Kind::kResponse)) {
    zbmwire::Response response;
    if (zbmwire::DecodeResponse(message, &response) != 0) return err::kInvalidData;
    zbmwire::SignalingChannelOpenReply reply;
    if (response.result == 0 && response.code == zbmwire::ResponseCode(zbmwire::req::kSignalingChannelOpen) &&
        zbmwire::DecodeSignalingChannelOpenReply(response.payload, &reply) == 0)
      g_handle.store(reply.handle);
    // Stored after the handle, because a waiter reads g_handle as soon as the result is no longer
    // kPending.
    g_pending.store(response.result);
    return 0;
  }
  zbmwire::SignalingData data;
  // Other notices also reach this callback and are ignored without an error, as is data for a
  // different handle.
  if (zbmwire::DecodeSignalingDataNotice(message, &data) != 0) return 0;
  if (data.handle == 0 || data.handle != g_handle.load()) return 0;
  return VdiMuxOnMessage(data.data.data(), data.data.size());
}

// The return value only tells whether the request was handed over; the outcome of the send lands
// in g_pending. The callers here hold VdiStimMutex so that one request does not overwrite the
// result of another.
int VdiMuxSend(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0 || length > kVdiMaxSend) return err::kInvalidParameter;
  const std::uint16_t handle = g_handle.load();
  if (handle == 0) return err::kInvalidHandle;
  std::vector<std::uint8_t> payload;
  zbmwire::EncodeSignalingDataSend(handle, zbmwire::Bytes(data, length), &payload);
  return Request(zbmwire::req::kSignalingDataSend, payload);
}

int VdiMuxOnMessage(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return err::kInvalidParameter;
  switch (data[0]) {
    case kPoll: {
      // The timeout is noticed only when a poll arrives, as no timer runs. Exactly the limit still
      // counts as waiting.
      if (!g_up.load() && clock::Default().NowMs() - g_start_tick.load() > kVdiReadyTimeoutMs) {
        if (LogOn(kLogErrors)) LogError("VDI Mux - messaging channel - timeout");
        VdiMuxStop();
        return 0;
      }
      const std::uint8_t reply = kPollReply;
      Reply(&reply, 1);
      return 0;
    }
    case kAnswerRequest:
      Reply(kAnswerReply.data(), kAnswerReply.size());
      return 0;
    case kReset: {
      if (g_up.load()) {
        LogInfo("VDI Mux - messaging channel reset");
        // Cleared before the broadcast so that the owners are told the channel is down. The new
        // start tick gives the core a full waiting period again.
        g_up.store(false);
        VdiStatusBroadcast();
        g_reset_seen.store(true);
        g_start_tick.store(clock::Default().NowMs());
      }
      const std::uint8_t reply = kStartReply;
      Reply(&reply, 1);
      return 0;
    }
    case kData: {
      // At least one byte must follow the head and first sub-header byte, and since byte 1 holds
      // the whole length, a message cannot exceed 255 bytes.
      if (length <= 5 || data[1] != length) return err::kInvalidData;
      // Leaves 0x34 and 0xB4 as the accepted flags; anything else is dropped without an error.
      if ((data[2] & ~kMoreFollows) != kDataFlags) return 0;
      // Recognised only while messaging is down. Once it is up, the same bytes are passed on as
      // ordinary channel data.
      if (!g_up.load() && length > 13 && data[3] == kVdiUipWire && data[4] == 4 && data[13] == 0x4A) {
        g_up.store(true);
        LogInfo("VDI Mux - messaging channel ready");
        if (g_reset_seen.exchange(false)) VdiStatusBroadcast();
        return 0;
      }
      OnData(data, length);
      return 0;
    }
    default:
      return err::kNotSupported;
  }
}

}  // namespace kvt::zbm
