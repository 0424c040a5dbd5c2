/*
 * Decodes what sets send by skipping a prefix of kPrefixSize bytes and reading the message behind
 * it through its manager, length and command bytes. DecodeHello builds on DecodeHead and
 * FirstMessage, while DecodePortMapping takes a bare payload with no prefix. The Bytes results are
 * views into the caller's buffer, so a Hello is usable only while that buffer lives.
 */
#include "termproxy/pelivox/pelivox_wire.h"

#include <algorithm>

#include "platform/bytes.h"

namespace kvt::vorx::pelivoxwire {

err::Code DecodeIndex(Bytes datagram, std::uint16_t* index) {
  if (datagram.size() < kPrefixSize) return err::kInvalidData;
  return bytes::GetBe16(datagram, 2, index) ? err::kSuccess : err::kInvalidData;
}

err::Code DecodeHead(Bytes datagram, Head* head) {
  if (datagram.size() < kPrefixSize + kMessageHeadSize) return err::kInvalidData;
  head->manager = datagram[kPrefixSize];
  head->length = datagram[kPrefixSize + 1];
  head->command = datagram[kPrefixSize + 2];
  return err::kSuccess;
}

Bytes FirstMessage(Bytes datagram) {
  if (datagram.size() <= kPrefixSize + 1) return {};  // no length byte: no message
  // The length byte counts from the manager byte: a claim of 0x20 with four bytes behind the
  // prefix gives 4.
  const std::size_t length = std::min<std::size_t>(datagram[kPrefixSize + 1], datagram.size() - kPrefixSize);
  return datagram.subspan(kPrefixSize, length);
}

err::Code DecodeHello(Bytes datagram, Hello* hello) {
  Head head;
  if (DecodeHead(datagram, &head) != 0 || !head.Is(kManagerBasicReply, kCommandHello)) return err::kInvalidData;
  constexpr std::size_t kHelloSize = kMessageHeadSize + kHardwareIdSize;
  if (datagram.size() < kPrefixSize + kHelloSize || head.length < kHelloSize) return err::kInvalidData;
  hello->message = FirstMessage(datagram);
  hello->hardware_id = datagram.subspan(kPrefixSize + kMessageHeadSize, kHardwareIdSize);
  hello->phase = hello->hardware_id[kHardwareIdSize - 1];
  return err::kSuccess;
}

err::Code DecodePortMapping(Bytes payload, PortMapping* mapping) {
  if (payload.empty() || payload[0] != kPortMappingMark) return err::kInvalidData;
  *mapping = PortMapping{};
  // A short payload with the right mark still succeeds with the mapping reset, so callers must
  // look at the port.
  if (payload.size() < kPortMappingSize) return err::kSuccess;
  bytes::GetBe16(payload, 1, &mapping->port);
  std::copy_n(payload.begin() + 3, 4, mapping->private_address.begin());
  return err::kSuccess;
}

}  // namespace kvt::vorx::pelivoxwire
