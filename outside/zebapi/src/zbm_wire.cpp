/*
 * Turns messages and their payloads into little-endian bytes and back. A sender encodes a payload
 * first and then wraps it as a request, response or notice; a receiver checks and strips the outer
 * message first and then hands its payload to the matching payload decoder. Byte ranges in decoded
 * messages are views into the buffer passed in, so that buffer must outlive them. Encoders replace
 * what the output vector held, so their input must not point into that same vector.
 */
#include "outside/zbm_wire.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace kvt::zbmwire {
namespace {

using bytes::ReadLe16;
using bytes::ReadLe32;

// An address kept as in_addr.s_addr: its bytes in memory are the octets in
// message order, whatever the host's byte order.
std::uint32_t ReadAddress(const std::uint8_t* p) {
  std::uint32_t address;
  // Copying bytes instead of casting the pointer lets p have any alignment.
  std::memcpy(&address, p, sizeof address);
  return address;
}

void AppendAddress(std::vector<std::uint8_t>* out, std::uint32_t address) {
  std::uint8_t bytes[sizeof address];
  std::memcpy(bytes, &address, sizeof address);
  out->insert(out->end(), bytes, bytes + sizeof address);
}

void AppendBytes(std::vector<std::uint8_t>* out, Bytes bytes) { out->insert(out->end(), bytes.begin(), bytes.end()); }

// A caller's text up to its first NUL, as a C string would end there.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// A text into a field of `size` bytes: at most size - 1 characters, then zeros.
void AppendText(std::vector<std::uint8_t>* out, std::string_view text, std::size_t size) {
  // With size 4, "abcdef" becomes "abc" and one zero, so the field always ends in a NUL. The size
  // must be at least 1, or size - 1 would wrap around.
  text = UpToNul(text).substr(0, size - 1);
  out->insert(out->end(), text.begin(), text.end());
  out->insert(out->end(), size - text.size(), 0);
}

// Copies all N characters as they stand. Unlike AppendText it adds no NUL, so a completely filled
// field goes out without one.
template <std::size_t N>
void AppendField(std::vector<std::uint8_t>* out, const std::array<char, N>& field) {
  out->insert(out->end(), field.begin(), field.end());
}

// Reads N bytes without a check; the decoders compare the payload size with the full structure
// size before calling it.
template <std::size_t N>
void ReadField(const std::uint8_t* p, std::array<char, N>* field) {
  std::memcpy(field->data(), p, N);
}

// The length counts the whole message, header included, and is narrowed to 16 bits, so callers
// must bound the payload before they come here.
void AppendHeader(std::vector<std::uint8_t>* out, Kind kind, std::size_t length, std::uint16_t code) {
  out->clear();
  out->reserve(length);
  AppendU16(out, static_cast<std::uint16_t>(kind));
  AppendU16(out, static_cast<std::uint16_t>(length));
  AppendU16(out, code);
}

}  // namespace

bool GetU16(Bytes bytes, std::size_t offset, std::uint16_t* out) { return bytes::GetLe16(bytes, offset, out); }

bool GetU32(Bytes bytes, std::size_t offset, std::uint32_t* out) { return bytes::GetLe32(bytes, offset, out); }

void AppendU16(std::vector<std::uint8_t>* out, std::uint16_t value) { bytes::AppendLe16(out, value); }

void AppendU32(std::vector<std::uint8_t>* out, std::uint32_t value) { bytes::AppendLe32(out, value); }

// The result is a view up to the first NUL, or over all the bytes when there is none, so a field
// without a terminator is never read past its end.
std::string_view CText(Bytes bytes) {
  if (bytes.empty()) return {};
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  const auto* nul = static_cast<const char*>(std::memchr(begin, 0, bytes.size()));
  return {begin, nul != nullptr ? static_cast<std::size_t>(nul - begin) : bytes.size()};
}

// ---- Whole messages ----------------------------------------------------------

