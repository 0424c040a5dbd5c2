#pragma once
// The requests that wait for the resource manager's answer: 92 rows, each
// named to the manager by a tag, answered when the manager completes the
// request (a hardware event, the delayed T.38 unload) or after 30 s, by the
// time-out slot of the 500-ms timer table (every 2 s).
//
// A tag is (generation << 8) | (row + 1): a row's generation rises at every
// use, so a tag outlives its request harmlessly. An answer goes to the
// connection that asked; when it has gone the answer is dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mediaserver/server/client.h"
#include "outside/zebresmgr.h"

namespace kvt::zbm {

inline constexpr std::size_t kPendingRows = 92;
inline constexpr std::size_t kPendingDataSize = 83;
inline constexpr std::uint64_t kPendingTimeoutMs = 30000;
inline constexpr std::uint32_t kRequestStartWaitMs = 1000;
inline constexpr std::uint32_t kTimeoutMutexWaitMs = 100;

using RequestTag = std::uint32_t;

// Answer codes the table handles.
inline constexpr std::uint16_t kAnswerMediaConfigure = 0x1024;
inline constexpr std::uint16_t kAnswerFwReserve = 0x1051;
inline constexpr std::uint16_t kAnswerFwRelease = 0x1052;
inline constexpr std::uint16_t kAnswerFwModify = 0x1053;

// What the media channels bring (media/ lies above): the start of a
// configure's task start or stop, and its completion with the saved payload.
struct PendingMediaCalls {
  int (*task_start)(ClientRecord* client, RequestTag tag, zebresmgr::RmCompletion* completion) = nullptr;
  int (*configure_complete)(ClientRef client, std::uint32_t request_id, RequestTag tag,
                            std::span<const std::uint8_t> payload, std::uint32_t result) = nullptr;
};
void PendingMediaCallsSet(const PendingMediaCalls& calls);

// 0: stored and pending, or completed at once and answered; else the caller
// answers with the code (170 busy, 259 no free row, 50 an unknown code).
int AsyncRequestStart(ClientRecord* client, std::uint32_t request_id, std::uint16_t answer_code);
// Answers the tag's request and frees its row; 87 for a tag that is not a
// row in use (nothing changes then).
int AsyncRequestComplete(RequestTag tag, std::uint32_t result);
// A row whose request is queued on our side (the delayed T.38 unload) is not
// timed out until this starts its 30 s: when the request goes to the
// manager. 87 for a tag not in use.
int AsyncRequestTimingStart(RequestTag tag);
// Called by a task start while its row waits in our queue.
int AsyncRequestHold(RequestTag tag);
// Whether the tag names a row in use.
bool AsyncRequestValid(RequestTag tag);
void AsyncRequestTimerTick();
// Rows in use (tests, the tree).
std::size_t AsyncRequestCount();
// Frees every row (tests and the fuzz targets).
void PendingRequestsReset();

}  // namespace kvt::zbm
