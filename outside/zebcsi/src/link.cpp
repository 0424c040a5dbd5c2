/*
 * Builds and parses the frames of the link protocol: a header with a 16-bit type, two zero bytes
 * and a 32-bit sequence, all little-endian, followed by the body. Encode and Decode must agree on
 * these offsets. ReplyBody makes a body that Encode can wrap.
 */
#include "outside/zebcsi_link.h"

#include <cstring>

namespace kvt::zebcsi::link {

std::string TypeName(std::uint16_t type) {
  // The reply bit is masked off, so a reply gets its request's name. An unknown type is printed
  // with the bit still in it.
  switch (type & ~kReplyBit) {
    case kHello: return "hello";
    case kBye: return "bye";
    case kSwitchConfig: return "switch config";
    case kDspConfigQuery: return "dsp config query";
    case kDspConfigSave: return "dsp config save";
    case kThreadPriority: return "thread priority";
    case kSilenceDuration: return "silence duration";
    case kChannelOpen: return "open";
    case kChannelClose: return "close";
    case kSend: return "send";
    case kDtmfDial: return "dtmf dial";
    case kVolume: return "volume";
    case kStreamFlags: return "stream flags";
    case kTransportConnect: return "transport connect";
    case kTaskBinding: return "task binding";
    case kEventLinkLost: return "link lost";
    case kEventExit: return "exit";
    case kEventStatus: return "status";
    case kEventData: return "data";
    case kEventDtmf: return "dtmf";
    case kEventTone: return "tone";
    case kEventMediaData: return "media data";
    case kEventHardware: return "hardware";
    default: break;
  }
  return "0x" + bytes::HexNumber(type, 4);
}

std::vector<std::uint8_t> Encode(std::uint16_t type, std::uint32_t sequence, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(kHeaderSize + body.size());
  bytes::WriteLe16(out.data(), type);
  bytes::WriteLe16(out.data() + 2, 0);
  bytes::WriteLe32(out.data() + 4, sequence);
  if (!body.empty()) std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
  return out;
}

bool Decode(std::span<const std::uint8_t> bytes, Frame* out) {
  if (out == nullptr || bytes.size() < kHeaderSize || bytes.size() > kMaxFrame) return false;
  // Encode writes zero here, so any other value marks a malformed frame. Like the size check, this
  // comes before the first write, so a refused frame leaves *out unchanged.
  if (bytes::ReadLe16(bytes.data() + 2) != 0) return false;
  out->type = bytes::ReadLe16(bytes.data());
  out->sequence = bytes::ReadLe32(bytes.data() + 4);
  out->body.assign(bytes.begin() + kHeaderSize, bytes.end());
  return true;
}

std::vector<std::uint8_t> ReplyBody(err::Code result, std::span<const std::uint8_t> payload) {
  bytes::Writer w;
  w.U32(result);
  // A failed reply is just the four result bytes, even if a payload was passed.
  if (result == 0) w.Bytes(payload);
  return w.Take();
}

}  // namespace kvt::zebcsi::link
