#pragma once
// Media channels: a DSP media path lent to one client, made of one to
// sixteen switch-link channels, a DSP task that the resource manager loads
// for it, a transport (RTP or UDP set, media pipe), stop conditions and a
// volume. Requests 0x21 to 0x27, the release of a client's channels, the
// loading and unloading of the task (answered through the pending-request
// table), the delayed unload of T.38 tasks (a slot of the 500-ms timer
// table, added only when T38UnloadDelay is not 0), and the application of a
// configuration, the two switch-link callbacks, RTP session notices and
// texts of a channel.
//
// A row is reused: its open generation tells its channels apart, so that a
// late completion or a delayed unload never acts on a channel opened since.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mediaserver/drivers/media_config.h"
#include "mediaserver/resources/pending_requests.h"
#include "mediaserver/server/client.h"

namespace kvt::zbm {

inline constexpr std::size_t kMediaRows = 92;
inline constexpr std::size_t kMaxCsiPerChannel = 16;
inline constexpr std::size_t kDetailsSize = 64;
inline constexpr std::size_t kT38RingSlots = 8;
inline constexpr std::uint32_t kT38UnloadDelayMax = 30000;

// Task types: one bit each.
inline constexpr std::uint32_t kTaskSbc = 0x1, kTaskG711U = 0x2, kTaskG711A = 0x4, kTaskG723 = 0x8, kTaskG729 = 0x10;
inline constexpr std::uint32_t kTaskT38 = 0x800000, kTaskFax = 0x1000000, kTaskAsr = 0x2000000;
inline constexpr std::uint32_t kTaskDectS = 0x4000000, kTaskDectP = 0x8000000, kTaskWan = 0x10000000;
inline bool IsVoiceCodec(std::uint32_t task_type) { return task_type >= 1 && task_type <= 0x10; }
// The task's text, null for a type outside the table.
const char* TaskTypeText(std::uint32_t task_type);

// Requests (rows of the request table).
int ReqMediaChannelOpen(ClientRecord* client);        // 0x21
int ReqMediaChannelClose(ClientRecord* client);       // 0x22
int ReqMediaChannelQuery(ClientRecord* client);       // 0x23
int ReqMediaChannelConfigure(ClientRecord* client);   // 0x24
int ReqMediaChannelDtmfDial(ClientRecord* client);    // 0x25
int ReqMediaChannelDetailsSet(ClientRecord* client);  // 0x26
int ReqRtpMonitor(ClientRecord* client);              // 0x27

// 87 for a null client, else 0.
int MediaChannelReleaseClient(ClientRecord* client);
std::uint32_t MediaChannelGetTaskType(std::uint16_t handle);
// 87 null client; 6 handle 0 or above 92, or another owner; else 0.
int MediaChannelCheckOwner(std::uint16_t handle, const ClientRecord* client);

// Stops the task (wanting no answer) and releases the switch-link channels
// from the last; the first channel's result, 87 for a row without channels.
int MediaChannelRelease(std::size_t row);
// Closes the connection, stops the encoder and decoder and asks the manager
// to unload the task for `tag` (0: no answer wanted).
int MediaTaskStop(std::size_t row, RequestTag tag, zebresmgr::RmCompletion* completion);

// The pending-request table's calls (pending_requests.h).
int MediaTaskStart(ClientRecord* client, RequestTag tag, zebresmgr::RmCompletion* completion);
int MediaConfigureComplete(ClientRef client, std::uint32_t request_id, RequestTag tag,
                           std::span<const std::uint8_t> payload, std::uint32_t result);
void T38UnloadTimerTick();

// Applying a configuration to a loaded channel (row index 0 to 91); the
// flags are those of request 0x24.
int MediaChannelApplyConfig(std::uint8_t flags, std::size_t row, const MediaChannelConfig& config);
int MediaChannelSetConnection(std::size_t row, const MediaChannelConfig& config);
int MediaChannelSetStopConditions(std::size_t row, const MediaChannelConfig& config);
int MediaChannelSetVolume(std::size_t row, std::int16_t volume);

// ZebCsi callbacks 4 (detection) and 3 (media data out).
int CsiDetectionCallback(std::span<const std::uint8_t> notice);
int CsiPipeDataOutCallback(std::uint16_t handle, const std::uint8_t* data, std::uint16_t length);

// Notices 0x2035 / 0x2036 to the owner's resource monitors; 87 for a row
// without owner or an owner without monitors.
int RtpSessionNotify(std::size_t row);
// 0x2035 for one channel to one client; 13 unless loaded with RTP.
int RtpSessionNotifyClient(ClientRecord* client, std::uint16_t row);

// Texts.
int MediaChannelText(char* buffer, std::size_t size, std::size_t index);
int MediaChannelGetConfig(std::uint16_t handle, MediaChannelConfig* out);
int MediaChannelGetDetails(std::uint16_t handle, char* buffer, std::size_t size);
int CodecText(std::uint32_t task_type, std::uint32_t caps, std::uint16_t frames, char* buffer, std::size_t size);
int DeviceCodecText(std::uint32_t task_type, std::uint32_t caps, std::uint16_t frames, std::uint32_t address,
                    std::uint16_t port, char* buffer, std::size_t size);

// Hands the server requests 0x21 to 0x27 and the release of a client's
// media channels (after its signalling channels), the pending-request table
// its media calls, and the tree the media items' texts; app/ calls it at
// start-up.
void MediaHandlersRegister();

// Frees every row and the T.38 ring (tests).
void MediaTablesReset();

}  // namespace kvt::zbm
