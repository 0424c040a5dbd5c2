// Messages read from ZebManager's pipe, by either end: the framing and the
// payloads of the signalling requests and notices.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "outside/zbm_wire.h"

namespace wire = kvt::zbmwire;

namespace {

// What decodes builds again to the very same bytes.
void CheckRoundTrip(wire::Bytes message) {
  wire::Header header;
  // Input that has no valid header may be refused; only what a decoder accepts is held to the
  // round trip.
  if (wire::DecodeHeader(message, &header) != 0) return;
  std::vector<std::uint8_t> again;
  wire::Request request;
  wire::Response response;
  wire::Notice notice;
  // The first decoder to accept the message picks the encoder, so bytes that could pass as two
  // kinds are checked only as the earlier one.
  if (wire::DecodeRequest(message, &request) == 0) {
    if (wire::EncodeRequest(request.code, request.request_id, request.payload, &again) != 0) __builtin_trap();
  } else if (wire::DecodeResponse(message, &response) == 0) {
    if (wire::EncodeResponse(response.code, response.request_id, response.result, response.payload, &again) != 0)
      __builtin_trap();
  } else if (wire::DecodeNotice(message, &notice) == 0) {
    if (wire::EncodeNotice(notice.code, notice.payload, &again) != 0) __builtin_trap();
  } else {
    return;
  }
  // The whole message is compared, so a decoder that let through trailing bytes its encoder does
  // not write would trap here.
  if (again != std::vector<std::uint8_t>(message.begin(), message.end())) __builtin_trap();
}

void DecodePayloads(wire::Bytes payload) {
  wire::ClientIdentification id;
  wire::DecodeClientIdentification(payload, &id);
  // The result of the decode is not looked at, so the names must fit the payload even after a
  // failure.
  if (id.file_name.size() + id.machine_name.size() > payload.size()) __builtin_trap();
  wire::SignalingChannelOpen open;
  wire::DecodeSignalingChannelOpen(payload, &open);
  wire::SignalingChannelOpenReply reply;
  wire::DecodeSignalingChannelOpenReply(payload, &reply);
  wire::SignalingChannelConfigure configure;
  if (wire::DecodeSignalingChannelConfigure(payload, &configure) == 0) wire::WelqRangesAdmit(configure.ranges, 0x72);
  wire::SignalingDataSend send;
  // Four bytes come before the data and more may follow it: a 10-byte payload can yield at most 6
  // data bytes.
  if (wire::DecodeSignalingDataSend(payload, &send) == 0 && send.data.size() + 4 > payload.size()) __builtin_trap();
  wire::SignalingChannelDetailsSet details;
  if (wire::DecodeSignalingChannelDetailsSet(payload, &details) == 0) {
    if (details.name.size() > wire::kDetailsNameSize) __builtin_trap();
    wire::StimDetails stim;
    // Details taken from an accepted request must always decode in their turn; a refusal here
    // traps.
    if (wire::DecodeStimDetails(details.details, &stim) != 0) __builtin_trap();
  }
  wire::SwitchConfiguration config;
  wire::DecodeSwitchConfiguration(payload, &config);
  wire::SignalingStatus status;
  wire::DecodeSignalingStatus(payload, &status);
  wire::SignalingData data;
  // Unlike the send request, the data must fill the rest exactly: 10 payload bytes give 6, no
  // fewer.
  if (wire::DecodeSignalingData(payload, &data) == 0 && data.data.size() + 4 != payload.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wire::Bytes bytes(data, size);
  CheckRoundTrip(bytes);
  wire::SignalingData notice_data;
  if (wire::DecodeSignalingDataNotice(bytes, &notice_data) == 0 &&
      notice_data.data.size() + wire::kNoticePayloadOffset + 4 != size)
    __builtin_trap();
  // The same input is tried as a bare payload, then past each header size, so the payload decoders
  // are reached without a valid header. The size tests keep subspan's offset inside the input.
  DecodePayloads(bytes);
  if (size > wire::kHeaderSize) DecodePayloads(bytes.subspan(wire::kHeaderSize));
  if (size > wire::kRequestPayloadOffset) DecodePayloads(bytes.subspan(wire::kRequestPayloadOffset));
  return 0;
}
