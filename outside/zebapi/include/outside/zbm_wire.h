#pragma once
// The messages on ZebManager's pipe, as both ends speak them: ZebManager
// (the server) and ZebApi (its clients' library).
//
// Every message starts with a 6-byte header {u16 kind, u16 length, u16 code};
// all integers are little-endian and no field is padded. A request carries a
// u32 request id and its payload; a response the request code + 0x1000, the
// same request id, a u32 result and, only when the result is 0, its payload;
// a notice its payload right after the header. The length counts the whole
// message, header included.
//
// The encoders build whole messages; the decoders never read past the bytes
// they are given and refuse (13) a message whose length field disagrees with
// the number of bytes received. Decoded payloads are views into the bytes
// given, valid as long as they are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kvt::zbmwire {

// The pipe, in the form platform/pipe takes (message mode).
inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\ZebManagerPipe";

using Bytes = std::span<const std::uint8_t>;

// ---- Sizes and offsets -----------------------------------------------------

enum class Kind : std::uint16_t { kRequest = 0, kResponse = 1, kNotice = 2 };

inline constexpr std::size_t kKindOffset = 0;
inline constexpr std::size_t kLengthOffset = 2;
inline constexpr std::size_t kCodeOffset = 4;
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kRequestIdOffset = 6;  // requests and responses
inline constexpr std::size_t kRequestPayloadOffset = 10;
inline constexpr std::size_t kResultOffset = 10;  // responses
inline constexpr std::size_t kResponsePayloadOffset = 14;
inline constexpr std::size_t kNoticePayloadOffset = 6;

// A request is at most 534 bytes in all (the server's read buffer).
inline constexpr std::size_t kMaxRequest = 534;
inline constexpr std::size_t kMaxRequestPayload = kMaxRequest - kRequestPayloadOffset;  // 524
inline constexpr std::size_t kMaxResponsePayload = 136;
inline constexpr std::size_t kMaxResponse = kResponsePayloadOffset + kMaxResponsePayload;  // 150
// What a u16 length can say: the bound of a notice.
inline constexpr std::size_t kMaxMessage = 0xFFFF;

inline constexpr std::uint16_t kResponseCodeBase = 0x1000;
constexpr std::uint16_t ResponseCode(std::uint16_t request_code) {
  return static_cast<std::uint16_t>(request_code + kResponseCodeBase);
}

// ---- Request codes (the server's request table) ------------------------------

