#pragma once
// The audio-stream messages that open and close a set's RTP streams, the
// set's media-endpoint record at ZebManager, and the audio stream a PXQ
// application opens on a set. The set-side streams build their messages
// from the same pieces.
//
// Nothing here takes the set-table lock for the caller: callers hold it
// (the writers take it again, it is recursive).

#include <cstdint>

#include "termproxy/pelivox/pelivox.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// Bits of a row's activeStreams.
inline constexpr std::int32_t kInboundStreamBit = 1;
inline constexpr std::int32_t kOutboundStreamBit = 2;

// RTP payload types of the codecs a set speaks.
inline constexpr int kPayloadPcmu = 0;
inline constexpr int kPayloadPcma = 8;

// The codec message (command 0x38) that selects a codec for a stream, and
// the codec's RTP payload type; null for a codec id without a message
// (3, 5 and above 7). G.711 sends one message both ways; `wideband` picks
// its wideband variant.
const std::uint8_t* CodecMessage(std::int32_t codec, bool wideband, bool inbound, int* payload_type);

// The receive jitter buffer of an inbound stream: depth and watermark in
// frames for the codec, the jitter setting (1 to 4) and the frames per
// packet (1 to 255). 0, or 87 for a setting or frame count outside those.
int InboundJitterDepth(std::int32_t codec, std::int32_t jitter, std::int32_t frames_per_packet, int* depth,
                       int* watermark);
// Sends the jitter message (command 0x3A) with depth and watermark, flushed.
void SendJitterMessage(int set_index, int depth, int watermark);

// What changes in the open-stream message (command 0x30) from one open to
// the next: bytes 3 to 8, the four ports and the far address as the eight
// hex digits that go out.
struct OpenStreamFields {
  std::uint8_t head[6] = {};  // bytes 3 to 8
  std::uint16_t own_data_port = 0;
  std::uint16_t own_control_port = 0;
  std::uint16_t far_data_port = 0;
  std::uint16_t far_control_port = 0;
  char far_address[8] = {};
};
// Fills the stored open-stream message and sends it to the set, flushed.
void SendOpenStream(int set_index, const OpenStreamFields& fields);
// An IPv4 address in network order as eight upper-case hex digits, first
// octet first, written over out[0..7] without a terminator.
void FormatAddressHex(char* out, std::uint32_t address);

// Tells ZebManager the set's media endpoint (its 32-byte record and a
// status text). Nothing for a null row, nor for a set in a call (state 13)
// when the media port is 0 and `clear` is not set.
void ReportSetMediaEndpoint(SetDataBlock* row, const char* dn_text, std::uint16_t media_port,
                            std::uint32_t far_end_address, std::uint16_t far_end_port, int first_status,
                            int second_status, const char* status_text, bool clear);

// Options of OpenSetAudioStream.
inline constexpr int kPxqAudioFirstTransducer = 0x1;  // 16 06 32 41 02 00
inline constexpr int kPxqAudioWideband = 0x2;
inline constexpr int kPxqAudioSend21 = 0x4;           // 16 05 21 n A0
inline constexpr int kPxqAudioOffset8 = 0x8;          // 01 at offset 8 of the open

// A PXQ application's audio stream on a set that is on line and idle
// (state 12): the far address in network order, its RTP port, a G.711
// payload type (0 or 8; another is refused with a log line) and the frames
// per packet (1 to 255). Nothing is sent for any other set or argument.
void OpenSetAudioStream(int set_index, std::uint32_t far_address, std::uint16_t far_port, int payload_type,
                        int frames_per_packet, int options);
// Closes it: no transducer, both streams closed.
void CloseSetAudio(int set_index);

}  // namespace kvt::vorx
