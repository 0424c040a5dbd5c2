/*
 * Keeps a fixed table of requests that are under way and turns each outcome into one answer to the
 * client that asked. AsyncRequestStart claims a row, makes the outgoing call with API mutex 0
 * held, and then frees the row, completes it at once or starts its clock. AsyncRequestComplete is
 * the common way out: hardware events, immediate completions and time-outs end there.
 * AsyncRequestTimerTick looks for rows that have waited too long. The order is API mutex first and
 * g_mutex inside it, for short stretches only.
 */
#include "mediaserver/resources/pending_requests.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/server/pipe_server.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace kvt::zbm {
namespace {

// A generation has 24 bits because TagOf shifts it up by 8 in a 32-bit tag; a wider value would
// lose its top bits and RowOf would never match it.
constexpr std::uint32_t kGenerationMask = 0xFFFFFF;

// One row of the table. A nonzero answer_code is what marks it as taken, so assigning {} both
// clears and frees it.
struct PendingRmRequest {
  ClientRef client;
  std::uint32_t request_id = 0;
  std::uint64_t start_tick = 0;  // 0 while the start call runs, or while held
  bool held = false;             // queued on our side, not yet at the manager
  std::uint16_t answer_code = 0;  // 0: free
  std::uint16_t answer_length = 0;
  const char* text = nullptr;
  // Holds the request payload, cut to 83 bytes, until FillAnswer writes the outputs over its
  // start. A media configure keeps it whole for configure_complete.
  std::array<std::uint8_t, kPendingDataSize> data{};
  std::uint32_t generation = 0;
  // The manager's outputs while the request runs.
  std::uint32_t resources = 0;
  std::uint32_t second_word = 0;
};

// Guards the rows' fields; never held across a call out. API mutex 0 is
// held around the manager's calls as the lock order says.
std::mutex g_mutex;
std::array<PendingRmRequest, kPendingRows> g_rows;
// Kept apart from the rows because freeing a row clears its own generation. The count has to
// survive that, or the next use of the row could repeat an old tag.
std::array<std::uint32_t, kPendingRows> g_generations{};
PendingMediaCalls g_media;

// Row 4 at generation 3 gives 0x305: the low byte 5 is the row plus one, so a low byte of 0 names
// no row.
RequestTag TagOf(std::size_t row, std::uint32_t generation) {
  return (generation << 8) | static_cast<std::uint32_t>(row + 1);
}

// The row of a tag in use, or -1. Called with g_mutex held.
int RowOf(RequestTag tag) {
  const std::uint32_t index = tag & 0xFF;
  if (index == 0 || index > kPendingRows) return -1;
  const PendingRmRequest& r = g_rows[index - 1];
  // For 0x305 the row is 4 and the generation 3. If row 4 has since been reused at generation 4,
  // the tag fails here and cannot touch the newer request.
  if (r.answer_code == 0 || r.generation != (tag >> 8)) return -1;
  return static_cast<int>(index - 1);
}

// Hands out a copy, so that the callbacks run after g_mutex is released; they may call back into
// this table, as a task start does with AsyncRequestHold.
PendingMediaCalls Media() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_media;
}

// The row's answer payload: what the manager gave back.
void FillAnswer(PendingRmRequest* r) {
  if (r->answer_code == kAnswerFwReserve || r->answer_code == kAnswerFwModify) {
    // The outputs replace the request's first bytes: resources at 0 and the second word at 4,
    // which makes the 8 bytes that answer_length promises. A release sends the first 4 only.
    bytes::WriteLe32(r->data.data(), r->resources);
    bytes::WriteLe32(r->data.data() + 4, r->second_word);
  } else if (r->answer_code == kAnswerFwRelease) {
    bytes::WriteLe32(r->data.data(), r->resources);
  }
}

bool IsUnload(const PendingRmRequest& r) {
  // The saved configure payload: u16 handle, then the task type.
  return r.answer_code == kAnswerMediaConfigure && bytes::ReadLe32(r.data.data() + 2) == 0;
}

}  // namespace

void PendingMediaCallsSet(const PendingMediaCalls& calls) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_media = calls;
}