err::Code EncodeRequest(std::uint16_t code, std::uint32_t request_id, Bytes payload,
                        std::vector<std::uint8_t>* out) {
  // Refusal comes before the header is written, so a rejected call leaves the vector as it was.
  if (out == nullptr || payload.size() > kMaxRequestPayload) return err::kInvalidParameter;
  AppendHeader(out, Kind::kRequest, kRequestPayloadOffset + payload.size(), code);
  AppendU32(out, request_id);
  AppendBytes(out, payload);
  return err::kSuccess;
}

err::Code EncodeResponse(std::uint16_t code, std::uint32_t request_id, std::uint32_t result, Bytes payload,
                         std::vector<std::uint8_t>* out) {
  if (out == nullptr) return err::kInvalidParameter;
  // A failed response carries no payload, and DecodeResponse refuses one that does. Dropping it
  // before the size check means that a failure can be encoded even when the payload given is too
  // large.
  if (result != 0) payload = {};
  if (payload.size() > kMaxResponsePayload) return err::kInvalidData;
  AppendHeader(out, Kind::kResponse, kResponsePayloadOffset + payload.size(), code);
  AppendU32(out, request_id);
  AppendU32(out, result);
  AppendBytes(out, payload);
  return err::kSuccess;
}

err::Code EncodeNotice(std::uint16_t code, Bytes payload, std::vector<std::uint8_t>* out) {
  // The limit is what remains of the largest message once the part before the payload is taken
  // off.
  if (out == nullptr || payload.size() > kMaxMessage - kNoticePayloadOffset) return err::kInvalidParameter;
  AppendHeader(out, Kind::kNotice, kNoticePayloadOffset + payload.size(), code);
  AppendBytes(out, payload);
  return err::kSuccess;
}

// Checks only size and length; the kind is left to the callers.
err::Code DecodeHeader(Bytes message, Header* out) {
  if (message.size() < kHeaderSize) return err::kInvalidData;
  Header header{ReadLe16(&message[kKindOffset]), ReadLe16(&message[kLengthOffset]), ReadLe16(&message[kCodeOffset])};
  // The buffer must hold exactly one message: 20 bytes that declare 18 or 22 are both refused.
  if (header.length != message.size()) return err::kInvalidData;
  *out = header;
  return err::kSuccess;
}

// DecodeHeader vouches only for the header bytes, so the size is compared with the payload offset
// before the request id is read. The payload may be empty.
err::Code DecodeRequest(Bytes message, Request* out) {
  Header header;
  if (DecodeHeader(message, &header) != 0 || header.kind != static_cast<std::uint16_t>(Kind::kRequest) ||
      message.size() < kRequestPayloadOffset || message.size() > kMaxRequest)
    return err::kInvalidData;
  *out = {header.code, ReadLe32(&message[kRequestIdOffset]), message.subspan(kRequestPayloadOffset)};
  return err::kSuccess;
}

err::Code DecodeResponse(Bytes message, Response* out) {
  Header header;
  if (DecodeHeader(message, &header) != 0 || header.kind != static_cast<std::uint16_t>(Kind::kResponse) ||
      message.size() < kResponsePayloadOffset || message.size() > kMaxResponse)
    return err::kInvalidData;
  Response response{header.code, ReadLe32(&message[kRequestIdOffset]), ReadLe32(&message[kResultOffset]),
                    message.subspan(kResponsePayloadOffset)};
  // Mirrors EncodeResponse, which drops the payload when the result is not zero.
  if (response.result != 0 && !response.payload.empty()) return err::kInvalidData;
  *out = response;
  return err::kSuccess;
}

// A notice has neither request id nor result; its payload follows the code directly.
err::Code DecodeNotice(Bytes message, Notice* out) {
  Header header;
  if (DecodeHeader(message, &header) != 0 || header.kind != static_cast<std::uint16_t>(Kind::kNotice))
    return err::kInvalidData;
  *out = {header.code, message.subspan(kNoticePayloadOffset)};
  return err::kSuccess;
}

// ---- Request payloads --------------------------------------------------------

