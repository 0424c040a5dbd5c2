/*
 * Packs a media channel configuration into a fixed block of bytes and reads it back, with small
 * accessors for values inside the connection part. Encode writes the fields in order without
 * padding and Decode reads them at fixed offsets, so a change to one must be matched in the other.
 */
#include "mediaserver/drivers/media_config.h"

#include <cstring>

#include "platform/bytes.h"

namespace kvt::zbm {

void MediaChannelConfig::Encode(std::vector<std::uint8_t>* out) const {
  bytes::Writer w;
  w.U32(task_type).U32(caps).U16(stream_flags).U16(connection_type);
  w.Bytes(connection);
  w.U16(stop_flags);
  w.Bytes({reinterpret_cast<const std::uint8_t*>(dtmf_digits.data()), dtmf_digits.size()});
  w.Bytes({reinterpret_cast<const std::uint8_t*>(tone_ids.data()), tone_ids.size()});
  w.U16(silence_duration).U16(static_cast<std::uint16_t>(volume)).U32(local_address);
  std::vector<std::uint8_t> block = w.Take();
  out->insert(out->end(), block.begin(), block.end());
}

// Returns false and leaves out untouched when the input is short; bytes past the block are
// ignored.
bool MediaChannelConfig::Decode(std::span<const std::uint8_t> in, MediaChannelConfig* out) {
  if (in.size() < kMediaConfigSize || out == nullptr) return false;
  const std::uint8_t* p = in.data();
  out->task_type = bytes::ReadLe32(p);
  out->caps = bytes::ReadLe32(p + 4);
  out->stream_flags = bytes::ReadLe16(p + 8);
  out->connection_type = bytes::ReadLe16(p + 10);
  std::memcpy(out->connection.data(), p + 12, kConnectionParamsSize);
  out->stop_flags = bytes::ReadLe16(p + 42);
  std::memcpy(out->dtmf_digits.data(), p + 44, kDtmfStopDigits);
  std::memcpy(out->tone_ids.data(), p + 60, kToneStopIds);
  // The offsets turn odd here because five tone ids start at 60: 60 + 5 = 65. Hence the reads by
  // byte pointer.
  out->silence_duration = bytes::ReadLe16(p + 65);
  out->volume = static_cast<std::int16_t>(bytes::ReadLe16(p + 67));
  out->local_address = bytes::ReadLe32(p + 69);
  return true;
}

// The position is a byte offset into the connection block, not a word index.
std::uint16_t MediaChannelConfig::Word(std::size_t at) const { return bytes::ReadLe16(connection.data() + at); }
void MediaChannelConfig::SetWord(std::size_t at, std::uint16_t v) { bytes::WriteLe16(connection.data() + at, v); }
std::uint32_t MediaChannelConfig::RtpRemoteAddress() const { return bytes::ReadLe32(connection.data() + 8); }
std::uint32_t MediaChannelConfig::UdpRemoteAddress() const { return bytes::ReadLe32(connection.data() + 2); }

}  // namespace kvt::zbm