namespace req {
inline constexpr std::uint16_t kClientIdentify = 0x00;
inline constexpr std::uint16_t kSwitchConfiguration = 0x01;
inline constexpr std::uint16_t kPlatformInformation = 0x02;
inline constexpr std::uint16_t kClientDisconnect = 0x05;
inline constexpr std::uint16_t kSignalingChannelOpen = 0x11;
inline constexpr std::uint16_t kSignalingChannelClose = 0x12;
inline constexpr std::uint16_t kSignalingChannelQuery = 0x13;
inline constexpr std::uint16_t kSignalingChannelConfigure = 0x14;
inline constexpr std::uint16_t kSignalingDataSend = 0x15;
inline constexpr std::uint16_t kSignalingChannelDetailsSet = 0x16;
inline constexpr std::uint16_t kMediaChannelOpen = 0x21;
inline constexpr std::uint16_t kMediaChannelClose = 0x22;
inline constexpr std::uint16_t kMediaChannelQuery = 0x23;
inline constexpr std::uint16_t kMediaChannelConfigure = 0x24;
inline constexpr std::uint16_t kMediaChannelDtmfDial = 0x25;
inline constexpr std::uint16_t kMediaChannelDetailsSet = 0x26;
inline constexpr std::uint16_t kRtpMonitor = 0x27;
inline constexpr std::uint16_t kClientAddressAssign = 0x31;
inline constexpr std::uint16_t kClientAddressFree = 0x32;
inline constexpr std::uint16_t kUdpPortsAssign = 0x41;
inline constexpr std::uint16_t kUdpPortsFree = 0x42;
inline constexpr std::uint16_t kResourceLimits = 0x45;
inline constexpr std::uint16_t kFwResourcesReserve = 0x51;
inline constexpr std::uint16_t kFwResourcesRelease = 0x52;
inline constexpr std::uint16_t kFwResourcesModify = 0x53;
inline constexpr std::uint16_t kFwResourcesQuery = 0x54;
inline constexpr std::uint16_t kRmConfigurationQuery = 0x61;
inline constexpr std::uint16_t kRmConfigurationSave = 0x62;
inline constexpr std::uint16_t kActiveRmConfigurationGet = 0x63;
inline constexpr std::uint16_t kActiveRmConfigurationSet = 0x64;
inline constexpr std::uint16_t kDspConfigurationQuery = 0x65;
inline constexpr std::uint16_t kDspConfigurationSave = 0x66;
inline constexpr std::uint16_t kDefaultGatewayCodecGet = 0x68;
inline constexpr std::uint16_t kDefaultGatewayCodecSet = 0x69;
inline constexpr std::uint16_t kMonitorClients = 0x70;
inline constexpr std::uint16_t kMonitorResources = 0x71;
inline constexpr std::uint16_t kMonitorDspResources = 0x72;
inline constexpr std::uint16_t kClientMessageSend = 0x73;
inline constexpr std::uint16_t kMonitorResourceUsage = 0x80;
}  // namespace req

// Every code of the request table, in table order.
inline constexpr std::array<std::uint16_t, 39> kRequestCodes = {
    req::kClientIdentify,        req::kSwitchConfiguration,       req::kPlatformInformation,
    req::kClientDisconnect,      req::kSignalingChannelOpen,      req::kSignalingChannelClose,
    req::kSignalingChannelQuery, req::kSignalingChannelConfigure, req::kSignalingDataSend,
    req::kSignalingChannelDetailsSet, req::kMediaChannelOpen,     req::kMediaChannelClose,
    req::kMediaChannelQuery,     req::kMediaChannelConfigure,     req::kMediaChannelDtmfDial,
    req::kMediaChannelDetailsSet, req::kRtpMonitor,               req::kClientAddressAssign,
    req::kClientAddressFree,     req::kUdpPortsAssign,            req::kUdpPortsFree,
    req::kResourceLimits,        req::kFwResourcesReserve,        req::kFwResourcesRelease,
    req::kFwResourcesModify,     req::kFwResourcesQuery,          req::kRmConfigurationQuery,
    req::kRmConfigurationSave,   req::kActiveRmConfigurationGet,  req::kActiveRmConfigurationSet,
    req::kDspConfigurationQuery, req::kDspConfigurationSave,      req::kDefaultGatewayCodecGet,
    req::kDefaultGatewayCodecSet, req::kMonitorClients,           req::kMonitorResources,
    req::kMonitorDspResources,   req::kClientMessageSend,         req::kMonitorResourceUsage,
};

// ---- Notice codes ------------------------------------------------------------

