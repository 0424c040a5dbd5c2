#pragma once
// ZebCsi, the switch-link driver library: channels on the switch link to the
// telephony core, data on them, the media card's DSP controls, and five
// callbacks for what the link reports. ZebManager alone uses it.
//
// SwitchLink is the library's interface. CreateCoreLink() gives the real one,
// a client of the core at $KVT_ROOT/pipe/switchlink (outside/zebcsi_link.h
// has its protocol); FakeSwitchLink (outside/zebcsi_fake.h) stands in for it
// in unit tests.
//
// Each operation carries its number ("op 30"), by which the journals of the
// core emulator and the tests name it. Results are 0 or one of the system's
// result codes (platform/errors.h). Every operation may be called from
// any thread, also from inside a callback (a send from a data callback does
// not deadlock).
//
// Callbacks come on the library's own threads, never on the caller's, from
// the end of a successful Initialise until Shutdown returns. Each of the five
// has a thread of its own, so one that blocks (the hardware-event callback
// waits for ZebManager's API mutex 0) holds up neither the link nor the
// others; within one callback the order is the order the core sent.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outside/zbm_wire.h"
#include "platform/errors.h"

namespace kvt::zebcsi {

// ---- Values the callers rely on ----------------------------------------------

// The handle of the WELQ signalling channel.
inline constexpr std::uint16_t kWelqHandle = 0xFFFF;
// Switch-link channel handles of channel types 0 to 2 and of media channels.
inline constexpr std::uint16_t kFirstHandle = 1;
inline constexpr std::uint16_t kLastHandle = 92;
// Channel type of the line-dial channel; its handle lies outside 1 to 92.
inline constexpr std::uint16_t kLineDialType = 4;

// Send: what the data is.
inline constexpr std::uint16_t kSignaling = 0;
inline constexpr std::uint16_t kMedia = 1;

// The most data one send or one received message carries.
inline constexpr std::size_t kMaxData = 4096;

// The switch configuration reply: 136 bytes, of which the library fills
// bytes 4 to 61 (the u16 at offset 4 is the switch type).
inline constexpr std::size_t kSwitchReplySize = 136;
inline constexpr std::size_t kSwitchDataOffset = 4;
inline constexpr std::size_t kSwitchDataSize = 58;

// Library thread priority: 15 while a media pipe reader runs, else 0.
inline constexpr int kPriorityTimeCritical = 15;
inline constexpr int kPriorityNormal = 0;

// Pipe notices the library builds: ZebManager's own messages
// (outside/zbm_wire.h), with these codes.
inline constexpr std::uint16_t kNoticeLinkLost = 0x2001;       // no payload
inline constexpr std::uint16_t kNoticeExit = 0x2002;           // no payload
inline constexpr std::uint16_t kNoticeStatus = zbmwire::notice::kSignalingStatus;  // u16 handle, u16 status
inline constexpr std::uint16_t kNoticeData = zbmwire::notice::kSignalingData;      // u16 handle, u16 length, data
inline constexpr std::uint16_t kNoticeDtmf = zbmwire::notice::kDtmfDigit;          // u16 handle, byte digit
inline constexpr std::uint16_t kNoticeToneOrSilence = zbmwire::notice::kToneDetected;  // u16 handle, byte tone id or 's'

// Frames per packet per codec, filled by the switch configuration query.
struct CodecFrameCounts {
  std::uint16_t g711 = 0;  // task types 0x2 and 0x4
  std::uint16_t g729 = 0;  // 0x10
  std::uint16_t g723 = 0;  // 0x8
};

// The hardware event record handed to the hardware-event callback (packed,
// little-endian): 0 u16 kind, 2 u16 sub-kind, 4 u32 event code, then what the
// kind carries. Kind 4 sub-kind 0 is the hardware description (layout in
// HardwareDescription below).
inline constexpr std::uint16_t kHardwareDescriptionKind = 4;
inline constexpr std::uint16_t kHardwareDescriptionSubKind = 0;
inline constexpr std::size_t kHardwareDescriptionSize = 67;
inline constexpr std::size_t kMaxTgrs = 4;
inline constexpr std::size_t kMaxDspsPerTgr = 2;
inline constexpr std::size_t kMaxKx64Links = 8;
inline constexpr std::uint32_t kDriverFlagCoreUploadMode = 1u << 2;
inline constexpr std::uint32_t kDriverFlagResourceManagerEnabled = 1u << 25;

struct DspEntry {
  std::uint8_t id = 0;
  std::int8_t hardware_type = 0;
  std::int8_t state = 0;
};

struct TgrBlock {
  std::int16_t dsp_count = 0;
  std::array<DspEntry, kMaxDspsPerTgr> dsps{};
};

// The description as fields. Encode writes the 67-byte record; Decode reads
// one and fails (false) when it is shorter or not kind 4 sub-kind 0. Counts
// are kept as the record holds them: a reader checks them before use.
struct HardwareDescription {
  std::uint32_t event_code = 0;
  std::int8_t card_type = 0;
  std::int16_t tgr_count = 0;
  std::array<TgrBlock, kMaxTgrs> tgrs{};
  std::int16_t kx64_count = 0;
  std::array<std::array<std::int8_t, 2>, kMaxKx64Links> kx64{};
  std::uint32_t driver_flags = 0;

