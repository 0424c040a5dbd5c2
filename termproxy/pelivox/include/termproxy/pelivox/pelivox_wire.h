#pragma once
// What the sets send, decoded with every read bounds-checked. A set's
// datagram is {prefix of 4 bytes, PELIVOX messages}: prefix byte 0 is 0xFF
// while the set has no index, else 0 with the index big-endian in bytes 2-3.
// A message is {manager, length of the whole message, command, parameters};
// a set answers with the manager it was asked with + 0x80. Besides PELIVOX,
// a set sends the transport's raw port-mapping discovery.
//
// The decoders never read past the bytes they are given and refuse (13)
// what is too short for its fields; decoded parts are views into the bytes
// given, valid as long as they are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/errors.h"

namespace kvt::vorx::pelivoxwire {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kPrefixSize = 4;
inline constexpr std::size_t kMessageHeadSize = 3;  // manager, length, command
inline constexpr std::size_t kMaxDatagram = 200;
inline constexpr std::uint8_t kIndexedMark = 0x00;
inline constexpr std::uint8_t kUnindexedMark = 0xFF;

// The replies and requests the dispatcher looks at, as {manager, command}.
inline constexpr std::uint8_t kManagerBasicReply = 0x9A;
inline constexpr std::uint8_t kCommandHello = 0x07;       // with the hardware id
inline constexpr std::uint8_t kCommandQueryReply = 0x0B;  // a set's answer while it is being set up
inline constexpr std::uint8_t kManagerNetworkReply = 0x9E;
inline constexpr std::uint8_t kCommandResumeConnect = 0x08;
inline constexpr std::uint8_t kManagerAudioReply = 0x96;
inline constexpr std::uint8_t kCommandFromOtherPort = 0x12;  // may come from another port of the set
// A data frame carries PELIVOX when its first manager has these bits.
inline constexpr std::uint8_t kReplyManagerBits = 0x90;

inline bool GetU8(Bytes bytes, std::size_t offset, std::uint8_t* out) {
  if (offset >= bytes.size()) return false;
  *out = bytes[offset];
  return true;
}

// The set index of an indexed datagram's prefix (any first byte is taken).
err::Code DecodeIndex(Bytes datagram, std::uint16_t* index);

// The head of the datagram's first message, whether or not the message
// arrived whole: 13 when the datagram is shorter than prefix and head.
struct Head {
  std::uint8_t manager = 0;
  std::uint8_t length = 0;  // as the message says
  std::uint8_t command = 0;
  bool Is(std::uint8_t m, std::uint8_t c) const { return manager == m && command == c; }
};
err::Code DecodeHead(Bytes datagram, Head* head);

// The first message as far as it arrived: its length byte, cut to the bytes
// there are.
Bytes FirstMessage(Bytes datagram);

// The hello with the hardware id, {0x9A, length of 13 or more, 0x07,
// hardware id of 10 bytes}, as the first message: 13 for anything else or
// a hello cut short. The id's last byte is the firmware phase.
struct Hello {
  Bytes message;      // the first message, as far as it arrived
  Bytes hardware_id;  // 10 bytes
  std::uint8_t phase = 0;
};
inline constexpr std::size_t kHardwareIdSize = 10;
err::Code DecodeHello(Bytes datagram, Hello* hello);

// Port-mapping discovery, a raw datagram {0x11, u16 local port, u32 private
// address}: 13 when it is not one; a discovery cut short is one with port 0.
struct PortMapping {
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> private_address{};
};
inline constexpr std::uint8_t kPortMappingMark = 0x11;
inline constexpr std::size_t kPortMappingSize = 7;
err::Code DecodePortMapping(Bytes payload, PortMapping* mapping);

// The messages of a datagram from the prefix on, whole, in order: `each`
// gets every message that lies within the datagram; a length byte of 0 or a
// message that runs past the end ends the walk. Returns false when the
// messages ran past 200 bytes.
template <typename Each>
bool ForEachMessage(Bytes datagram, Each&& each) {
  std::size_t offset = kPrefixSize;
  while (offset + 1 < datagram.size()) {
    const std::size_t size = datagram[offset + 1];
    if (size == 0) return true;
    if (offset + size > datagram.size()) return offset + size <= kMaxDatagram;
    each(datagram.subspan(offset, size));
    offset += size;
  }
  return true;
}

}  // namespace kvt::vorx::pelivoxwire
