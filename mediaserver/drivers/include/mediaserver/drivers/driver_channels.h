#pragma once
// The transports of a media channel, by its row index 0 to 91: RTP and UDP
// sets on the media card's drivers, media pipes to a client, and the
// monitoring of an RTP set.
//
// Not built yet: no set or pipe is ever opened. Each call answers 50,
// RtpSetExists 0 and ChannelMonitorSet 87 (no row has an RTP set).

#include <cstddef>
#include <cstdint>

#include "mediaserver/drivers/media_config.h"

namespace kvt::zbm {

int RtpSetOpen(std::size_t row, const MediaChannelConfig& config, std::uint16_t* flag, std::uint16_t* kx64_channel);
int RtpSetReconfigure(std::size_t row, const MediaChannelConfig& config);
int RtpSetClose(std::size_t row);
int RtpSetFlags(std::size_t row, std::uint16_t stream_flags);
std::uint32_t RtpSetExists(std::size_t row);
int RtpSetStartTick(std::size_t row, std::uint32_t* tick);

int UdpSetOpen(std::size_t row, const MediaChannelConfig& config, std::uint16_t* kx64_channel);
int UdpSetClose(std::size_t row);
int UdpSetFlags(std::size_t row, std::uint16_t stream_flags);

int MediaPipeOpen(std::size_t row, const MediaChannelConfig& config);
int MediaPipeClose(std::size_t row);
int MediaPipeWrite(std::size_t row, const std::uint8_t* data, std::uint16_t length);

int ChannelMonitorSet(std::size_t row, std::uint16_t monitor, std::uint32_t enable, std::uint16_t owner);

}  // namespace kvt::zbm
