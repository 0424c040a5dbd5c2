/*
 * Carries events from the library to the application through the three tables of function pointers
 * in tables_. Each public method picks a slot, a journal name and the slot's real function type,
 * and passes them to one of three templates: for plain arguments, for a capability set, or for a
 * callback that creates an object and returns its id. The templates first ask Announce, which
 * journals the event and says whether the slot may be called. An exception from the callback is
 * caught and journaled instead of reaching the library.
 */
#include <string>
#include <utility>

#include "outside/baxti_journal.h"
#include "outside/baxti_library.h"

namespace kvt::baxti {
namespace {

// Records the throw as a return entry with kNotDelivered. Callbacks that return nothing leave no
// return entry when they succeed, so for them such an entry marks a failure.
void JournalThrow(const char* name) {
  Journal::Entry entry;
  entry.kind = Journal::Kind::kReturn;
  entry.name = name;
  entry.result = Callbacks::kNotDelivered;
  entry.note = "the callback threw an exception";
  GetJournal().Add(std::move(entry));
}

}  // namespace

bool Callbacks::Announce(BAXTI_Callback slot, const char* name, std::vector<std::int64_t> args,
                         const CapSet* caps) const {
  // Read once, so the note in the journal and the returned decision agree even if the state
  // changes in between.
  const bool stopped = Stopped();
  Journal::Entry entry;
  entry.kind = Journal::Kind::kCallback;
  entry.name = name;
  entry.args = std::move(args);
  if (caps != nullptr) entry.caps.push_back(*caps);
  // If the slot is empty and BAXTI is terminated, the refusal below overwrites this note.
  if (slot == nullptr) entry.note = "no function in this slot";
  // A callback after Terminate is refused; the journal says so.
  if (stopped) entry.note = "refused: BAXTI terminated";
  // Journaled before the callback runs, so calls the application makes from inside the callback
  // come after it in the journal. Refused and empty slots are journaled too.
  GetJournal().Add(std::move(entry));
  return slot != nullptr && !stopped;
}

template <typename F, typename... A>
void Callbacks::Deliver(BAXTI_Callback slot, const char* name, A... args) {
  // Widening to 64 bits keeps large unsigned ids positive and negative reasons negative.
  if (!Announce(slot, name, {static_cast<std::int64_t>(args)...}, nullptr)) return;
  try {
    // Slots are stored under one generic pointer type, so the cast must name the exact signature
    // the application's function has. The compiler cannot check this: a wrong F for a slot is
    // undefined behaviour.
    reinterpret_cast<F>(slot)(args...);
  } catch (...) {
    JournalThrow(name);
  }
}

// The set comes before the ids here so that the ids can be a trailing pack; the callback itself
// receives the ids first and the set last.
template <typename F, typename... A>
void Callbacks::DeliverCaps(BAXTI_Callback slot, const char* name, const CapSet& caps, A... ids) {
  if (!Announce(slot, name, {static_cast<std::int64_t>(ids)...}, &caps)) return;
  try {
    reinterpret_cast<F>(slot)(ids..., caps);
  } catch (...) {
    JournalThrow(name);
  }
}

template <typename F, typename... A>
std::int32_t Callbacks::DeliverCreate(BAXTI_Callback slot, const char* name, std::uint32_t* out, A... ids) {
  // Cleared first, so a refused, empty or throwing callback leaves 0, the id that no object has.
  if (out != nullptr) *out = 0;
  if (!Announce(slot, name, {static_cast<std::int64_t>(ids)...}, nullptr)) return kNotDelivered;
  // The callback writes to this local, not to *out. A callback that stores an id and then throws
  // therefore hands nothing to the caller.
  std::uint32_t id = 0;
  std::int32_t result = kNotDelivered;
  try {
    result = reinterpret_cast<F>(slot)(ids..., &id);
  } catch (...) {
    JournalThrow(name);
    return kNotDelivered;
  }
  // Unlike the other two templates, this one journals a normal return, because the id and result
  // are the application's answer.
  Journal::Entry entry;
  entry.kind = Journal::Kind::kReturn;
  entry.name = name;
  entry.args = {id};
  entry.result = result;
  GetJournal().Add(std::move(entry));
  // Copied whatever the result says, so the caller must test the result before using the id. A
  // null out is allowed and drops the id.
  if (out != nullptr) *out = id;
  return result;
}

// With no arguments to pass, the journal entry has an empty argument list.
void Callbacks::Ready() { Deliver<BAXTI_VoidFn>(tables_.one[BAXTI_T1_READY], "OnBaxtiReady"); }

void Callbacks::Offline() { Deliver<BAXTI_VoidFn>(tables_.one[BAXTI_T1_OFFLINE], "OnBaxtiOffline"); }

void Callbacks::EndpointAckRegister(std::uint32_t endpoint) {
  Deliver<BAXTI_EndpointFn>(tables_.one[BAXTI_T1_ENDPOINT_ACK_REGISTER], "OnEndpointAckRegister", endpoint);
}

// A negative acknowledgement has its own slot and function type, as it carries a reason besides
// the endpoint.
void Callbacks::EndpointNackRegister(std::uint32_t endpoint, std::int32_t reason) {
  Deliver<BAXTI_EndpointReasonFn>(tables_.one[BAXTI_T1_ENDPOINT_NACK_REGISTER], "OnEndpointNackRegister",
                                  endpoint, reason);
}

void Callbacks::EndpointAckAttach(std::uint32_t endpoint) {
  Deliver<BAXTI_EndpointFn>(tables_.one[BAXTI_T1_ENDPOINT_ACK_ATTACH], "OnEndpointAckAttach", endpoint);
}

void Callbacks::EndpointNackAttach(std::uint32_t endpoint, std::int32_t reason) {
  Deliver<BAXTI_EndpointReasonFn>(tables_.one[BAXTI_T1_ENDPOINT_NACK_ATTACH], "OnEndpointNackAttach",
                                  endpoint, reason);
}

void Callbacks::GatewayOpen(std::uint32_t gateway, std::uint32_t stream) {
  Deliver<BAXTI_GatewayOpenFn>(tables_.one[BAXTI_T1_GATEWAY_OPEN], "OnGatewayOpen", gateway, stream);
}

// Shares BAXTI_EndpointFn with the endpoint callbacks, since the signature is the same single id.
void Callbacks::GatewayClose(std::uint32_t gateway) {
  Deliver<BAXTI_EndpointFn>(tables_.one[BAXTI_T1_GATEWAY_CLOSE], "OnGatewayClose", gateway);
}

// The helper takes the output pointer before the ids, while the callback gets its id pointer last.
// The result is kNotDelivered if the callback was not called or threw.
std::int32_t Callbacks::EndpointCreatePath(std::uint32_t endpoint, std::uint32_t* path) {
  return DeliverCreate<BAXTI_CreateFn>(tables_.two[BAXTI_T2_ENDPOINT_CREATE_PATH], "OnEndpointCreatePath",
                                       path, endpoint);
}

void Callbacks::PathOpen(std::uint32_t endpoint, std::uint32_t path, std::int32_t value) {
  Deliver<BAXTI_PathValueFn>(tables_.two[BAXTI_T2_PATH_OPEN], "OnPathOpen", endpoint, path, value);
}

// The set is passed on without a check of its count, and it is journaled as well.
void Callbacks::PathSetCapabilities(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps) {
  DeliverCaps<BAXTI_PathCapsFn>(tables_.two[BAXTI_T2_PATH_SET_CAPABILITIES], "OnPathSetCapabilities", caps,
                                endpoint, path);
}

void Callbacks::PathResetCapabilities(std::uint32_t endpoint, std::uint32_t path) {
  Deliver<BAXTI_PathFn>(tables_.two[BAXTI_T2_PATH_RESET_CAPABILITIES], "OnPathResetCapabilities", endpoint,
                        path);
}

void Callbacks::PathConnect(std::uint32_t endpoint, std::uint32_t path, std::int32_t direction) {
  Deliver<BAXTI_PathValueFn>(tables_.two[BAXTI_T2_PATH_CONNECT], "OnPathConnect", endpoint, path, direction);
}

void Callbacks::PathDisconnect(std::uint32_t endpoint, std::uint32_t path) {
  Deliver<BAXTI_PathFn>(tables_.two[BAXTI_T2_PATH_DISCONNECT], "OnPathDisconnect", endpoint, path);
}

// BAXTI_PathValueFn serves several slots, and its third parameter means something else in each:
// here it is the reason, in PathConnect the direction.
void Callbacks::PathClose(std::uint32_t endpoint, std::uint32_t path, std::int32_t reason) {
  Deliver<BAXTI_PathValueFn>(tables_.two[BAXTI_T2_PATH_CLOSE], "OnPathClose", endpoint, path, reason);
}

void Callbacks::PathIndication(std::uint32_t endpoint, std::uint32_t path, std::uint32_t word1,
                               std::uint32_t word2) {
  Deliver<BAXTI_PathWordsFn>(tables_.two[BAXTI_T2_PATH_INDICATION], "OnPathIndication", endpoint, path, word1,
                             word2);
}

void Callbacks::PathSuspendOutboundStream(std::uint32_t endpoint, std::uint32_t path) {
  Deliver<BAXTI_PathFn>(tables_.two[BAXTI_T2_PATH_SUSPEND_OUTBOUND_STREAM], "OnPathSuspendOutboundStream",
                        endpoint, path);
}

void Callbacks::PathResumeOutboundStream(std::uint32_t endpoint, std::uint32_t path) {
  Deliver<BAXTI_PathFn>(tables_.two[BAXTI_T2_PATH_RESUME_OUTBOUND_STREAM], "OnPathResumeOutboundStream",
                        endpoint, path);
}

// The request and its acknowledgement have the same signature but separate slots, so swapping the
// two would compile and reach the wrong function.
void Callbacks::PathCodecRequest(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps) {
  DeliverCaps<BAXTI_PathCapsFn>(tables_.two[BAXTI_T2_PATH_CODEC_REQUEST], "OnPathCodecRequest", caps,
                                endpoint, path);
}

void Callbacks::PathAckCodecRequest(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps) {
  DeliverCaps<BAXTI_PathCapsFn>(tables_.two[BAXTI_T2_PATH_ACK_CODEC_REQUEST], "OnPathAckCodecRequest", caps,
                                endpoint, path);
}

void Callbacks::PathNackCodecRequest(std::uint32_t endpoint, std::uint32_t path, std::int32_t reason) {
  Deliver<BAXTI_PathValueFn>(tables_.two[BAXTI_T2_PATH_NACK_CODEC_REQUEST], "OnPathNackCodecRequest",
                             endpoint, path, reason);
}

void Callbacks::OutboundStreamAckOpen(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                      const StreamAddress& address) {
  // The C callback takes the address as two words. They are the raw bytes in memory order, so the
  // receiver has to copy them back the same way, as AddressFromWords does.
  const auto words = WordsOfAddress(address);
  Deliver<BAXTI_StreamWordsFn>(tables_.three[BAXTI_T3_OUTBOUND_ACK_OPEN], "OnOutboundStreamAckOpen", endpoint,
                               path, stream, words[0], words[1]);
}

void Callbacks::OutboundStreamNackOpen(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                       std::int32_t reason) {
  Deliver<BAXTI_StreamValueFn>(tables_.three[BAXTI_T3_OUTBOUND_NACK_OPEN], "OnOutboundStreamNackOpen",
                               endpoint, path, stream, reason);
}

void Callbacks::OutboundStreamAckClose(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream) {
  Deliver<BAXTI_StreamFn>(tables_.three[BAXTI_T3_OUTBOUND_ACK_CLOSE], "OnOutboundStreamAckClose", endpoint,
                          path, stream);
}

// The output pointer moves from last place to the middle of the helper's arguments; endpoint and
// path follow it in the order the callback expects.
std::int32_t Callbacks::PathCreateInboundStream(std::uint32_t endpoint, std::uint32_t path,
                                                std::uint32_t* stream) {
  return DeliverCreate<BAXTI_PathCreateFn>(tables_.three[BAXTI_T3_PATH_CREATE_INBOUND_STREAM],
                                           "OnPathCreateInboundStream", stream, endpoint, path);
}

void Callbacks::InboundStreamOpen(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                  std::int32_t codec, std::int32_t frames_per_packet,
                                  const StreamAddress& address) {
  // Converted as in OutboundStreamAckOpen, with the words placed after codec and frames per
  // packet.
  const auto words = WordsOfAddress(address);
  Deliver<BAXTI_InboundOpenFn>(tables_.three[BAXTI_T3_INBOUND_OPEN], "OnInboundStreamOpen", endpoint, path,
                               stream, codec, frames_per_packet, words[0], words[1]);
}

void Callbacks::InboundStreamClose(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                   std::int32_t reason) {
  Deliver<BAXTI_StreamValueFn>(tables_.three[BAXTI_T3_INBOUND_CLOSE], "OnInboundStreamClose", endpoint, path,
                               stream, reason);
}

}  // namespace kvt::baxti
