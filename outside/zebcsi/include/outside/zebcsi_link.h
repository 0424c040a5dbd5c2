#pragma once
// The switch-link protocol between ZebCsi and the core at the far end of the
// link (kvt-core-emu, or one day a gateway to a real link), over the message
// pipe $KVT_ROOT/pipe/switchlink: one frame per pipe message, little-endian,
// no padding.
//
// Frame: 0 u16 type, 2 u16 reserved (0), 4 u32 sequence, 8 body.
//
// Requests go from the library to the core with a sequence of the library's
// choosing (never 0). The core answers each with one reply: type | 0x8000,
// the same sequence, body {u32 result; payload only when the result is 0}.
// Events go from the core to the library with sequence 0, at any time, also
// between a request and its reply. A frame of a type the receiver does not
// know is answered 50 (requests) or dropped (events); a malformed one is
// dropped and logged, never trusted.
//
// Requests                 body                                        reply payload
// 0x0001 hello             u32 version (kVersion), client name text    u32 version
// 0x0002 bye               -                                           -
// 0x0020 switch config     -                                           58 bytes switch data,
//                                                                      u16 frames G.711, G.729, G.723
// 0x0021 DSP config query  -                                           u16 value
// 0x0022 DSP config save   u16 value                                   -
// 0x0023 thread priority   u16 priority (15 or 0), for information     -
// 0x0024 silence duration  u32 task, u16 duration                      -
// 0x0030 channel open      u16 TN, u16 class, u16 type                 u16 handle, u16 TN, u16 class
// 0x0031 channel close     u16 handle                                  -
// 0x0032 send              u16 handle, u16 what (0 signalling, 1 media), data
// 0x0033 DTMF dial         u16 handle, digits (no NUL)                 -
// 0x0034 volume            u16 handle, i16 volume                      -
// 0x0042 stream flags      u16 handle, u16 flags                       -
// 0x0043 transport connect u16 handle, u16 connected, u16 transport    -
// 0x0048 task binding      u32 task type, u32 task, u16 count (<= 16), u16 handles[count], u32 info[3]
//
// Events
// 0x4001 link lost         -             (the core lost the key system unit)
// 0x4002 exit              -             (the program is asked to end)
// 0x4010 status            u16 handle, u16 status
// 0x4011 data              u16 handle, data      (0xFFFF: WELQ, else a channel's)
// 0x4018 DTMF detected     u16 handle, u8 digit
// 0x4019 tone detected     u16 handle, u8 tone id or 's' for silence
// 0x4020 media data        u16 handle, data
// 0x4030 hardware event    the record (outside/zebcsi.h)
//
// Before hello the core answers every request with 21 (not ready). After a
// successful hello it sends the hardware description and the WELQ status.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outside/zebcsi.h"
#include "platform/bytes.h"

namespace kvt::zebcsi::link {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
// Room for the largest body: a send of kMaxData bytes and its fields.
inline constexpr std::size_t kMaxFrame = kHeaderSize + 16 + kMaxData;
inline constexpr std::uint16_t kReplyBit = 0x8000;
// Task binding carries at most this many handles.
inline constexpr std::size_t kMaxTaskHandles = 16;

enum Type : std::uint16_t {
  kHello = 0x0001,
  kBye = 0x0002,
  kSwitchConfig = 0x0020,
  kDspConfigQuery = 0x0021,
  kDspConfigSave = 0x0022,
  kThreadPriority = 0x0023,
  kSilenceDuration = 0x0024,
  kChannelOpen = 0x0030,
  kChannelClose = 0x0031,
  kSend = 0x0032,
  kDtmfDial = 0x0033,
  kVolume = 0x0034,
  kStreamFlags = 0x0042,
  kTransportConnect = 0x0043,
  kTaskBinding = 0x0048,

  kEventLinkLost = 0x4001,
  kEventExit = 0x4002,
  kEventStatus = 0x4010,
  kEventData = 0x4011,
  kEventDtmf = 0x4018,
  kEventTone = 0x4019,
  kEventMediaData = 0x4020,
  kEventHardware = 0x4030,
};

inline bool IsEvent(std::uint16_t type) { return (type & 0xC000) == 0x4000; }
inline bool IsReply(std::uint16_t type) { return (type & kReplyBit) != 0; }

// "channel open", "data"; "0x1234" for a type that is not listed.
std::string TypeName(std::uint16_t type);

struct Frame {
  std::uint16_t type = 0;
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> body;
};

std::vector<std::uint8_t> Encode(std::uint16_t type, std::uint32_t sequence, std::span<const std::uint8_t> body);
// false when the bytes are shorter than a header, longer than kMaxFrame or
// the reserved word is not 0.
bool Decode(std::span<const std::uint8_t> bytes, Frame* out);

// A reply's body: the result, and the payload only when it is 0.
std::vector<std::uint8_t> ReplyBody(err::Code result, std::span<const std::uint8_t> payload = {});

// Bodies are built and read field by field with bytes::Writer and
// bytes::Reader (little-endian), texts of bytes made and read with
// bytes::Hex and bytes::ParseHex (platform/bytes.h).

}  // namespace kvt::zebcsi::link
