/*
 * Turns each proxy method into one call of the matching BAXTI_ function. The methods use nothing
 * but their arguments, so a proxy holds no record of what is open or registered, and the caller
 * must pass the right ids each time. On the way, records given by pointer become values, stream
 * addresses become two words, and for a few calls "already so" becomes success; other results go
 * back unchanged and nothing is logged here.
 */
#include "framework/baxti_proxies.h"

#include <cstring>

namespace EPF {
namespace {

// BAXTI's "already so" counts as done for the calls that can meet it.
constexpr std::int32_t AlreadyIsDone(std::int32_t result) { return result == BAXTI_ALREADY ? BAXTI_OK : result; }

// A null record reaches BAXTI as a zero one rather than as a crash.
template <typename Record>
Record Copy(const Record* record) {
  // The null is not reported to the caller: AckOpenPath with null caps still makes the call, with
  // a value-initialised set, and returns whatever BAXTI answers. Since the result is a copy, BAXTI
  // cannot alter the caller's record.
  return record != nullptr ? *record : Record{};
}

}  // namespace

AddressWords WordsOf(const StreamAddress& address) {
  std::uint32_t words[2];
  // Stops the build if the address ever stops being exactly eight bytes; otherwise the copy below
  // would drop part of it or read past its end.
  static_assert(sizeof words == sizeof address);
  // Copying bytes avoids the alignment and aliasing trouble of a pointer cast. The words keep the
  // machine's byte order: leading bytes 01 02 03 04 give a first word of 0x04030201 on a
  // little-endian machine.
  std::memcpy(words, &address, sizeof words);
  return {words[0], words[1]};
}

// The gateway calls do not pass through AlreadyIsDone, so a BAXTI_ALREADY here reaches the caller
// as a non-OK result.
std::int32_t BaxtiGatewayProxy::AckCloseGateway(std::uint32_t gw) { return BAXTI_AckCloseGateway(gw); }
std::int32_t BaxtiGatewayProxy::AckOpenGateway(std::uint32_t gw, std::uint16_t tn) {
  return BAXTI_AckOpenGateway(gw, tn);
}
std::int32_t BaxtiGatewayProxy::GatewayTn(std::uint32_t gw, std::uint16_t tn) { return BAXTI_GatewayTn(gw, tn); }
std::int32_t BaxtiGatewayProxy::NackCloseGateway(std::uint32_t gw, std::int32_t reason) {
  return BAXTI_NackCloseGateway(gw, reason);
}
std::int32_t BaxtiGatewayProxy::NackOpenGateway(std::uint32_t gw, std::int32_t reason) {
  return BAXTI_NackOpenGateway(gw, reason);
}

std::int32_t BaxtiPathProxy::AckClosePath(std::uint32_t ep, std::uint32_t path) {
  return BAXTI_AckClosePath(ep, path);
}
std::int32_t BaxtiPathProxy::AckCodecRequest(std::uint32_t ep, std::uint32_t path, const CapSet* caps) {
  return BAXTI_AckCodecRequest(ep, path, Copy(caps));
}
std::int32_t BaxtiPathProxy::AckOpenPath(std::uint32_t ep, std::uint32_t path, const CapSet* caps) {
  return BAXTI_AckOpenPath(ep, path, Copy(caps));
}
std::int32_t BaxtiPathProxy::CodecRequest(std::uint32_t ep, std::uint32_t path, const CapSet* caps) {
  return BAXTI_CodecRequest(ep, path, Copy(caps));
}
// BAXTI tests a set, so the single entry is wrapped in one. A null entry still gives a count of 1,
// with a value-initialised entry, and not an empty set.
bool BaxtiPathProxy::IsCodecSupported(std::int32_t codec, std::int32_t frames_per_packet, std::int32_t third,
                                      const CapEntry* entry) {
  CapSet one{};
  one.count = 1;
  one.entries[0] = Copy(entry);
  // Any non-zero answer counts as supported, so this is a yes or no and not a result code like the
  // other methods return.
  return BAXTI_IsCodecSupported(one, codec, frames_per_packet, third) != 0;
}
std::int32_t BaxtiPathProxy::NackCodecRequest(std::uint32_t ep, std::uint32_t path, std::int32_t reason) {
  return BAXTI_NackCodecRequest(ep, path, reason);
}
std::int32_t BaxtiPathProxy::NackOpenPath(std::uint32_t ep, std::uint32_t path, std::int32_t reason) {
  return BAXTI_NackOpenPath(ep, path, reason);
}
std::int32_t BaxtiPathProxy::NotifyDisconnect(std::uint32_t ep, std::uint32_t path, std::int32_t reason) {
  return BAXTI_NotifyDisconnect(ep, path, reason);
}
std::int32_t BaxtiPathProxy::ResetPathCapabilities(std::uint32_t ep, std::uint32_t path) {
  return BAXTI_ResetPathCapabilities(ep, path);
}
std::int32_t BaxtiPathProxy::ResumeInboundStream(std::uint32_t ep, std::uint32_t path) {
  return BAXTI_ResumeInboundStream(ep, path);
}
// The two sets are copied and may be null, but entry_a and entry_b are forwarded as they are, so
// what BAXTI writes there lands in the caller's entries and a null pointer reaches BAXTI as null.
std::int32_t BaxtiPathProxy::SelectCodec(const CapSet* set_a, const CapSet* set_b, CapEntry* entry_a,
                                         CapEntry* entry_b) {
  return BAXTI_SelectCodec(Copy(set_a), Copy(set_b), entry_a, entry_b);
}
std::int32_t BaxtiPathProxy::SetPathCapabilities(std::uint32_t ep, std::uint32_t path, const CapSet* caps) {
  return BAXTI_SetPathCapabilities(ep, path, Copy(caps));
}
std::int32_t BaxtiPathProxy::SuspendInboundStream(std::uint32_t ep, std::uint32_t path) {
  return BAXTI_SuspendInboundStream(ep, path);
}
std::int32_t BaxtiPathProxy::UsrIndication(std::uint32_t ep, std::uint32_t path, const UserIndication* indication) {
  // Copied first so that a null indication goes out as two zero words instead of being
  // dereferenced.
  const UserIndication words = Copy(indication);
  return BAXTI_UsrIndication(ep, path, words.word1, words.word2);
}

// Attaching an endpoint that is already attached succeeds, so the caller may repeat it.
std::int32_t BaxtiEndpointProxy::Attach(std::uint32_t ep) { return AlreadyIsDone(BAXTI_Attach(ep)); }
std::int32_t BaxtiEndpointProxy::Register(std::uint32_t ep, std::int32_t type, std::uint16_t endpoint_id) {
  // BAXTI takes the handle last, while this method takes it first. All three are integers, so a
  // swapped pair would compile without an error. The cast keeps the bits of a negative type: -1 is
  // passed as 0xFFFFFFFF.
  return AlreadyIsDone(BAXTI_Register(static_cast<std::uint32_t>(type), endpoint_id, ep));
}
// Unlike Register, this returns BAXTI_ALREADY as it comes.
std::int32_t BaxtiEndpointProxy::Unregister(std::uint32_t ep, std::int32_t reason) {
  return BAXTI_Unregister(ep, reason);
}

std::int32_t BaxtiOutboundStreamProxy::CloseOutboundStream(std::uint32_t ep, std::uint32_t path,
                                                           std::uint32_t stream, std::int32_t reason) {
  // Closing a stream that BAXTI reports as already closed counts as done; any other failure still
  // comes through.
  return AlreadyIsDone(BAXTI_CloseOutboundStream(ep, path, stream, reason));
}
std::int32_t BaxtiOutboundStreamProxy::OpenOutboundStream(std::uint32_t ep, std::uint32_t path,
                                                          std::uint32_t stream, std::int32_t codec,
                                                          std::int32_t frames_per_packet,
                                                          const StreamAddress* address) {
  // Copy runs before WordsOf, which takes a reference and so needs a real record; a null address
  // is sent as two zero words. WordsOf returns values, so nothing refers to the temporary copy
  // afterwards.
  const AddressWords words = WordsOf(Copy(address));
  return AlreadyIsDone(BAXTI_OpenOutboundStream(ep, path, stream, codec, frames_per_packet, words.first, words.second));
}

std::int32_t BaxtiInboundStreamProxy::AckCloseInboundStream(std::uint32_t ep, std::uint32_t path,
                                                            std::uint32_t stream) {
  return BAXTI_AckCloseInboundStream(ep, path, stream);
}
std::int32_t BaxtiInboundStreamProxy::AckOpenInboundStream(std::uint32_t ep, std::uint32_t path,
                                                           std::uint32_t stream, const StreamAddress* address) {
  // The word order must match WordsOf, first then second, as both parameters have the same type
  // and a swap would go unnoticed.
  const AddressWords words = WordsOf(Copy(address));
  return BAXTI_AckOpenInboundStream(ep, path, stream, words.first, words.second);
}
std::int32_t BaxtiInboundStreamProxy::NackOpenInboundStream(std::uint32_t ep, std::uint32_t path,
                                                            std::uint32_t stream, std::int32_t reason) {
  return BAXTI_NackOpenInboundStream(ep, path, stream, reason);
}

}  // namespace EPF
