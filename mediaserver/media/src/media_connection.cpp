// Applying a configuration to a loaded media channel: its transport, its
// stop conditions and its volume; the two switch-link callbacks of media
// channels; the RTP session notices; the channel and codec texts.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/core/text.h"
#include "mediaserver/drivers/driver_channels.h"
#include "mediaserver/media/media_channels.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/tree/tree_model.h"
#include "media_rows.h"
#include "platform/bytes.h"

namespace kvt::zbm {
namespace {

// These bits choose which parts of a configuration MediaChannelApplyConfig applies, and they
// combine: 0x18 sets the connection and then the stop conditions, and leaves the volume alone.
constexpr std::uint8_t kApplyConnection = 0x8, kApplyStop = 0x10, kApplyVolume = 0x20;
constexpr std::uint16_t kNoticeRtpSession = 0x2035, kNoticeRtpSessionEnded = 0x2036;
constexpr std::uint16_t kNoticeDtmf = 0x2018, kNoticeTone = 0x2019;
// Notices name a media channel by this base plus its zero-based row, so row 2 goes out as 0x10002.
constexpr std::uint32_t kItemIdBase = 0x10000;
// Reported to the switch link in place of a channel number, since opening a pipe yields none.
constexpr std::uint16_t kPipeTransport = 0xFFFF;
constexpr std::size_t kSessionTextMax = 128;
// RTP connections are compared over this many leading bytes only; a difference beyond them counts
// as no change.
constexpr std::size_t kRtpCompareSize = 30;

// Zero is neither a valid digit nor a valid tone, so a terminator ends a copied stop list just as
// a foreign character does. Lower-case a to d are rejected too.
bool ValidDtmf(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') || c == '#' || c == '*'; }
bool ValidTone(char c) { return c == 'G' || c == 'I' || c == 'J' || c == 'K' || c == 'M'; }

// Copies a stop list, ending at the first character that is not valid.
template <std::size_t N>
void CopyStopList(const std::array<char, N>& from, std::array<char, N>* to, bool (*valid)(char)) {
  *to = {};
  // The target was cleared first, so what follows the valid run stays zero: "12x4" is kept as
  // "12". A list that fills all N places has no terminator, which is why InList is bounded by the
  // array size as well.
  for (std::size_t i = 0; i < N && valid(from[i]); ++i) (*to)[i] = from[i];
}

// The terminator is tested before the match, so a zero character is never found.
// CsiDetectionCallback relies on this when a notice is too short to hold a character.
template <std::size_t N>
bool InList(const std::array<char, N>& list, char c) {
  for (char x : list) {
    if (x == 0) return false;
    if (x == c) return true;
  }
  return false;
}


// A type without a name is shown as its number in hex, so an unnamed 0x1F gives "1F". Bit 25 of
// the capabilities selects the rate suffix, and only for kTaskG723.
std::string TaskText(std::uint32_t task_type, std::uint32_t caps) {
  char part[16];
  const char* name = TaskTypeText(task_type);
  if (name == nullptr) {
    std::snprintf(part, sizeof part, "%X", task_type);
    return part;
  }
  std::string text = name;
  if (task_type == kTaskG723) text += (caps & (1u << 25)) != 0 ? ":6.3" : ":5.3";
  return text;
}

// Opens the connection of `config` on the row and tells the switch link;
// called with the row locked and no connection open.
int OpenConnection(std::size_t row, const MediaChannelConfig& config) {
  MediaChannelRecord& r = g_media_rows[row];
  // The values told to the switch link. RTP and UDP fill in the channel while opening; a pipe
  // overrides both `connected` and `channel`.
  std::uint16_t flag = 0, channel = 0, connected = 1;
  int rc = 0;
  switch (config.connection_type) {
    case kConnectionNone: return 0;
    case kConnectionRtp: rc = RtpSetOpen(row, config, &flag, &channel); break;
    case kConnectionUdp: rc = UdpSetOpen(row, config, &channel); break;
    case kConnectionPipe:
      rc = MediaPipeOpen(row, config);
      connected = 0;
      channel = kPipeTransport;
      break;
    default: return err::kNotSupported;
  }
  if (rc != 0) return rc;
  // Recorded only after the open has succeeded. CloseConnection picks the driver by this recorded
  // type, so a failed open must leave the row without a connection.
  r.config.connection_type = config.connection_type;
  r.config.connection = config.connection;
  // Without a switch link the connection still counts as open and the result is 0.
  if (zebcsi::SwitchLink* csi = Csi()) csi->TransportConnect(r.csi[0], connected, channel);
  return 0;
}

void ClearConnection(MediaChannelConfig* c) {
  c->connection_type = kConnectionNone;
  c->connection = {};
}

// Both ports are zeroed in copies, so the arguments stay as they are and any remaining difference
// lies elsewhere in the compared bytes. Identical connections also give true; the caller has
// already found a difference.
bool OnlyRemotePortsDiffer(const MediaChannelConfig& a, const MediaChannelConfig& b) {
  MediaChannelConfig x = a, y = b;
  x.SetRtpRemotePort(0), x.SetRtpRemoteRtcpPort(0), y.SetRtpRemotePort(0), y.SetRtpRemoteRtcpPort(0);
  return std::memcmp(x.connection.data(), y.connection.data(), kRtpCompareSize) == 0;
}

}  // namespace

// The recorded type decides which driver is called, and the configuration is not touched. After a
// success the caller has to run ClearConnection, or the row would still claim an open connection.
// A row without one gives 0.
int CloseConnection(std::size_t row) {
  switch (g_media_rows[row].config.connection_type) {
    case kConnectionRtp: return RtpSetClose(row);
    case kConnectionUdp: return UdpSetClose(row);
    case kConnectionPipe: return MediaPipeClose(row);
    default: return 0;
  }
}

// The owner is dereferenced unchecked, so callers test it for null first. A notice that cannot be
// encoded is dropped without a result.
void SendToMonitors(const ClientRecord* owner, std::uint16_t code, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> notice;
  if (zbmwire::EncodeNotice(code, payload, &notice) != 0) return;
  SendToSet(owner->resource_monitors.load() & ((1u << kPipeClients) - 1), notice);
}

// The task type of the given configuration, not that of the row, decides what applies: voice
// codecs take all parts, T.38 only the connection, fax only the volume. Flags that do not fit are
// ignored with result 0, so 0x38 with kTaskT38 sets just the connection. The first failure ends
// the call, and parts applied before it stay applied.
int MediaChannelApplyConfig(std::uint8_t flags, std::size_t row, const MediaChannelConfig& config) {
  if (row >= kMediaRows) return err::kInvalidParameter;
  if (IsVoiceCodec(config.task_type)) {
    if ((flags & kApplyConnection) != 0) {
      if (int rc = MediaChannelSetConnection(row, config); rc != 0) return rc;
    }
    if ((flags & kApplyStop) != 0) {
      if (int rc = MediaChannelSetStopConditions(row, config); rc != 0) return rc;
    }
    if ((flags & kApplyVolume) != 0) return MediaChannelSetVolume(row, config.volume);
    return 0;
  }
  if (config.task_type == kTaskT38 && (flags & kApplyConnection) != 0) return MediaChannelSetConnection(row, config);
  if (config.task_type == kTaskFax && (flags & kApplyVolume) != 0) return MediaChannelSetVolume(row, config.volume);
  return 0;
}

// Compares the wanted connection with the recorded one and makes the smallest change that fits:
// nothing, filling in RTP remote ports, or a close followed by an open. The result and the notices
// are independent. If UDP is closed and the RTP open then fails, the row is left without a
// connection, the monitors are told the session ended, and the caller gets the open's error.
int MediaChannelSetConnection(std::size_t row, const MediaChannelConfig& config) {
  if (row >= kMediaRows) return err::kInvalidParameter;
  RowLock lock = LockRow(row);
  MediaChannelRecord& r = g_media_rows[row];
  // A row without a switch link handle is refused, because OpenConnection announces the transport
  // under that handle.
  if (r.csi[0] == 0) return err::kInvalidData;
  bool changed = false;
  int rc = 0;
  if (config.connection_type != r.config.connection_type) {
    if (r.config.connection_type != kConnectionNone) {
      // When the close fails the old connection stays recorded, nothing new is opened and no
      // notice goes out.
      if (int close = CloseConnection(row); close != 0) return close;
      ClearConnection(&r.config);
      changed = true;
    }
    rc = OpenConnection(row, config);
    changed = changed || (rc == 0 && config.connection_type != kConnectionNone);
  } else if (config.connection_type == kConnectionPipe) {
    // An open pipe cannot be pointed elsewhere: asking for the same one succeeds without any
    // action, a different one is refused.
    if (r.config.connection != config.connection) rc = err::kNotSupported;
  } else if (config.connection_type == kConnectionUdp || config.connection_type == kConnectionRtp) {
    const std::size_t compare = config.connection_type == kConnectionUdp ? 10 : kRtpCompareSize;
    if (std::memcmp(r.config.connection.data(), config.connection.data(), compare) != 0) {
      // Remote ports can be filled in later without closing the session. Each is taken only while
      // the recorded one is zero, so recorded 0/0 with 5004/5005 given takes both and reconfigures
      // once. With 5004 recorded and 6000 given nothing is taken, and the result is 0.
      if (config.connection_type == kConnectionRtp && OnlyRemotePortsDiffer(r.config, config)) {
        bool taken = false;
        if (r.config.RtpRemotePort() == 0 && config.RtpRemotePort() != 0) {
          r.config.SetRtpRemotePort(config.RtpRemotePort());
          taken = true;
        }
        if (r.config.RtpRemoteRtcpPort() == 0 && config.RtpRemoteRtcpPort() != 0) {
          r.config.SetRtpRemoteRtcpPort(config.RtpRemoteRtcpPort());
          taken = true;
        }
        if (taken) {
          rc = RtpSetReconfigure(row, r.config);
          changed = true;
        }
      } else {
        if (int close = CloseConnection(row); close != 0) return close;
        // Cleared before the reopen, so that a failed open leaves a row with no connection rather
        // than one that names the closed connection.
        ClearConnection(&r.config);
        changed = true;
        rc = OpenConnection(row, config);
      }
    }
  }
  if (changed) {
    // Owner and type are read while this call still holds the lock, because both are needed after
    // it is given up.
    ClientRecord* owner = r.owner;
    const bool rtp = r.config.connection_type == kConnectionRtp;
    lock.unlock();
    if (owner != nullptr) {
      // RtpSessionNotify reads the row again under its own lock, so it reports the state at that
      // moment. A change to anything other than RTP, including a newly opened UDP or pipe
      // connection, is announced as a session end.
      if (rtp) {
        RtpSessionNotify(row);
      } else {
        SendToMonitors(owner, kNoticeRtpSessionEnded,
                       bytes::Writer{}.U16(owner->index).U32(kItemIdBase + static_cast<std::uint32_t>(row)).Take());
      }
      TreeResourceUpdate(owner, kTreeMedia, static_cast<std::uint32_t>(row));
    }
  }
  return rc;
}

int MediaChannelSetStopConditions(std::size_t row, const MediaChannelConfig& config) {
  if (row >= kMediaRows) return err::kInvalidParameter;
  RowLock lock = LockRow(row);
  MediaChannelConfig& c = g_media_rows[row].config;
  // The row keeps filtered lists. A given list with an invalid character, such as "12x" against a
  // stored "12", therefore differs every time and is copied again.
  if (c.stop_flags == config.stop_flags && c.dtmf_digits == config.dtmf_digits && c.tone_ids == config.tone_ids &&
      c.silence_duration == config.silence_duration)
    return 0;
  CopyStopList(config.dtmf_digits, &c.dtmf_digits, ValidDtmf);
  CopyStopList(config.tone_ids, &c.tone_ids, ValidTone);
  // The switch link is called only for a changed duration, and it is addressed by the first value
  // of the task information, not by the channel handle that the volume uses.
  if (config.silence_duration != c.silence_duration) {
    zebcsi::SwitchLink* csi = Csi();
    const std::uint32_t task = g_media_rows[row].task_info[0];
    const err::Code rc = csi != nullptr ? csi->SilenceDuration(task, config.silence_duration) : err::kNotSupported;
    if (rc != 0) LogError("Task %X - unable to set silence duration - error %d", task, static_cast<int>(rc));
    // CsiDetectionCallback reads this value: a silence notice counts as a stop condition only
    // while it is not zero.
    c.silence_duration = config.silence_duration;
  }
  c.stop_flags = config.stop_flags;
  return 0;
}

// The new volume is recorded only once the switch link has accepted it. After a failure the old
// value remains, so the same request is not mistaken for one already done and reaches the link
// again.
int MediaChannelSetVolume(std::size_t row, std::int16_t volume) {
  if (row >= kMediaRows) return err::kInvalidParameter;
  RowLock lock = LockRow(row);
  MediaChannelRecord& r = g_media_rows[row];
  if (r.config.volume == volume) return 0;
  zebcsi::SwitchLink* csi = Csi();
  const err::Code rc = csi != nullptr ? csi->Volume(r.csi[0], volume) : err::kNotSupported;
  if (rc == 0) r.config.volume = volume;
  return static_cast<int>(rc);
}

// ---- Callbacks ---------------------------------------------------------------------

int CsiDetectionCallback(std::span<const std::uint8_t> notice) {
  if (notice.empty()) return err::kInvalidParameter;
  const std::uint16_t code = zebcsi::NoticeCode(notice);
  if (code != kNoticeDtmf && code != kNoticeTone) {
    LogError("Detection - invalid event type %d", code);
    return err::kInvalidData;
  }
  // The payload is a little-endian handle followed by one character. Parts missing from a short
  // notice read as zero.
  const std::size_t at = zbmwire::kNoticePayloadOffset;
  const std::uint16_t handle = notice.size() >= at + 2 ? bytes::ReadLe16(notice.data() + at) : 0;
  const char c = notice.size() >= at + 3 ? static_cast<char>(notice[at + 2]) : 0;
  // Copied under the row lock so that the notice can be forwarded after the block has released it;
  // a slow pipe must not hold up the channel.
  ClientRef owner;
  {
    // Handles count from 1 and rows from 0, so handle 1 locks row 0. For an invalid handle the
    // lock object stays empty and no row is touched.
    RowLock lock = IsMediaHandle(handle) ? LockRow(handle - 1u) : RowLock();
    const MediaChannelRecord* r = IsMediaHandle(handle) ? &g_media_rows[handle - 1u] : nullptr;
    if (r == nullptr || r->owner == nullptr) {
      LogError("Detection - invalid index or client - %d/%X", handle, 0u);
      return err::kInvalidData;
    }
    owner = r->owner_ref;
    MediaChannelRecord& row = g_media_rows[handle - 1u];
    MediaChannelConfig& cfg = row.config;
    // Stop conditions matter only while the channel is coding. Otherwise the notice is just passed
    // on to the client.
    if ((cfg.stream_flags & kStreamCoding) != 0) {
      const char* kind = nullptr;
      if (code == kNoticeTone) {
        // Silence arrives as tone 's'. ValidTone does not admit that letter, so it cannot come
        // from the tone list and is governed by the duration instead.
        if (c == 's') {
          if (cfg.silence_duration != 0) kind = "silence";
        } else if (InList(cfg.tone_ids, c)) {
          kind = "CPTD";
        }
      } else if (InList(cfg.dtmf_digits, c)) {
        kind = "DTMF";
      }
      if (kind != nullptr) {
        std::uint16_t flags = cfg.stream_flags;
        // Bit 0 of the stop flags ends encoding and bit 1 ends decoding. With only bit 0 set, a
        // channel running both ways goes on decoding.
        if ((cfg.stop_flags & 0x1) != 0) flags &= ~kStreamEncoding;
        if ((cfg.stop_flags & 0x2) != 0) flags &= ~kStreamDecoding;
        zebcsi::SwitchLink* csi = Csi();
        // The new flags are recorded and passed to the RTP side only if the switch link took them,
        // which keeps the three in step.
        if (csi != nullptr && csi->StreamFlags(row.csi[0], flags) == 0) {
          cfg.stream_flags = flags;
          if (cfg.connection_type == kConnectionRtp) RtpSetFlags(handle - 1u, flags);
          LogDetail(kLogDetails, "Channel %X - stop condition detected (%s) - encoding = %d, decoding = %d", handle,
                    kind, flags & 1, (flags >> 1) & 1);
        }
      }
    }
  }
  // The client gets the notice whether or not a stop condition matched, and the result is that of
  // this write.
  return PipeWriteMessageTo(notice, owner);
}

int CsiPipeDataOutCallback(std::uint16_t handle, const std::uint8_t* data, std::uint16_t length) {
  if (!IsMediaHandle(handle)) return err::kInvalidHandle;
  const std::size_t row = handle - 1u;
  RowLock lock = LockRow(row);
  MediaChannelRecord& r = g_media_rows[row];
  // Refuses data for a row whose first switch link handle is not, or no longer, this one.
  if (r.csi[0] != handle) return err::kInvalidHandle;
  if (r.config.connection_type != kConnectionPipe) return err::kWriteFault;
  // Data that arrives while encoding is off is dropped with result 0, so the switch link sees no
  // error.
  if ((r.config.stream_flags & kStreamEncoding) == 0) return 0;
  const int rc = MediaPipeWrite(row, data, length);
  if (rc == static_cast<int>(err::kNoData)) {
    // The client closed its end: the channel keeps its task, without pipe.
    MediaChannelConfig cleared = r.config;
    // Done on a copy: MediaChannelSetConnection must still find the pipe recorded in the row, or
    // it would see no difference and leave the pipe open.
    ClearConnection(&cleared);
    MediaChannelSetConnection(row, cleared);
  }
  return rc;
}

// ---- RTP session notices ---------------------------------------------------------------

namespace {

// Payload of a session notice: owner index (16 bits), item id (32 bits), start tick (32 bits),
// then the device and codec text.
std::vector<std::uint8_t> RtpSessionPayload(const ClientRecord& owner, std::size_t row, const MediaChannelConfig& c) {
  std::uint32_t tick = 0;
  RtpSetStartTick(row, &tick);
  char text[kSessionTextMax + 1];
  DeviceCodecText(c.task_type, c.caps, c.RtpFramesPerPacket(), c.RtpRemoteAddress(), c.RtpRemotePort(), text,
                  sizeof text);
  bytes::Writer w;
  w.U16(owner.index).U32(kItemIdBase + static_cast<std::uint32_t>(row)).U32(tick).Text(text);
  return w.Take();
}

}  // namespace

int RtpSessionNotify(std::size_t row) {
  if (row >= kMediaRows) return err::kInvalidParameter;
  RowLock lock = LockRow(row);
  // The whole row is copied so that the text is built and the notices are sent without holding the
  // lock.
  const MediaChannelRecord r = g_media_rows[row];
  lock.unlock();
  // A row without an owner, or an owner whom no pipe client watches, ends here before any text is
  // built. MediaChannelSetConnection ignores this result.
  if (r.owner == nullptr || (r.owner->resource_monitors.load() & ((1u << kPipeClients) - 1)) == 0)
    return err::kInvalidParameter;
  if (r.config.connection_type == kConnectionRtp) {
    SendToMonitors(r.owner, kNoticeRtpSession, RtpSessionPayload(*r.owner, row, r.config));
  } else {
    SendToMonitors(r.owner, kNoticeRtpSessionEnded,
                   bytes::Writer{}.U16(r.owner->index).U32(kItemIdBase + static_cast<std::uint32_t>(row)).Take());
  }
  return 0;
}

// Tells one client about a running session, whether or not it is in the owner's monitor set.
// Unlike RtpSessionNotify it sends no end notice: a row without a task or without RTP gives
// kInvalidData.
int RtpSessionNotifyClient(ClientRecord* client, std::uint16_t row) {
  if (client == nullptr || row >= kMediaRows) return err::kInvalidParameter;
  RowLock lock = LockRow(row);
  const MediaChannelRecord r = g_media_rows[row];
  lock.unlock();
  if (r.owner == nullptr || !r.HasTask() || r.config.connection_type != kConnectionRtp) return err::kInvalidData;
  std::vector<std::uint8_t> notice;
  if (zbmwire::EncodeNotice(kNoticeRtpSession, RtpSessionPayload(*r.owner, row, r.config), &notice) != 0)
    return err::kInvalidData;
  return ClientSendMessage(client, notice);
}

// ---- Texts ---------------------------------------------------------------------------------

int MediaChannelText(char* buffer, std::size_t size, std::size_t index) {
  if (buffer == nullptr || size < 32 || index >= kMediaRows) return err::kInvalidParameter;
  RowLock lock = LockRow(index);
  const MediaChannelRecord r = g_media_rows[index];
  lock.unlock();
  // Leaves room for the terminator.
  const std::size_t limit = size - 1;
  const std::uint16_t raw_tn = CsiChannelGetTn(r.csi[0]);
  // The two bytes arrive swapped: a raw 0x2301 becomes 0x0123 and prints as 123. With index 4 and
  // two switch link channels the text then starts "MEDIA 005 (123/2)".
  const auto tn = static_cast<std::uint16_t>((raw_tn >> 8) | (raw_tn << 8));
  std::string text;
  AppendFormat(&text, limit, "MEDIA %03X (%03X", static_cast<unsigned>(index + 1), static_cast<unsigned>(tn));
  if (r.csi_count > 1) {
    AppendFormat(&text, limit, "/%d)", r.csi_count);
  } else {
    AppendFormat(&text, limit, ")");
  }
  const MediaChannelConfig& c = r.config;
  if (r.HasTask()) {
    AppendFormat(&text, limit, " %s", TaskText(c.task_type, c.caps).c_str());
    // The minimum keeps the unsigned subtraction from wrapping if the text is already longer than
    // the limit.
    const std::size_t room = limit - std::min(limit, text.size());
    if (c.connection_type == kConnectionRtp) {
      // The full address form is written only with more than 36 characters left. From 6 to 36 just
      // the protocol name fits, and below that nothing is added.
      if (room > 36) {
        const std::uint32_t a = c.RtpRemoteAddress();
        const std::uint16_t dir = Direction(c.stream_flags);
        // The arrow shows the direction: "=>" for sending only, "<=" for receiving only, "<=>" for
        // both. The lowest byte of the address is printed first.
        AppendFormat(&text, limit, "%s %d%s=%s%d.%d.%d.%d:%d", "  RTP", c.RtpLocalPort(), dir != kDirectionTx ? "<" : "",
               dir != kDirectionRx ? ">" : "", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF, a >> 24, c.RtpRemotePort());
      } else if (room >= 6) {
        AppendFormat(&text, limit, "  RTP");
      }
    } else if (c.connection_type == kConnectionUdp) {
      if (room > 36) {
        const std::uint32_t a = c.UdpRemoteAddress();
        // UDP is shown as running both ways, whatever the stream flags say.
        AppendFormat(&text, limit, "%s %d<=>%d.%d.%d.%d:%d", "  UDP", c.UdpLocalPort(), a & 0xFF, (a >> 8) & 0xFF,
               (a >> 16) & 0xFF, a >> 24, c.UdpRemotePort());
      } else if (room >= 6) {
        AppendFormat(&text, limit, "  UDP");
      }
    }
  }
  const std::string details = SafeText(std::string_view(r.details.data(), r.details.size()), kDetailsSize - 1);
  // Details are left out unless more than 3 characters remain, so that no bare fragment is
  // appended.
  if (!details.empty() && limit - std::min(limit, text.size()) > 3) AppendFormat(&text, limit, " %s", details.c_str());
  return FillBuffer(buffer, size, text);
}

int MediaChannelGetConfig(std::uint16_t handle, MediaChannelConfig* out) {
  if (handle == 0 || out == nullptr || handle > kMediaRows) return err::kInvalidParameter;
  RowLock lock = LockRow(handle - 1u);
  // A row without a task fails, and `out` keeps what it held.
  if (!g_media_rows[handle - 1u].HasTask()) return err::kInvalidData;
  *out = g_media_rows[handle - 1u].config;
  return 0;
}

int MediaChannelGetDetails(std::uint16_t handle, char* buffer, std::size_t size) {
  if (!IsMediaHandle(handle) || buffer == nullptr || size == 0) return err::kInvalidParameter;
  RowLock lock = LockRow(handle - 1u);
  const auto& d = g_media_rows[handle - 1u].details;
  // The length is bounded by the array, so details that fill it without a terminator are not read
  // past the end.
  return FillBuffer(buffer, size, std::string_view(d.data(), strnlen(d.data(), d.size())));
}

// Parts appear only when they apply. For kTaskG723 with bits 4, 5, 6 and 25 and 3 frames, the name
// is followed by ":6.3 3 fpp, ECan+NLP, SID". Bit 6 without bit 5 shows nothing.
int CodecText(std::uint32_t task_type, std::uint32_t caps, std::uint16_t frames, char* buffer, std::size_t size) {
  if (task_type == 0 || buffer == nullptr || size == 0) return err::kInvalidParameter;
  std::string text = TaskText(task_type, caps);
  if (frames != 0) text += " " + std::to_string(frames) + " fpp";
  if ((caps & (1u << 5)) != 0) {
    text += ", ECan";
    if ((caps & (1u << 6)) != 0) text += "+NLP";
  }
  if ((caps & (1u << 4)) != 0) text += ", SID";
  return FillBuffer(buffer, size, text);
}

int DeviceCodecText(std::uint32_t task_type, std::uint32_t caps, std::uint16_t frames, std::uint32_t address,
                    std::uint16_t port, char* buffer, std::size_t size) {
  if (task_type == 0 || buffer == nullptr || size == 0) return err::kInvalidParameter;
  char device[kSessionTextMax] = "";
  // A failed lookup does not fail the call; a fixed text stands in for the name, and the codec
  // part still follows after two spaces.
  if (DeviceNameByAddress(address, port, device, sizeof device) != 0) FillBuffer(device, sizeof device, "Unknown device");
  char codec[kSessionTextMax] = "";
  CodecText(task_type, caps, frames, codec, sizeof codec);
  return FillBuffer(buffer, size, std::string(device) + "  " + codec);
}

}  // namespace kvt::zbm
