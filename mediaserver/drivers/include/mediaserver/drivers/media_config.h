#pragma once
// The 73-byte configuration block of a media channel: the body of the
// configure request and of the query and configure answers, so a wire
// format (packed, little-endian). Its connection block (offsets 10 to 41)
// is what the RTP and UDP sets and the media pipes are opened from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvt::zbm {

inline constexpr std::size_t kMediaConfigSize = 73;
inline constexpr std::size_t kConnectionParamsSize = 30;
inline constexpr std::size_t kDtmfStopDigits = 16;
inline constexpr std::size_t kToneStopIds = 5;

// Connection types.
inline constexpr std::uint16_t kConnectionNone = 0;
inline constexpr std::uint16_t kConnectionRtp = 1;
inline constexpr std::uint16_t kConnectionUdp = 2;
inline constexpr std::uint16_t kConnectionPipe = 5;

// Stream flags: bit 0 encoding, bit 1 decoding, bits 2-3 the direction.
inline constexpr std::uint16_t kStreamEncoding = 0x1;
inline constexpr std::uint16_t kStreamDecoding = 0x2;
inline constexpr std::uint16_t kStreamCoding = 0x3;
inline constexpr std::uint16_t kStreamDirection = 0xC;
inline constexpr std::uint16_t kDirectionBi = 0, kDirectionTx = 1, kDirectionRx = 2;
inline std::uint16_t Direction(std::uint16_t stream_flags) { return (stream_flags & kStreamDirection) >> 2; }

struct MediaChannelConfig {
  std::uint32_t task_type = 0;
  std::uint32_t caps = 0;
  std::uint16_t stream_flags = 0;
  std::uint16_t connection_type = 0;
  std::array<std::uint8_t, kConnectionParamsSize> connection{};
  std::uint16_t stop_flags = 0;
  std::array<char, kDtmfStopDigits> dtmf_digits{};
  std::array<char, kToneStopIds> tone_ids{};
  std::uint16_t silence_duration = 0;
  std::int16_t volume = 0;
  std::uint32_t local_address = 0;

  void Encode(std::vector<std::uint8_t>* out) const;  // appends 73 bytes
  // false when fewer than 73 bytes are given.
  static bool Decode(std::span<const std::uint8_t> in, MediaChannelConfig* out);

  // The RTP parameters inside the connection block.
  std::uint16_t RtpLocalPort() const { return Word(0); }
  std::uint16_t RtpLocalRtcpPort() const { return Word(2); }
  std::uint32_t RtpRemoteAddress() const;
  std::uint16_t RtpRemotePort() const { return Word(12); }
  std::uint16_t RtpRemoteRtcpPort() const { return Word(14); }
  std::uint16_t RtpFramesPerPacket() const { return Word(16); }
  void SetRtpRemotePort(std::uint16_t v) { SetWord(12, v); }
  void SetRtpRemoteRtcpPort(std::uint16_t v) { SetWord(14, v); }
  // The UDP parameters.
  std::uint16_t UdpLocalPort() const { return Word(0); }
  std::uint32_t UdpRemoteAddress() const;
  std::uint16_t UdpRemotePort() const { return Word(6); }

  std::uint16_t Word(std::size_t at) const;
  void SetWord(std::size_t at, std::uint16_t v);
};

}  // namespace kvt::zbm