namespace notice {
// The server's own, never sent: a pipe instance got or lost its client. ZebApi
// makes up kClientDisconnected for its callback when the pipe breaks.
inline constexpr std::uint16_t kClientConnected = 0x2000;
inline constexpr std::uint16_t kClientDisconnected = 0x2001;
inline constexpr std::uint16_t kSignalingStatus = 0x2010;
inline constexpr std::uint16_t kSignalingData = 0x2011;
inline constexpr std::uint16_t kDtmfDigit = 0x2018;
inline constexpr std::uint16_t kToneDetected = 0x2019;  // call-progress tone or silence
inline constexpr std::uint16_t kClientEntry = 0x2030;
inline constexpr std::uint16_t kClientGone = 0x2031;
inline constexpr std::uint16_t kResourceItemAdded = 0x2032;
inline constexpr std::uint16_t kResourceItemChanged = 0x2033;
inline constexpr std::uint16_t kResourceItemRemoved = 0x2034;
inline constexpr std::uint16_t kRtpSession = 0x2035;
inline constexpr std::uint16_t kRtpSessionEnded = 0x2036;
inline constexpr std::uint16_t kRtpStatistics = 0x2037;
inline constexpr std::uint16_t kClientMessage = 0x2038;
inline constexpr std::uint16_t kDspMonitorList = 0x2040;
inline constexpr std::uint16_t kDspMonitorListChange = 0x2041;
inline constexpr std::uint16_t kDspMonitorState = 0x2042;
inline constexpr std::uint16_t kProcessorUsage = 0x2050;
inline constexpr std::uint16_t kPlatformDevice = 0x2051;  // adapter, modem or disk text
inline constexpr std::uint16_t kResourceManagerNotification = 0x2060;
inline constexpr std::uint16_t kDefaultGatewayChanged = 0x2061;
}  // namespace notice

// The signalling handle of the WELQ channel.
inline constexpr std::uint16_t kWelqHandle = 0xFFFF;

// ---- Little-endian fields, bounds-checked --------------------------------------

// false, *out untouched, when the field does not lie wholly inside `bytes`.
bool GetU16(Bytes bytes, std::size_t offset, std::uint16_t* out);
bool GetU32(Bytes bytes, std::size_t offset, std::uint32_t* out);
void AppendU16(std::vector<std::uint8_t>* out, std::uint16_t value);
void AppendU32(std::vector<std::uint8_t>* out, std::uint32_t value);
// The text up to its first NUL or the end of `bytes`, whichever comes first.
std::string_view CText(Bytes bytes);

// ---- Whole messages ----------------------------------------------------------

struct Header {
  std::uint16_t kind = 0;
  std::uint16_t length = 0;
  std::uint16_t code = 0;
};

struct Request {
  std::uint16_t code = 0;
  std::uint32_t request_id = 0;
  Bytes payload;
};

struct Response {
  std::uint16_t code = 0;  // the request code + 0x1000
  std::uint32_t request_id = 0;
  std::uint32_t result = 0;
  Bytes payload;  // empty unless the result is 0
};

struct Notice {
  std::uint16_t code = 0;
  Bytes payload;
};

// 87 when the payload would pass 524 bytes.
err::Code EncodeRequest(std::uint16_t code, std::uint32_t request_id, Bytes payload,
                        std::vector<std::uint8_t>* out);
// `code` is the response code (ResponseCode of the request's). A non-zero
// result carries no payload: the one given is dropped. 13, nothing built, when
// a payload for result 0 would pass 136 bytes.
err::Code EncodeResponse(std::uint16_t code, std::uint32_t request_id, std::uint32_t result, Bytes payload,
                         std::vector<std::uint8_t>* out);
// 87 when the notice would pass kMaxMessage.
err::Code EncodeNotice(std::uint16_t code, Bytes payload, std::vector<std::uint8_t>* out);

// 13 when `message` is shorter than a header or its length field is not the
// number of bytes given.
err::Code DecodeHeader(Bytes message, Header* out);
// Each also 13 for another kind or a message too short for its fixed fields.
// A request longer than 534 bytes is 13.
err::Code DecodeRequest(Bytes message, Request* out);
// 13 also for a payload over 136 bytes or a payload after a non-zero result.
err::Code DecodeResponse(Bytes message, Response* out);
err::Code DecodeNotice(Bytes message, Notice* out);

// ---- Payloads of the requests that ZebApi makes --------------------------------
// Each Encode...Payload builds the request payload; each Decode... reads one
// from a received payload (13 when it is too short, unless said otherwise).

