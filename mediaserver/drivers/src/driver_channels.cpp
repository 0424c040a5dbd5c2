#include "mediaserver/drivers/driver_channels.h"

#include "platform/errors.h"

namespace kvt::zbm {

// Not built yet: the media card's drivers and the media pipes are not
// reached, so nothing opens and nothing is monitored.
int RtpSetOpen(std::size_t, const MediaChannelConfig&, std::uint16_t*, std::uint16_t*) { return err::kNotSupported; }
int RtpSetReconfigure(std::size_t, const MediaChannelConfig&) { return err::kNotSupported; }
int RtpSetClose(std::size_t) { return err::kNotSupported; }
int RtpSetFlags(std::size_t, std::uint16_t) { return err::kNotSupported; }
std::uint32_t RtpSetExists(std::size_t) { return 0; }
int RtpSetStartTick(std::size_t, std::uint32_t*) { return err::kNotSupported; }

int UdpSetOpen(std::size_t, const MediaChannelConfig&, std::uint16_t*) { return err::kNotSupported; }
int UdpSetClose(std::size_t) { return err::kNotSupported; }
int UdpSetFlags(std::size_t, std::uint16_t) { return err::kNotSupported; }

int MediaPipeOpen(std::size_t, const MediaChannelConfig&) { return err::kNotSupported; }
int MediaPipeClose(std::size_t) { return err::kNotSupported; }
int MediaPipeWrite(std::size_t, const std::uint8_t*, std::uint16_t) { return err::kNotSupported; }

int ChannelMonitorSet(std::size_t, std::uint16_t, std::uint32_t, std::uint16_t) { return err::kInvalidParameter; }

}  // namespace kvt::zbm