void EncodeClientIdentification(std::string_view file_name, std::string_view machine_name,
                                std::vector<std::uint8_t>* out) {
  out->clear();
  // Each name with its NUL; the file name first and whole when it can be.
  file_name = UpToNul(file_name).substr(0, kMaxRequestPayload - 1);
  // A size one above the text's length makes AppendText write the whole text and exactly one NUL:
  // "vorx" takes five bytes.
  AppendText(out, file_name, file_name.size() + 1);
  machine_name = UpToNul(machine_name);
  const std::size_t room = kMaxRequestPayload - out->size();
  // A machine name needs room for at least one character and its NUL. Otherwise nothing is added,
  // and the decoder leaves that name unset.
  if (machine_name.empty() || room < 2) return;
  machine_name = machine_name.substr(0, room - 1);
  AppendText(out, machine_name, machine_name.size() + 1);
}

void DecodeClientIdentification(Bytes payload, ClientIdentification* out) {
  ClientIdentification id;
  id.file_name = CText(payload);
  // A file name shorter than the payload was ended by a NUL, so skipping one more byte stays in
  // range. In "vorx\0host\0" the name has 4 characters and the machine name starts at 5. Without a
  // NUL the file name takes the whole payload.
  if (id.file_name.size() < payload.size()) id.machine_name = CText(payload.subspan(id.file_name.size() + 1));
  *out = id;
}

// Whether there is a channel number shows only in the length: one byte without it, two with it. A
// channel number of 0 is thus distinct from none.
void EncodeSignalingChannelOpen(const SignalingChannelOpen& open, std::vector<std::uint8_t>* out) {
  out->assign(1, open.type);
  if (open.channel_number) out->push_back(*open.channel_number);
}

err::Code DecodeSignalingChannelOpen(Bytes payload, SignalingChannelOpen* out) {
  if (payload.empty()) return err::kInvalidData;
  SignalingChannelOpen open{payload[0], std::nullopt};
  // Bytes after the second are ignored.
  if (payload.size() > 1) open.channel_number = payload[1];
  *out = open;
  return err::kSuccess;
}

void EncodeSignalingChannelOpenReply(const SignalingChannelOpenReply& reply, std::vector<std::uint8_t>* out) {
  out->clear();
  AppendU16(out, reply.type);
  AppendU16(out, reply.handle);
  AppendU16(out, reply.tn);
}

err::Code DecodeSignalingChannelOpenReply(Bytes payload, SignalingChannelOpenReply* out) {
  // A longer payload is accepted and its extra bytes are ignored.
  if (payload.size() < kSignalingChannelOpenReplySize) return err::kInvalidData;
  *out = {ReadLe16(&payload[0]), ReadLe16(&payload[2]), ReadLe16(&payload[4])};
  return err::kSuccess;
}

void EncodeHandle(std::uint16_t handle, std::vector<std::uint8_t>* out) {
  out->clear();
  AppendU16(out, handle);
}

err::Code DecodeHandle(Bytes payload, std::uint16_t* out) {
  return GetU16(payload, 0, out) ? err::kSuccess : err::kInvalidData;
}

void EncodeSignalingChannelConfigure(const SignalingChannelConfigure& configure, std::vector<std::uint8_t>* out) {
  out->clear();
  AppendU16(out, configure.handle);
  out->insert(out->end(), configure.ranges.begin(), configure.ranges.end());
}

// The ranges are copied unchecked; WelqRangesAdmit gives them their meaning.
err::Code DecodeSignalingChannelConfigure(Bytes payload, SignalingChannelConfigure* out) {
  if (payload.size() < 2 + kWelqRangesSize) return err::kInvalidData;
  SignalingChannelConfigure configure;
  configure.handle = ReadLe16(&payload[0]);
  std::copy_n(payload.begin() + 2, kWelqRangesSize, configure.ranges.begin());
  *out = configure;
  return err::kSuccess;
}