// Request 0x00: the client's executable file name, NUL-terminated, and
// optionally its machine name, NUL-terminated. Names are cut so the request
// stays within 534 bytes.
struct ClientIdentification {
  std::string_view file_name;
  std::string_view machine_name;  // empty when none was given
};
void EncodeClientIdentification(std::string_view file_name, std::string_view machine_name,
                                std::vector<std::uint8_t>* out);
// Never fails: an unterminated name ends with the payload.
void DecodeClientIdentification(Bytes payload, ClientIdentification* out);

// Request 0x11: u8 channel type (0 WELQ listener, 1 or 2 stimulus, 3, 4 or 6
// VDI, 5 line dial); for VDI type 4 an optional u8 channel number.
inline constexpr std::uint8_t kChannelWelq = 0;
inline constexpr std::uint8_t kChannelStimulus = 1;
struct SignalingChannelOpen {
  std::uint8_t type = 0;
  std::optional<std::uint8_t> channel_number;
};
void EncodeSignalingChannelOpen(const SignalingChannelOpen& open, std::vector<std::uint8_t>* out);
err::Code DecodeSignalingChannelOpen(Bytes payload, SignalingChannelOpen* out);

// Response 0x1011 (6 bytes): u16 type, u16 handle, u16 TN.
inline constexpr std::size_t kSignalingChannelOpenReplySize = 6;
struct SignalingChannelOpenReply {
  std::uint16_t type = 0;
  std::uint16_t handle = 0;
  std::uint16_t tn = 0;
};
void EncodeSignalingChannelOpenReply(const SignalingChannelOpenReply& reply, std::vector<std::uint8_t>* out);
err::Code DecodeSignalingChannelOpenReply(Bytes payload, SignalingChannelOpenReply* out);

// Requests 0x12 close and 0x13 query, and the responses 0x1012, 0x1014,
// 0x1015 and 0x1016: u16 handle.
void EncodeHandle(std::uint16_t handle, std::vector<std::uint8_t>* out);
err::Code DecodeHandle(Bytes payload, std::uint16_t* out);

// Request 0x14: u16 handle, eight {u8 low, u8 high} ranges of WELQ message
// types (a message's first byte); a zero first low means all types.
inline constexpr std::size_t kWelqRangesSize = 16;
using WelqRanges = std::array<std::uint8_t, kWelqRangesSize>;
struct SignalingChannelConfigure {
  std::uint16_t handle = 0;
  WelqRanges ranges{};
};
void EncodeSignalingChannelConfigure(const SignalingChannelConfigure& configure, std::vector<std::uint8_t>* out);
err::Code DecodeSignalingChannelConfigure(Bytes payload, SignalingChannelConfigure* out);
// Whether the ranges admit a message whose first byte is `type`: no ranges
// admit all; else the pairs in order up to the first zero low.
bool WelqRangesAdmit(const WelqRanges& ranges, std::uint8_t type);

// Request 0x15: u16 handle, u16 data length, the data.
inline constexpr std::size_t kMaxSignalingData = kMaxRequestPayload - 4;  // 520
struct SignalingDataSend {
  std::uint16_t handle = 0;
  Bytes data;
};
// 87 when the data would not fit a request.
err::Code EncodeSignalingDataSend(std::uint16_t handle, Bytes data, std::vector<std::uint8_t>* out);
// 87 when the length passes the data received (the server's answer for it);
// bytes after `length` are not part of the data.
err::Code DecodeSignalingDataSend(Bytes payload, SignalingDataSend* out);

// The 32-byte details of a stimulus channel as a client sends them (request
// 0x16); a terminal proxy sends its set's media-endpoint record in this form.
// Addresses are IPv4 in network byte order, kept as in_addr.s_addr: the four
// octets as they stand in the message.
inline constexpr std::size_t kStimDetailsSize = 32;
struct StimDetails {
  std::array<char, 8> first_text{};  // zero-padded, no terminator when full
  std::array<char, 8> dn{};
  std::uint32_t address1 = 0;
  std::uint16_t port1 = 0;
  std::uint16_t port1_two_address = 0;
  std::uint32_t address2 = 0;
  std::uint16_t port2 = 0;
  std::uint16_t flags = 0;
};
void EncodeStimDetails(const StimDetails& details, std::vector<std::uint8_t>* out);
err::Code DecodeStimDetails(Bytes bytes, StimDetails* out);