int AsyncRequestStart(ClientRecord* client, std::uint32_t request_id, std::uint16_t answer_code) {
  if (client == nullptr || answer_code == 0) return err::kInvalidParameter;
  if (answer_code != kAnswerMediaConfigure && answer_code != kAnswerFwReserve && answer_code != kAnswerFwRelease &&
      answer_code != kAnswerFwModify)
    return err::kNotSupported;
  zebresmgr::ResourceManager* rm = Rm();
  const PendingMediaCalls media = Media();
  if (rm == nullptr || (answer_code == kAnswerMediaConfigure && media.task_start == nullptr))
    return err::kNotSupported;
  // Taken before a row is claimed, so a busy return leaves nothing to undo. Every return after
  // this point has to unlock it.
  if (ApiMutexLock(kMutexRmDsp, kRequestStartWaitMs) != 0) return err::kBusy;

  const zbmwire::Bytes payload = RequestPayload(*client);
  RequestTag tag = 0;
  std::size_t row = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    while (row < kPendingRows && g_rows[row].answer_code != 0) ++row;
    if (row == kPendingRows) {
      ApiMutexUnlock(kMutexRmDsp);
      return err::kNoMoreItems;
    }
    g_generations[row] = (g_generations[row] + 1) & kGenerationMask;
    // After 0xFFFFFF the count goes to 1 and skips 0, so a tag is always above 0xFF.
    if (g_generations[row] == 0) g_generations[row] = 1;
    PendingRmRequest& r = g_rows[row];
    r = {};
    r.client = RefOf(*client);
    r.request_id = request_id;
    r.answer_code = answer_code;
    r.generation = g_generations[row];
    // A longer payload is cut to the row's size; a shorter one leaves zeros behind it, since the
    // row was just cleared.
    const std::size_t n = std::min(payload.size(), kPendingDataSize);
    if (n != 0) std::memcpy(r.data.data(), payload.data(), n);
    tag = TagOf(row, r.generation);
    switch (answer_code) {
      case kAnswerMediaConfigure: break;
      case kAnswerFwReserve: r.answer_length = 8, r.text = "FW resources reserve"; break;
      case kAnswerFwRelease: r.answer_length = 4, r.text = "FW resources release"; break;
      default: r.answer_length = 8, r.text = "FW resources modify"; break;
    }
  }
  // Reads from the payload itself, not from the row's copy, and gives 0 for a word that does not
  // fit whole.
  auto word = [&](std::size_t at) { return payload.size() >= at + 4 ? bytes::ReadLe32(payload.data() + at) : 0u; };
  const std::uint32_t client_id = ClientId(*client);
  zebresmgr::RmCompletion completion{};
  std::uint32_t resources = 0, second = 0;
  int rc = 0;
  switch (answer_code) {
    case kAnswerMediaConfigure:
      rc = media.task_start(client, tag, &completion);
      break;
    case kAnswerFwReserve:
      LogDetail(kLogRequests, "Calling RmDspResourceReserve() - request %X", tag);
      rc = static_cast<int>(rm->DspResourceReserve(client_id, tag, word(0), &second, &resources, &completion));
      break;
    case kAnswerFwRelease:
      resources = word(0);
      LogDetail(kLogRequests, "Calling RmDspResourceFree(hResources = %X) - request %X", resources, tag);
      rc = static_cast<int>(rm->DspResourceFree(client_id, tag, resources, &completion));
      break;
    default:
      // A modify carries the resource handle at offset 8 and the caps at 0, while a release has
      // its handle at 0.
      resources = word(8);
      LogDetail(kLogRequests, "Calling RmDspResourceUpdate(hResources = %X) - request %X", resources, tag);
      rc = static_cast<int>(rm->DspResourceUpdate(client_id, tag, resources, word(0), &second, &completion));
      break;
  }
  bool complete_now = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The row may have been completed meanwhile (a hardware event).
    if (RowOf(tag) == static_cast<int>(row)) {
      PendingRmRequest& r = g_rows[row];
      if (answer_code != kAnswerMediaConfigure) {
        // Stored before any completion below, because FillAnswer takes the answer's words from the
        // row.
        r.resources = resources;
        r.second_word = second;
      }
      if (rc != 0) {
        // A failed start frees the row without answering; the caller sends the code, so the client
        // gets one answer.
        r = {};
      } else if (completion.completed != 0) {
        complete_now = true;
      } else if (!r.held) {
        // At least 1, because 0 means that the row is not being timed. A row put on hold during
        // the call keeps its 0.
        r.start_tick = std::max<std::uint64_t>(clock::Default().NowMs(), 1);
      }
    }
  }
  // Runs after g_mutex is released, since AsyncRequestComplete locks it again and a std::mutex is
  // not recursive.
  if (complete_now) AsyncRequestComplete(tag, completion.result);
  ApiMutexUnlock(kMutexRmDsp);
  return rc;
}