// The ranges are pairs of lowest and highest type, both included. A zero in the first place admits
// every type; a zero lowest value later on ends the list. With the pair 16, 31 followed by a zero,
// type 31 passes and type 40 does not.
bool WelqRangesAdmit(const WelqRanges& ranges, std::uint8_t type) {
  if (ranges[0] == 0) return true;
  for (std::size_t i = 0; i < kWelqRangesSize; i += 2) {
    if (ranges[i] == 0) break;
    if (ranges[i] <= type && type <= ranges[i + 1]) return true;
  }
  return false;
}

// The data length is written after the handle, and too much data is refused before the vector is
// cleared.
err::Code EncodeSignalingDataSend(std::uint16_t handle, Bytes data, std::vector<std::uint8_t>* out) {
  if (data.size() > kMaxSignalingData) return err::kInvalidParameter;
  out->clear();
  AppendU16(out, handle);
  AppendU16(out, static_cast<std::uint16_t>(data.size()));
  AppendBytes(out, data);
  return err::kSuccess;
}

err::Code DecodeSignalingDataSend(Bytes payload, SignalingDataSend* out) {
  if (payload.size() < 4) return err::kInvalidData;
  const std::uint16_t length = ReadLe16(&payload[2]);
  // The stated length may be less than what follows: 10 bytes that state 4 give 4 bytes of data
  // and the last 2 are ignored, while 7 is refused. The size check above keeps the subtraction
  // from wrapping.
  if (length > payload.size() - 4) return err::kInvalidParameter;
  *out = {ReadLe16(&payload[0]), payload.subspan(4, length)};
  return err::kSuccess;
}

// The order of these appends is the layout, and DecodeStimDetails reads it back at fixed offsets.
// A change of order or width here needs the same change there.
void EncodeStimDetails(const StimDetails& details, std::vector<std::uint8_t>* out) {
  out->clear();
  AppendField(out, details.first_text);
  AppendField(out, details.dn);
  AppendAddress(out, details.address1);
  AppendU16(out, details.port1);
  AppendU16(out, details.port1_two_address);
  AppendAddress(out, details.address2);
  AppendU16(out, details.port2);
  AppendU16(out, details.flags);
}

err::Code DecodeStimDetails(Bytes bytes, StimDetails* out) {
  if (bytes.size() < kStimDetailsSize) return err::kInvalidData;
  const std::uint8_t* p = bytes.data();
  StimDetails details;
  ReadField(p, &details.first_text);
  ReadField(p + 8, &details.dn);
  // The two texts take 8 bytes each, which puts the first address at 16; its ports follow at 20
  // and 22, the second address at 24, and the flags end at 32.
  details.address1 = ReadAddress(p + 16);
  details.port1 = ReadLe16(p + 20);
  details.port1_two_address = ReadLe16(p + 22);
  details.address2 = ReadAddress(p + 24);
  details.port2 = ReadLe16(p + 28);
  details.flags = ReadLe16(p + 30);
  *out = details;
  return err::kSuccess;
}

// The name and the details are cut or filled with zeros to their field sizes, so the encoded
// length does not depend on how much the caller gives.
void EncodeSignalingChannelDetailsSet(const SignalingChannelDetailsSet& set, std::vector<std::uint8_t>* out) {
  out->clear();
  AppendU16(out, set.handle);
  AppendU16(out, set.flags);
  AppendText(out, set.name, kDetailsNameSize);
  // first() must not be asked for more bytes than there are, hence the smaller of the two sizes.
  const Bytes details = set.details.first(std::min(set.details.size(), kStimDetailsSize));
  AppendBytes(out, details);
  out->insert(out->end(), kStimDetailsSize - details.size(), 0);
}

err::Code DecodeSignalingChannelDetailsSet(Bytes payload, SignalingChannelDetailsSet* out) {
  // This one check covers all the fixed offsets below, including both subspans.
  if (payload.size() < kSignalingChannelDetailsSetSize) return err::kInvalidData;
  *out = {ReadLe16(&payload[0]), ReadLe16(&payload[2]), CText(payload.subspan(4, kDetailsNameSize)),
          payload.subspan(4 + kDetailsNameSize, kStimDetailsSize)};
  return err::kSuccess;
}