// Request 0x16 (100 bytes): u16 handle, u16 flags (bit 0 the name, bit 1 the
// details), char[64] name, the 32-byte details.
inline constexpr std::uint16_t kDetailsSetName = 0x1;
inline constexpr std::uint16_t kDetailsSetDetails = 0x2;
inline constexpr std::size_t kDetailsNameSize = 64;
inline constexpr std::size_t kSignalingChannelDetailsSetSize = 4 + kDetailsNameSize + kStimDetailsSize;
struct SignalingChannelDetailsSet {
  std::uint16_t handle = 0;
  std::uint16_t flags = 0;
  std::string_view name;  // at most 63 characters go out, always NUL-terminated
  Bytes details;          // kStimDetailsSize bytes; missing bytes go out as zeros
};
void EncodeSignalingChannelDetailsSet(const SignalingChannelDetailsSet& set, std::vector<std::uint8_t>* out);
// The name reads up to its first NUL within its 64 bytes.
err::Code DecodeSignalingChannelDetailsSet(Bytes payload, SignalingChannelDetailsSet* out);

// Response 0x1001 (136 bytes): the switch configuration.
inline constexpr std::size_t kSwitchConfigurationSize = 136;
struct SwitchConfiguration {
  std::uint32_t published_address = 0;    // +0, as in_addr.s_addr; 0 none
  std::array<std::uint8_t, 58> switch_data{};  // +4, the u16 at +4 is the switch type
  std::uint8_t language = 0;              // +62, 0 to 15
  std::array<char, 24> release_text{};    // +63
  std::array<char, 16> version_text{};    // +87, NUL-terminated
  std::uint32_t physical_memory = 0;      // +103, bytes
  std::array<char, 20> host_name{};       // +107
  std::uint8_t kx64_configuration = 0;    // +127
  std::array<std::uint16_t, 4> tail{};    // +128, {51, 1, 408, 4084} for switch type 2, else zeros
};
inline constexpr std::size_t kSwitchPublishedAddressOffset = 0;
inline constexpr std::size_t kSwitchTypeOffset = 4;
inline constexpr std::size_t kSwitchLanguageOffset = 62;
void EncodeSwitchConfiguration(const SwitchConfiguration& config, std::vector<std::uint8_t>* out);
err::Code DecodeSwitchConfiguration(Bytes payload, SwitchConfiguration* out);

// ---- Payloads of the signalling notices ------------------------------------------

// Notice 0x2010 (10 bytes in all): u16 handle, u16 status.
struct SignalingStatus {
  std::uint16_t handle = 0;
  std::uint16_t status = 0;
};
void EncodeSignalingStatus(const SignalingStatus& status, std::vector<std::uint8_t>* out);
err::Code DecodeSignalingStatus(Bytes payload, SignalingStatus* out);

// Notice 0x2011: u16 handle (0xFFFF for WELQ), u16 data length, the data. The
// data length must match the bytes that follow it exactly, else 13.
struct SignalingData {
  std::uint16_t handle = 0;
  Bytes data;
};
// 87 when the notice would pass kMaxMessage.
err::Code EncodeSignalingData(std::uint16_t handle, Bytes data, std::vector<std::uint8_t>* out);
err::Code DecodeSignalingData(Bytes payload, SignalingData* out);
// A whole message that is notice 0x2011 with a sound payload; 13 for any
// other message. The data is a view into `message`.
err::Code DecodeSignalingDataNotice(Bytes message, SignalingData* out);

}  // namespace kvt::zbmwire