int AsyncRequestComplete(RequestTag tag, std::uint32_t result) {
  PendingRmRequest r;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const int row = RowOf(tag);
    if (row < 0) {
      LogError("Request %X processed - empty client structure", tag);
      return err::kInvalidParameter;
    }
    // Copied out and freed under one lock, so of two completions for the same tag only the first
    // finds the row; the second gets 87 and sends nothing.
    r = g_rows[row];
    g_rows[row] = {};
  }
  LogDetail(kLogRequests, "Request %X processed", tag);
  if (r.answer_code == kAnswerMediaConfigure) {
    const PendingMediaCalls media = Media();
    if (media.configure_complete == nullptr) return err::kNotSupported;
    return media.configure_complete(r.client, r.request_id, tag, r.data, result);
  }
  FillAnswer(&r);
  if (ClientRecord* client = ClientOf(r.client); client != nullptr && LogOn(kLogResponses)) {
    LogDetail(kLogResponses, "%s (%d) Rsp %X: %s - result = %ld", client->display_name.Get().c_str(), client->index,
              r.request_id, r.text, static_cast<long>(result));
  }
  return ReqSendResponseTo(r.client, r.request_id, r.answer_code, result,
                           zbmwire::Bytes(r.data.data(), r.answer_length));
}

int AsyncRequestHold(RequestTag tag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int row = RowOf(tag);
  if (row < 0) return err::kInvalidParameter;
  g_rows[row].held = true;
  g_rows[row].start_tick = 0;
  return 0;
}

int AsyncRequestTimingStart(RequestTag tag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int row = RowOf(tag);
  if (row < 0) return err::kInvalidParameter;
  g_rows[row].held = false;
  g_rows[row].start_tick = std::max<std::uint64_t>(clock::Default().NowMs(), 1);
  return 0;
}

bool AsyncRequestValid(RequestTag tag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return RowOf(tag) >= 0;
}

void AsyncRequestTimerTick() {
  const std::uint64_t now = clock::Default().NowMs();
  // Due tags are gathered first and handled after the lock is dropped, because completing them
  // takes g_mutex again.
  std::vector<std::pair<RequestTag, bool>> due;  // tag, unload
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (std::size_t i = 0; i < kPendingRows; ++i) {
      const PendingRmRequest& r = g_rows[i];
      // The limit itself is not late yet: 30000 ms waits on, 30001 ms is due. Held rows have a
      // start_tick of 0 and are passed over.
      if (r.answer_code != 0 && r.start_tick != 0 && now - r.start_tick > kPendingTimeoutMs)
        due.emplace_back(TagOf(i, r.generation), IsUnload(r));
    }
  }
  zebresmgr::ResourceManager* rm = Rm();
  for (auto [tag, unload] : due) {
    LogError("Request %X not processed - ERROR_TIMEOUT", tag);
    if (ApiMutexLock(kMutexRmDsp, kTimeoutMutexWaitMs) != 0) {
      LogError("Request %X not processed - timeout (DSP mutex locked)", tag);
      // The row keeps its start_tick, so the next tick finds it due again and retries.
      continue;
    }
    zebresmgr::RmCompletion completion{};
    completion.tag = tag;
    // An empty event with the tag filled in gives the manager a last chance to report this request
    // finished; its own result is then sent in place of the time-out.
    const err::Code rc = rm != nullptr ? rm->ProcessEvent({}, &completion) : err::kNotSupported;
    ApiMutexUnlock(kMutexRmDsp);
    if (rc == 0 && completion.completed != 0) {
      AsyncRequestComplete(tag, completion.result);
    } else if (unload) {
      // The task is as good as gone for the client; the manager never said so.
      LogWarning("Request %X - unload not confirmed", tag);
      // An unload that was not confirmed is answered with 0, where other requests get the time-out
      // code.
      AsyncRequestComplete(tag, 0);
    } else {
      AsyncRequestComplete(tag, err::kTimeout);
    }
  }
}

std::size_t AsyncRequestCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::size_t n = 0;
  for (const PendingRmRequest& r : g_rows) n += r.answer_code != 0 ? 1 : 0;
  return n;
}

void PendingRequestsReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The generations are left as they are, so tags given out before the reset stay invalid
  // afterwards.
  g_rows = {};
}

}  // namespace kvt::zbm
