// The audio-stream messages, the media-endpoint record and the PXQ audio
// stream.

#include "termproxy/pelivox/audio_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "outside/zebapi.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"

namespace kvt::vorx {
namespace {

// Null for an index outside the table, so callers may pass an unchecked one. Takes no lock.
SetDataBlock* Row(int set_index) {
  if (set_index < 0 || set_index >= kMaxSets) return nullptr;
  return &SetTable[static_cast<std::size_t>(set_index)];
}

struct CodecMessages {
  std::int32_t codec;
  int payload_type;
  Tpl outbound;
  Tpl inbound;
  Tpl outbound_wideband;  // the same both ways for G.711
};

// Entries are found by codec number, not by place: 3 and 5 have none. Codecs 2 and 4 share payload
// type 18, and 6 and 7 share 4, so the payload type alone does not name the codec.
constexpr CodecMessages kCodecMessages[] = {
    {0, kPayloadPcmu, Tpl::k16_0A_38_00_00_CB_00_E0_00_50, Tpl::k16_0A_38_00_00_CB_00_E0_00_50,
     Tpl::k16_0A_38_00_00_CB_01_E0_00_A0},
    {1, kPayloadPcma, Tpl::k16_0A_38_00_08_CB_00_E0_00_50, Tpl::k16_0A_38_00_08_CB_00_E0_00_50,
     Tpl::k16_0A_38_00_08_CB_01_E0_00_A0},
    {2, 18, Tpl::k16_08_38_00_12_4A_01_40, Tpl::k16_08_38_00_12_8A_01_80, Tpl::k16_08_38_00_12_4A_01_40},
    {4, 18, Tpl::k16_08_38_00_12_4A_03_41, Tpl::k16_08_38_00_12_8A_03_81, Tpl::k16_08_38_00_12_4A_03_41},
    {6, 4, Tpl::k16_08_38_00_04_48_40_00, Tpl::k16_08_38_00_04_88_80_00, Tpl::k16_08_38_00_04_48_40_00},
    {7, 4, Tpl::k16_08_38_00_04_48_41_00, Tpl::k16_08_38_00_04_88_81_00, Tpl::k16_08_38_00_04_48_41_00},
};

// Jitter-buffer length groups of the configuration.
constexpr std::size_t kG711Group = 0;
constexpr std::size_t kG729Group = 1;
constexpr std::size_t kG723Group = 2;

void PutHex8(char* out, unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out[0] = kDigits[(value >> 4) & 0xF];
  out[1] = kDigits[value & 0xF];
}

// The record is little-endian whatever the host is: port 5100 (0x13EC) becomes EC 13.
void PutLe16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

// Copies at most `width` characters of `text` into a zero-padded field.
void PutTextField(std::uint8_t* out, std::size_t width, const char* text) {
  // Null leaves the field as the caller zeroed it. Text as long as the field gets no terminator.
  if (text == nullptr) return;
  const std::size_t n = strnlen(text, width);
  std::memcpy(out, text, n);
}

}  // namespace

// Wideband G.711 has one message for both directions, so `wideband` outranks `inbound` there; for
// the other codecs it is ignored. An unknown codec gives null and leaves *payload_type untouched.
const std::uint8_t* CodecMessage(std::int32_t codec, bool wideband, bool inbound, int* payload_type) {
  for (const CodecMessages& m : kCodecMessages) {
    if (m.codec != codec) continue;
    if (payload_type != nullptr) *payload_type = m.payload_type;
    const bool g711 = codec <= 1;
    return Template(g711 && wideband ? m.outbound_wideband : (inbound ? m.inbound : m.outbound)).data;
  }
  return nullptr;
}

// For codec 0 with a table length of 12 and 2 frames, the limit is 14; the watermark 12 + 6 + 2 =
// 20 is cut to 14 and the depth becomes 11. When an argument is refused, neither output is
// written.
int InboundJitterDepth(std::int32_t codec, std::int32_t jitter, std::int32_t frames_per_packet, int* depth,
                       int* watermark) {
  if (jitter < 1 || jitter > 4 || frames_per_packet < 1 || frames_per_packet > 255 || depth == nullptr ||
      watermark == nullptr)
    return err::kInvalidParameter;
  const std::size_t group = codec == 6 ? kG723Group : (codec == 2 ? kG729Group : kG711Group);
  // The lengths are the registry's own; keep the sums in range whatever it holds.
  long long j = jitter == 1 ? 1 : JitterBufferLengths[group][static_cast<std::size_t>(jitter)];
  const long long f = frames_per_packet;
  const long long limit = 7 * f;
  if (j > limit) j = limit;
  long long m = j + j / 2 + f;
  if (m > limit) {
    m = limit;
    // The depth goes 3 below the cut watermark, since its own value could have reached the limit
    // too: length 18 with 1 frame is first cut to 7, then 7 + 3 + 1 = 11 gives watermark 7 and
    // depth 4.
    j = limit - 3;
  } else if (j == 1) {
    // Depth 1 gets watermark 3 whatever the frame count: with 5 frames the sum 1 + 0 + 5 = 6 is
    // dropped.
    m = 3;
  }
  *depth = static_cast<int>(std::clamp(j, 0LL, 255LL));
  *watermark = static_cast<int>(std::clamp(m, 0LL, 255LL));
  return 0;
}

void SendJitterMessage(int set_index, int depth, int watermark) {
  char digits[4];
  PutHex8(digits, static_cast<unsigned>(depth));
  PutHex8(digits + 2, static_cast<unsigned>(watermark));
  // The digits go into a template that others fill too, so the lock is held from filling to
  // sending; otherwise another thread could put its own values in between.
  SetTableGuard guard(SetTableLock);
  FillTemplateField(Tpl::k160E3A00ssww, "ssww", {digits, sizeof digits});
  SendTemplate(set_index, Tpl::k160E3A00ssww, true);
}

void FormatAddressHex(char* out, std::uint32_t address) {
  std::uint8_t octets[4];
  std::memcpy(octets, &address, 4);
  for (int i = 0; i < 4; ++i) PutHex8(out + 2 * i, octets[i]);
}

void SendOpenStream(int set_index, const OpenStreamFields& fields) {
  // Bytes 3 to 8 at digit 6, bytes 14 to 25 at digit 28; 9 to 13 stay.
  char head[12];
  for (int i = 0; i < 6; ++i) PutHex8(head + 2 * i, fields.head[i]);
  char tail[24];
  FormatHex16(tail, fields.own_data_port);
  FormatHex16(tail + 4, fields.own_control_port);
  FormatHex16(tail + 8, fields.far_data_port);
  FormatHex16(tail + 12, fields.far_control_port);
  std::memcpy(tail + 16, fields.far_address, 8);
  SetTableGuard guard(SetTableLock);
  FillTemplateAt(Tpl::k161A30, 6, {head, sizeof head});
  FillTemplateAt(Tpl::k161A30, 28, {tail, sizeof tail});
  SendTemplate(set_index, Tpl::k161A30, true);
}

void ReportSetMediaEndpoint(SetDataBlock* row, const char* dn_text, std::uint16_t media_port,
                            std::uint32_t far_end_address, std::uint16_t far_end_port, int first_status,
                            int second_status, const char* status_text, bool clear) {
  if (row == nullptr) return;
  // During a call, a report without a media port would replace the endpoint of the running call at
  // ZebManager, so it passes only when the caller asks for a clear.
  if (row->state == set_state::kInCall && media_port == 0 && !clear) return;
  std::uint8_t record[32] = {};
  char model[16] = {};
  std::snprintf(model, sizeof model, "%s%s",
                row->setCharacteristics.pSetTypeName ? row->setCharacteristics.pSetTypeName : "",
                row->NonQUORELset != 0 ? "/T" : "");
  PutTextField(record, 8, model);
  PutTextField(record + 8, 8, dn_text);
  // Addresses stay in network byte order in the record while ports are turned to little-endian,
  // hence the plain copy here and ntohs below.
  std::memcpy(record + 16, &row->socket_address.sin_addr.s_addr, 4);
  PutLe16(record + 20, ntohs(row->socket_address.sin_port));
  PutLe16(record + 22, media_port);
  std::memcpy(record + 24, &far_end_address, 4);
  PutLe16(record + 28, far_end_port);
  // Bit 0 is the first status and bit 1 the second; both nonzero give 3.
  PutLe16(record + 30, static_cast<std::uint16_t>((first_status != 0 ? 1 : 0) | (second_status != 0 ? 2 : 0)));
  ZebApiUpdateMediaEndpoint(0, row->stimPort, status_text ? status_text : "", record);
}

void OpenSetAudioStream(int set_index, std::uint32_t far_address, std::uint16_t far_port, int payload_type,
                        int frames_per_packet, int options) {
  SetDataBlock* row = Row(set_index);
  if (row == nullptr) return;
  SetTableGuard guard(SetTableLock);
  if (row->state != set_state::kOnLine) return;
  // Only G.711 has a message here; another payload type would tell the set
  // one codec and send it another.
  if (payload_type != kPayloadPcmu && payload_type != kPayloadPcma) {
    LogPrintf(kSevInfo, "*** PXQ audio stream for set %d refused: payload type %d is not G.711\r\n", set_index,
              payload_type);
    return;
  }
  if (frames_per_packet < 1 || frames_per_packet > 255) {
    LogPrintf(kSevInfo, "*** PXQ audio stream for set %d refused: %d frames per packet\r\n", set_index,
              frames_per_packet);
    return;
  }
  const bool wideband = (options & kPxqAudioWideband) != 0;
  // The false holds this message back so that it shares a datagram with the codec message, whose
  // true sends both.
  SendTemplate(set_index, Tpl::k16_07_04_01_00_03_00, false);
  // The lookup cannot give null: the payload type was checked above, and codecs 0 and 1 are both
  // in the table.
  SendTemplate(set_index, CodecMessage(payload_type == kPayloadPcma ? 1 : 0, wideband, false, nullptr), true);
  // Depth 11 and watermark 14 are fixed here; InboundJitterDepth is not asked, and
  // frames_per_packet does not change them.
  SendJitterMessage(set_index, 0x0B, 0x0E);

  // The first-transducer option wins over wideband: with both, bytes 3 and 4 are 41 02; wideband
  // alone gives 42 06, and neither gives 42 03.
  std::uint8_t transducer[6] = {kManagerAudio, 6, 0x32, 0x42, 0x03, 0x00};
  if (options & kPxqAudioFirstTransducer) {
    transducer[3] = 0x41;
    transducer[4] = 0x02;
  } else if (wideband) {
    transducer[4] = 0x06;
  }
  SendTemplate(set_index, transducer, true);
  if (options & kPxqAudioSend21) {
    const std::uint8_t speaker[5] = {kManagerAudio, 5, 0x21, static_cast<std::uint8_t>(transducer[4] & 0x0F), 0xA0};
    SendTemplate(set_index, speaker, true);
  }

  OpenStreamFields fields;
  const auto type = static_cast<std::uint8_t>(payload_type);
  fields.head[2] = type;
  fields.head[3] = type;
  fields.head[4] = static_cast<std::uint8_t>(frames_per_packet);
  fields.head[5] = (options & kPxqAudioOffset8) ? 1 : 0;
  fields.own_data_port = static_cast<std::uint16_t>(row->voice_data_port);
  fields.own_control_port = static_cast<std::uint16_t>(row->voice_control_port);
  fields.far_data_port = far_port;
  // The far end's control port is taken to be the one above its data port: 8000 gives 8001.
  fields.far_control_port = static_cast<std::uint16_t>(far_port + 1);
  FormatAddressHex(fields.far_address, far_address);
  SendOpenStream(set_index, fields);
  SendTemplate(set_index, Tpl::k16_07_04_01_00_02_00, true);
}

void CloseSetAudio(int set_index) {
  // The state is not checked here, unlike in OpenSetAudioStream: a close is tried whatever state
  // the set is in.
  if (Row(set_index) == nullptr) return;
  SetTableGuard guard(SetTableLock);
  SendTemplate(set_index, Tpl::k16_06_32_FF_10_FF, false);
  SendTemplate(set_index, Tpl::k16_05_31_00_00, true);
}

}  // namespace kvt::vorx