  std::vector<std::uint8_t> Encode() const;
  static bool Decode(std::span<const std::uint8_t> record, HardwareDescription* out);
};

// ---- Notices -------------------------------------------------------------------

std::vector<std::uint8_t> BuildNotice(std::uint16_t code, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> BuildStatusNotice(std::uint16_t handle, std::uint16_t status);
std::vector<std::uint8_t> BuildDataNotice(std::uint16_t handle, std::span<const std::uint8_t> data);
std::vector<std::uint8_t> BuildDetectionNotice(std::uint16_t code, std::uint16_t handle, std::uint8_t character);

// A notice's code, 0 when the bytes are not a whole notice.
std::uint16_t NoticeCode(std::span<const std::uint8_t> notice);

// ---- Callbacks -----------------------------------------------------------------

// In registration order. Notices and records are valid only during the call.
struct Callbacks {
  // Callback 1, driver event: a complete notice 0x2010, 0x2011 (WELQ data), 0x2001
  // (link lost) or 0x2002 (the driver asks the program to exit).
  std::function<int(std::span<const std::uint8_t> notice)> driver_event;
  // Callback 2, signalling data: a complete notice 0x2011 of a stimulus or line-dial
  // channel.
  std::function<int(std::span<const std::uint8_t> notice)> signaling_data;
  // Callback 3, media data out of the DSP: media channel handle, data, length.
  std::function<int(std::uint16_t handle, const std::uint8_t* data, std::uint16_t length)> media_data;
  // Callback 4, tone and DTMF detection: a complete notice 0x2018 or 0x2019.
  std::function<int(std::span<const std::uint8_t> notice)> detection;
  // Callback 5, hardware and resource event: the record above.
  std::function<int(std::span<const std::uint8_t> record)> hardware_event;
};

// ---- The library ---------------------------------------------------------------

class SwitchLink {
 public:
  virtual ~SwitchLink() = default;

  // Op 10: starts the link; `log_options` (ZebManager's LogOptions, read at each
  // use; may be null) selects the library's own lines: bit 9 channel opens
  // and closes. 0, and callbacks may come (the hardware description first).
  // 1247 when already initialised; the link's error when it cannot be made.
  virtual err::Code Initialise(const Callbacks& callbacks, const std::atomic<std::uint32_t>* log_options) = 0;
  // Op 11: ends the link. When it returns no callback runs and none will. Not
  // to be called from a callback (170).
  virtual err::Code Shutdown() = 0;

  // Op 20: fills reply bytes 4 to 61 (`reply` 136 bytes, or null) and the frame
  // counts (or null).
  virtual err::Code SwitchConfiguration(std::uint8_t* reply, CodecFrameCounts* frame_counts) = 0;
  // Ops 21, 22: the DSP configuration word.
  virtual err::Code DspConfigurationQuery(std::uint16_t* value) = 0;
  virtual err::Code DspConfigurationSave(std::uint16_t value) = 0;
  // Op 23: priority of the library's threads: 15 or 0 (best effort; 87 for any
  // other value).
  virtual err::Code ThreadPriority(int priority) = 0;
  // Op 24: silence duration of a DSP task.
  virtual err::Code SilenceDuration(std::uint32_t task, std::uint16_t duration) = 0;

  // Op 30: opens a channel: *tn and *channel_class go in (TN 0 = any) and come
  // back as the core gave them. The handle is 1 to 92 for types 0 to 2 and
  // media types, outside 1 to 92 for type 4.
  virtual err::Code ChannelOpen(std::uint16_t* handle, std::uint16_t* tn, std::uint16_t* channel_class,
                                std::uint16_t type) = 0;
  // Op 31: 0 frees the handle.
  virtual err::Code ChannelClose(std::uint16_t handle) = 0;
  // Op 32: `handle` 0xFFFF (WELQ) or a channel; `what` kSignaling or kMedia.
  // 0 when the core accepted it; 87 for no data or more than kMaxData.
  virtual err::Code Send(std::uint16_t handle, std::uint16_t what, const std::uint8_t* data,
                         std::size_t length) = 0;
  // Op 32 in two steps, for a caller that must not hold its lock while the
  // core answers: SendStart takes the data's place on the link (sends reach
  // the core in the order of their SendStart calls; the real link writes it
  // at the latest in the SendFinish, so SendStart makes no system call) and
  // SendFinish, called once per ticket, gives what Send would have given,
  // a failed write included. Send = SendStart + SendFinish. A link that
  // cannot split the send does it all in SendStart.
  struct SendTicket {
    std::uint32_t sequence = 0;  // 0: the send is over and `result` holds its result
    err::Code result = 0;
  };
  virtual SendTicket SendStart(std::uint16_t handle, std::uint16_t what, const std::uint8_t* data,
                               std::size_t length) {
    return SendTicket{0, Send(handle, what, data, length)};
  }
  virtual err::Code SendFinish(const SendTicket& ticket) { return ticket.result; }
  // Op 33: DTMF digits on a channel (a NUL-terminated text).
  virtual err::Code DtmfDial(std::uint16_t handle, std::string_view digits) = 0;
  // Op 34: the volume of a channel.
  virtual err::Code Volume(std::uint16_t handle, std::int16_t volume) = 0;
  // Op 42: stream flags (bit 0 encoding, bit 1 decoding; 0 stops).
  virtual err::Code StreamFlags(std::uint16_t handle, std::uint16_t flags) = 0;
  // Op 43: the channel's transport: connected 0 or 1, the transport's driver
  // channel (0xFFFF for a pipe).
  virtual err::Code TransportConnect(std::uint16_t handle, std::uint16_t connected, std::uint16_t transport) = 0;
  // Op 48: binds a DSP task to a channel's switch-link channels: task type, DSP
  // task id, the handles (up to 16, 0 after the last) and the task
  // information words.
  virtual err::Code TaskBinding(std::uint32_t task_type, std::uint32_t task, const std::uint16_t* handles,
                                std::size_t handle_count, const std::array<std::uint32_t, 3>& task_info) = 0;
};

// ---- The real library ------------------------------------------------------------

struct CoreLinkOptions {
  std::string pipe_name = "switchlink";  // in the pipe folder of $KVT_ROOT
  int connect_wait_ms = 5000;            // for the core to come up at Initialise
  int reply_timeout_ms = 5000;           // per operation; 1460 when it passes
  // The library's own lines (link trouble always, channels with bit 9). Empty:
  // standard error. Never a format.
  std::function<void(std::string_view line)> log;
};

std::unique_ptr<SwitchLink> CreateCoreLink(CoreLinkOptions options = {});

}  // namespace kvt::zebcsi
