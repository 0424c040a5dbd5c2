// Notices the library builds for its callbacks, and the hardware description.

#include <algorithm>
#include <cstring>

#include "outside/zebcsi.h"
#include "outside/zbm_wire.h"
#include "outside/zebcsi_link.h"

namespace kvt::zebcsi {

// The notices are ZebManager's pipe messages: built and read by its wire
// format, so that what the library hands over is what the pipe carries.

std::vector<std::uint8_t> BuildNotice(std::uint16_t code, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // A payload that cannot fit a notice is cut (callers keep data within
  // kMaxData, far below).
  payload = payload.first(std::min(payload.size(), zbmwire::kMaxMessage - zbmwire::kHeaderSize));
  zbmwire::EncodeNotice(code, payload, &out);
  return out;
}

// The payload is built first and then framed by BuildNotice, so the status notice shares its
// header and length cut with the other builders here. Handle comes before status in the record.
std::vector<std::uint8_t> BuildStatusNotice(std::uint16_t handle, std::uint16_t status) {
  std::vector<std::uint8_t> payload;
  zbmwire::EncodeSignalingStatus({handle, status}, &payload);
  return BuildNotice(kNoticeStatus, payload);
}

std::vector<std::uint8_t> BuildDataNotice(std::uint16_t handle, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> payload;
  // Data beyond kMaxData is dropped without an error, so a caller that must not lose bytes has to
  // split them beforehand. Empty data still yields a notice that carries the handle.
  zbmwire::EncodeSignalingData(handle, data.first(std::min(data.size(), kMaxData)), &payload);
  return BuildNotice(kNoticeData, payload);
}

// The code comes from the caller, since the payload has the same three bytes whatever was
// detected: handle low byte, handle high byte, character. Handle 0x0102 with character 0x35 gives
// 02 01 35.
std::vector<std::uint8_t> BuildDetectionNotice(std::uint16_t code, std::uint16_t handle, std::uint8_t character) {
  std::uint8_t payload[3];
  bytes::WriteLe16(payload, handle);
  payload[2] = character;
  return BuildNotice(code, payload);
}

// 0 means that the bytes did not decode as a notice, so 0 cannot serve as a real notice code for
// callers of this function.
std::uint16_t NoticeCode(std::span<const std::uint8_t> notice) {
  zbmwire::Notice n;
  return zbmwire::DecodeNotice(notice, &n) == 0 ? n.code : 0;
}

// Record offsets of the hardware description.
namespace {
// The fields are packed without padding, so several 16- and 32-bit values sit at odd offsets and
// go through the byte helpers, not a struct cast. A block is a 2-byte count plus 3 bytes per DSP:
// 8 bytes hold two DSPs. Bytes 13 to 44 hold four blocks and bytes 47 to 62 eight link pairs, so
// larger array limits would overrun the next field.
constexpr std::size_t kCardType = 10;
constexpr std::size_t kTgrCount = 11;
constexpr std::size_t kTgrBlocks = 13;
constexpr std::size_t kTgrBlockSize = 8;
constexpr std::size_t kKx64Count = 45;
constexpr std::size_t kKx64Links = 47;
constexpr std::size_t kDriverFlags = 63;
}  // namespace

std::vector<std::uint8_t> HardwareDescription::Encode() const {
  // Zero filling matters: bytes 8 and 9 belong to no field written below and stay 0.
  std::vector<std::uint8_t> r(kHardwareDescriptionSize, 0);
  bytes::WriteLe16(r.data(), kHardwareDescriptionKind);
  bytes::WriteLe16(r.data() + 2, kHardwareDescriptionSubKind);
  bytes::WriteLe32(r.data() + 4, event_code);
  r[kCardType] = static_cast<std::uint8_t>(card_type);
  bytes::WriteLe16(r.data() + kTgrCount, static_cast<std::uint16_t>(tgr_count));
  for (std::size_t t = 0; t < kMaxTgrs; ++t) {
    std::uint8_t* block = r.data() + kTgrBlocks + t * kTgrBlockSize;
    // For the second block (t = 1) the count lands at 13 + 8 = 21 and its first DSP at 23 to 25.
    bytes::WriteLe16(block, static_cast<std::uint16_t>(tgrs[t].dsp_count));
    for (std::size_t d = 0; d < kMaxDspsPerTgr; ++d) {
      block[2 + 3 * d] = tgrs[t].dsps[d].id;
      block[3 + 3 * d] = static_cast<std::uint8_t>(tgrs[t].dsps[d].hardware_type);
      block[4 + 3 * d] = static_cast<std::uint8_t>(tgrs[t].dsps[d].state);
    }
  }
  bytes::WriteLe16(r.data() + kKx64Count, static_cast<std::uint16_t>(kx64_count));
  for (std::size_t k = 0; k < kMaxKx64Links; ++k) {
    r[kKx64Links + 2 * k] = static_cast<std::uint8_t>(kx64[k][0]);
    r[kKx64Links + 2 * k + 1] = static_cast<std::uint8_t>(kx64[k][1]);
  }
  bytes::WriteLe32(r.data() + kDriverFlags, driver_flags);
  return r;
}

// Reads the layout that Encode writes. A longer record is accepted and its tail ignored; a short
// one or one of another kind is refused.
bool HardwareDescription::Decode(std::span<const std::uint8_t> r, HardwareDescription* out) {
  if (out == nullptr || r.size() < kHardwareDescriptionSize) return false;
  if (bytes::ReadLe16(r.data()) != kHardwareDescriptionKind || bytes::ReadLe16(r.data() + 2) != kHardwareDescriptionSubKind) {
    return false;
  }
  // Filled as a local and copied out at the end, so a refused record leaves *out as it was.
  HardwareDescription d;
  d.event_code = bytes::ReadLe32(r.data() + 4);
  // The signed casts undo Encode's narrowing: byte 0xFF comes back as -1, not 255.
  d.card_type = static_cast<std::int8_t>(r[kCardType]);
  d.tgr_count = static_cast<std::int16_t>(bytes::ReadLe16(r.data() + kTgrCount));
  for (std::size_t t = 0; t < kMaxTgrs; ++t) {
    const std::uint8_t* block = r.data() + kTgrBlocks + t * kTgrBlockSize;
    d.tgrs[t].dsp_count = static_cast<std::int16_t>(bytes::ReadLe16(block));
    for (std::size_t i = 0; i < kMaxDspsPerTgr; ++i) {
      d.tgrs[t].dsps[i] = {block[2 + 3 * i], static_cast<std::int8_t>(block[3 + 3 * i]),
                           static_cast<std::int8_t>(block[4 + 3 * i])};
    }
  }
  d.kx64_count = static_cast<std::int16_t>(bytes::ReadLe16(r.data() + kKx64Count));
  for (std::size_t k = 0; k < kMaxKx64Links; ++k) {
    d.kx64[k] = {static_cast<std::int8_t>(r[kKx64Links + 2 * k]), static_cast<std::int8_t>(r[kKx64Links + 2 * k + 1])};
  }
  d.driver_flags = bytes::ReadLe32(r.data() + kDriverFlags);
  *out = d;
  return true;
}

}  // namespace kvt::zebcsi