// Fields are packed without padding, so DecodeSwitchConfiguration finds them by offset alone and
// the two must change together.
void EncodeSwitchConfiguration(const SwitchConfiguration& config, std::vector<std::uint8_t>* out) {
  out->clear();
  out->reserve(kSwitchConfigurationSize);
  AppendAddress(out, config.published_address);
  out->insert(out->end(), config.switch_data.begin(), config.switch_data.end());
  out->push_back(config.language);
  AppendField(out, config.release_text);
  AppendField(out, config.version_text);
  AppendU32(out, config.physical_memory);
  AppendField(out, config.host_name);
  out->push_back(config.kx64_configuration);
  for (std::uint16_t word : config.tail) AppendU16(out, word);
}

err::Code DecodeSwitchConfiguration(Bytes payload, SwitchConfiguration* out) {
  if (payload.size() < kSwitchConfigurationSize) return err::kInvalidData;
  const std::uint8_t* p = payload.data();
  SwitchConfiguration config;
  config.published_address = ReadAddress(p);
  // The switch data fills the bytes from 4 up to the language byte at 62, which is 58 bytes.
  std::copy_n(p + 4, config.switch_data.size(), config.switch_data.begin());
  config.language = p[62];
  ReadField(p + 63, &config.release_text);
  ReadField(p + 87, &config.version_text);
  // Offset 103 is odd, as the fields are packed; the value is put together from little-endian
  // bytes and not read through a cast pointer.
  config.physical_memory = ReadLe32(p + 103);
  ReadField(p + 107, &config.host_name);
  config.kx64_configuration = p[127];
  // The tail is a run of 16-bit words from offset 128: word 1 is at 130, word 2 at 132.
  for (std::size_t i = 0; i < config.tail.size(); ++i) config.tail[i] = ReadLe16(p + 128 + 2 * i);
  *out = config;
  return err::kSuccess;
}

// ---- Notice payloads -----------------------------------------------------------

void EncodeSignalingStatus(const SignalingStatus& status, std::vector<std::uint8_t>* out) {
  out->clear();
  AppendU16(out, status.handle);
  AppendU16(out, status.status);
}

err::Code DecodeSignalingStatus(Bytes payload, SignalingStatus* out) {
  if (payload.size() < 4) return err::kInvalidData;
  *out = {ReadLe16(&payload[0]), ReadLe16(&payload[2])};
  return err::kSuccess;
}

err::Code EncodeSignalingData(std::uint16_t handle, Bytes data, std::vector<std::uint8_t>* out) {
  // The 4 bytes taken off are the handle and the length, so data accepted here also fits the limit
  // in EncodeNotice.
  if (data.size() > kMaxMessage - kNoticePayloadOffset - 4) return err::kInvalidParameter;
  out->clear();
  AppendU16(out, handle);
  AppendU16(out, static_cast<std::uint16_t>(data.size()));
  AppendBytes(out, data);
  return err::kSuccess;
}

err::Code DecodeSignalingData(Bytes payload, SignalingData* out) {
  // Stricter than DecodeSignalingDataSend: the stated length must match exactly, so a payload of
  // 10 bytes has to state 6. The size test comes first because both the read at 2 and the
  // subtraction rely on it.
  if (payload.size() < 4 || ReadLe16(&payload[2]) != payload.size() - 4) return err::kInvalidData;
  *out = {ReadLe16(&payload[0]), payload.subspan(4)};
  return err::kSuccess;
}

// Takes a whole message rather than a payload, and refuses a notice with another code before
// looking at its payload. The data in the result points into the message.
err::Code DecodeSignalingDataNotice(Bytes message, SignalingData* out) {
  Notice notice;
  if (DecodeNotice(message, &notice) != 0 || notice.code != notice::kSignalingData) return err::kInvalidData;
  return DecodeSignalingData(notice.payload, out);
}

}  // namespace kvt::zbmwire
