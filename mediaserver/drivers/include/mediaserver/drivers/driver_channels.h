#pragma once
// The transports of a media channel, by its row index 0 to 91: RTP and UDP
// sets on the media card's drivers, media pipes to a client, and the
// monitoring of an RTP set.
//
// A set is a KX64 channel plus an RTP channel (and, when the configuration
// asks for one, a jitter-buffer channel) or a UDP channel. Frees of RTP and
// UDP channels go through a clean-up thread, so a request never waits for
// the driver to let a channel go.

#include <cstddef>
#include <cstdint>

#include "mediaserver/drivers/media_config.h"
#include "outside/mediacard.h"

namespace kvt::zbm {

inline constexpr std::size_t kDriverSetRows = 92;

// ---- Driver channels -------------------------------------------------------------

inline constexpr std::uint16_t kDriverKx64 = 1, kDriverRtp = 2, kDriverUdp = 3, kDriverJitter = 4;

struct DrvChannelRef {
  std::uint16_t kind = 0;  // 0: none
  std::uint16_t id = mediacard::kChannelIdLimit;
};

// The driver's use count (channels allocated and not yet freed) and whether
// it is open; a kind outside 1-4 reads as closed and unused.
std::uint16_t DrvUseCount(std::uint16_t kind);
bool DrvIsOpen(std::uint16_t kind);

int DrvChannelAllocate(DrvChannelRef* ref);
// RTP and UDP channels are queued for the clean-up thread; others, or when
// the queue refuses, are freed at once and the reference is cleared.
int DrvChannelRelease(DrvChannelRef* ref);
// 5023 without a running clean-up thread, 259 with a full ring, 87 for a
// kind other than RTP or UDP.
int DrvChannelQueueFree(const DrvChannelRef& ref);
int DrvChannelFree(const DrvChannelRef& ref);
int DrvChannelConfigure(const DrvChannelRef& ref, const std::uint8_t (&config)[mediacard::kChannelConfigSize]);
int DrvChannelSetFlags(const DrvChannelRef& ref, std::uint16_t first, std::uint16_t second);
int DrvChannelGetStats(const DrvChannelRef& ref, std::uint8_t* buffer, std::uint32_t size);
// Frames per packet of a task type's codec (1 for other task types).
int CodecFrameCount(std::uint32_t task_type, std::uint16_t* frames);

// Waits until the clean-up thread has freed what is queued (and, when both
// network drivers are closed, ended). For an orderly exit and for tests.
void DrvCleanupDrain();

// The TN of a media row's first switch-link channel, which the KX64
// channel is configured with; the media channels hand it in (none: 0).
using MediaRowTnSource = std::uint16_t (*)(std::size_t row);
void SetMediaRowTnSource(MediaRowTnSource source);

// ---- RTP and UDP sets ----------------------------------------------------------------

int RtpSetOpen(std::size_t row, const MediaChannelConfig& config, std::uint16_t* flag, std::uint16_t* kx64_channel);
int RtpSetReconfigure(std::size_t row, const MediaChannelConfig& config);
int RtpSetClose(std::size_t row);
int RtpSetFlags(std::size_t row, std::uint16_t stream_flags);
// The in-use word; 0 outside the table.
std::uint32_t RtpSetExists(std::size_t row);
bool RtpSetHasJitter(std::size_t row);
// 5023 when the set is not in use.
int RtpSetStartTick(std::size_t row, std::uint32_t* tick);

int UdpSetOpen(std::size_t row, const MediaChannelConfig& config, std::uint16_t* kx64_channel);
int UdpSetClose(std::size_t row);
int UdpSetFlags(std::size_t row, std::uint16_t stream_flags);

// A media pipe: a byte pipe "\\.\pipe\" + 1-20 of [A-Za-z0-9._-] (no "..")
// from the connection block, else 87; 1230 when the row's pipe or the name
// is in use; 50 for a codec other than G.711. Its reader hands the DSP
// frames of 80 bytes per G.711 frame (at most 160), each after a u16 1.
int MediaPipeOpen(std::size_t row, const MediaChannelConfig& config);
// Ends the reader, then closes the pipe; 1229 when not open.
int MediaPipeClose(std::size_t row);
// Writes the data without its first two bytes (87 for 2 or fewer). A client
// that has not taken the previous write within 1 ms loses this frame (1460);
// 232 once the client has closed its end.
int MediaPipeWrite(std::size_t row, const std::uint8_t* data, std::uint16_t length);
// Readers running now (each raises the switch link's thread priority while
// any runs).
int MediaPipeRunningReaders();

// Monitor index 31 is the statistics dialog; 0-30 a client, which must own
// the monitoring (1247 when another client already monitors the set).
inline constexpr std::uint16_t kStatsDialogMonitor = 31;
inline constexpr std::uint16_t kNoMonitor = 32;
int ChannelMonitorSet(std::size_t row, std::uint16_t monitor, std::uint32_t enable, std::uint16_t owner);

}  // namespace kvt::zbm
