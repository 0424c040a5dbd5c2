// Notices the library builds for its callbacks, and the hardware description.

#include <algorithm>
#include <cstring>

#include "outside/zebcsi.h"
#include "outside/zebcsi_link.h"

namespace kvt::zebcsi {

using link::GetU16;
using link::GetU32;
using link::PutU16;
using link::PutU32;

std::vector<std::uint8_t> BuildNotice(std::uint16_t code, std::span<const std::uint8_t> payload) {
  // The length field is 16 bits: a payload that cannot fit is cut (callers
  // keep data within kMaxData, far below).
  std::size_t size = std::min<std::size_t>(kNoticeHeaderSize + payload.size(), 0xFFFF);
  std::vector<std::uint8_t> out(size);
  PutU16(out.data(), kNoticeKind);
  PutU16(out.data() + 2, static_cast<std::uint16_t>(size));
  PutU16(out.data() + 4, code);
  if (size > kNoticeHeaderSize) std::memcpy(out.data() + kNoticeHeaderSize, payload.data(), size - kNoticeHeaderSize);
  return out;
}

std::vector<std::uint8_t> BuildStatusNotice(std::uint16_t handle, std::uint16_t status) {
  std::uint8_t payload[4];
  PutU16(payload, handle);
  PutU16(payload + 2, status);
  return BuildNotice(kNoticeStatus, payload);
}

std::vector<std::uint8_t> BuildDataNotice(std::uint16_t handle, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxData) data = data.first(kMaxData);
  std::vector<std::uint8_t> payload(4 + data.size());
  PutU16(payload.data(), handle);
  PutU16(payload.data() + 2, static_cast<std::uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(payload.data() + 4, data.data(), data.size());
  return BuildNotice(kNoticeData, payload);
}

std::vector<std::uint8_t> BuildDetectionNotice(std::uint16_t code, std::uint16_t handle, std::uint8_t character) {
  std::uint8_t payload[3];
  PutU16(payload, handle);
  payload[2] = character;
  return BuildNotice(code, payload);
}

std::uint16_t NoticeCode(std::span<const std::uint8_t> notice) {
  if (notice.size() < kNoticeHeaderSize) return 0;
  if (GetU16(notice.data()) != kNoticeKind || GetU16(notice.data() + 2) != notice.size()) return 0;
  return GetU16(notice.data() + 4);
}

// Record offsets of the hardware description.
namespace {
constexpr std::size_t kCardType = 10;
constexpr std::size_t kTgrCount = 11;
constexpr std::size_t kTgrBlocks = 13;
constexpr std::size_t kTgrBlockSize = 8;
constexpr std::size_t kKx64Count = 45;
constexpr std::size_t kKx64Links = 47;
constexpr std::size_t kDriverFlags = 63;
}  // namespace

std::vector<std::uint8_t> HardwareDescription::Encode() const {
  std::vector<std::uint8_t> r(kHardwareDescriptionSize, 0);
  PutU16(r.data(), kHardwareDescriptionKind);
  PutU16(r.data() + 2, kHardwareDescriptionSubKind);
  PutU32(r.data() + 4, event_code);
  r[kCardType] = static_cast<std::uint8_t>(card_type);
  PutU16(r.data() + kTgrCount, static_cast<std::uint16_t>(tgr_count));
  for (std::size_t t = 0; t < kMaxTgrs; ++t) {
    std::uint8_t* block = r.data() + kTgrBlocks + t * kTgrBlockSize;
    PutU16(block, static_cast<std::uint16_t>(tgrs[t].dsp_count));
    for (std::size_t d = 0; d < kMaxDspsPerTgr; ++d) {
      block[2 + 3 * d] = tgrs[t].dsps[d].id;
      block[3 + 3 * d] = static_cast<std::uint8_t>(tgrs[t].dsps[d].hardware_type);
      block[4 + 3 * d] = static_cast<std::uint8_t>(tgrs[t].dsps[d].state);
    }
  }
  PutU16(r.data() + kKx64Count, static_cast<std::uint16_t>(kx64_count));
  for (std::size_t k = 0; k < kMaxKx64Links; ++k) {
    r[kKx64Links + 2 * k] = static_cast<std::uint8_t>(kx64[k][0]);
    r[kKx64Links + 2 * k + 1] = static_cast<std::uint8_t>(kx64[k][1]);
  }
  PutU32(r.data() + kDriverFlags, driver_flags);
  return r;
}

bool HardwareDescription::Decode(std::span<const std::uint8_t> r, HardwareDescription* out) {
  if (out == nullptr || r.size() < kHardwareDescriptionSize) return false;
  if (GetU16(r.data()) != kHardwareDescriptionKind || GetU16(r.data() + 2) != kHardwareDescriptionSubKind) {
    return false;
  }
  HardwareDescription d;
  d.event_code = GetU32(r.data() + 4);
  d.card_type = static_cast<std::int8_t>(r[kCardType]);
  d.tgr_count = static_cast<std::int16_t>(GetU16(r.data() + kTgrCount));
  for (std::size_t t = 0; t < kMaxTgrs; ++t) {
    const std::uint8_t* block = r.data() + kTgrBlocks + t * kTgrBlockSize;
    d.tgrs[t].dsp_count = static_cast<std::int16_t>(GetU16(block));
    for (std::size_t i = 0; i < kMaxDspsPerTgr; ++i) {
      d.tgrs[t].dsps[i] = {block[2 + 3 * i], static_cast<std::int8_t>(block[3 + 3 * i]),
                           static_cast<std::int8_t>(block[4 + 3 * i])};
    }
  }
  d.kx64_count = static_cast<std::int16_t>(GetU16(r.data() + kKx64Count));
  for (std::size_t k = 0; k < kMaxKx64Links; ++k) {
    d.kx64[k] = {static_cast<std::int8_t>(r[kKx64Links + 2 * k]), static_cast<std::int8_t>(r[kKx64Links + 2 * k + 1])};
  }
  d.driver_flags = GetU32(r.data() + kDriverFlags);
  *out = d;
  return true;
}

}  // namespace kvt::zebcsi
