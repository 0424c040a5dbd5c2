// The set's media controller is not built: it answers the framework with
// nothing, is never connected and negotiates nothing.

#include "platform/errors.h"
#include "termproxy/setmedia/media_controller.h"

namespace kvt::vorx {

// Gives the controller an inert body, so that code calling it still works while no media is set up
// through it. The constructor only passes the owner to the tSetProxyElement base. The request,
// acknowledgement and event methods drop their arguments, change no state and call nobody, so they
// may come in any order. The getters agree with that by returning fixed values, and
// UpdateNegotiatedParameters refuses what it is given.
tPelivoxSetMediaController::tPelivoxSetMediaController(tPelivoxSetProxy* owner) : tSetProxyElement(owner) {}

void tPelivoxSetMediaController::SetEmpIface(EPF::EmpIfaceForEndpointMediaController*) {}
void tPelivoxSetMediaController::DisableOutboundStream(std::int32_t) {}
void tPelivoxSetMediaController::GetCapabilities() {}
void tPelivoxSetMediaController::InboundCodecRequest(CapSet*) {}
// The object's own address is the identifier: distinct among live controllers, but meaningless
// once the object is gone.
const void* tPelivoxSetMediaController::OID() { return this; }
void tPelivoxSetMediaController::StartInboundStream(std::int32_t, std::int32_t, std::int32_t, StreamAddress*) {}
void tPelivoxSetMediaController::StopInboundStream(std::int32_t) {}
void tPelivoxSetMediaController::Connect(std::int32_t, std::int32_t) {}
void tPelivoxSetMediaController::Disconnect() {}
void tPelivoxSetMediaController::Disconnected() {}
void tPelivoxSetMediaController::EnableOutboundStream(std::int32_t) {}
void tPelivoxSetMediaController::InboundUserIndication(EPF::UserIndication*) {}
void tPelivoxSetMediaController::NegotiatedParameters(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                                      std::int32_t, StreamAddress*) {}
void tPelivoxSetMediaController::ReceivedCapabilities(std::int32_t, CapSet*) {}
void tPelivoxSetMediaController::AckAttach() {}
void tPelivoxSetMediaController::AckOfferOutboundStream(StreamAddress*) {}
void tPelivoxSetMediaController::AckOutboundCodecRequest(CapSet*) {}
void tPelivoxSetMediaController::AckWithdrawOutboundStream() {}
void tPelivoxSetMediaController::NackAttach(std::int32_t) {}
void tPelivoxSetMediaController::NackOfferOutboundStream(std::int32_t) {}
void tPelivoxSetMediaController::NackOutboundCodecRequest(std::int32_t) {}

void tPelivoxSetMediaController::Reset() {}
std::int32_t tPelivoxSetMediaController::IsConnected() const { return 0; }
const tMediaParameters& tPelivoxSetMediaController::GetNegotiatedMediaParameters() const {
  // A function-local static gives the returned reference something that outlives the call. All
  // controllers share this one constant object.
  static const tMediaParameters none{};
  return none;
}
std::int32_t tPelivoxSetMediaController::GetWideband() const { return 0; }
void tPelivoxSetMediaController::TransducerChange(char) {}
void tPelivoxSetMediaController::DisconnectAllTransducers() {}
int tPelivoxSetMediaController::UpdateNegotiatedParameters(const tMediaParameters&, std::int32_t) {
  // PerformAutoCodecNegotiation ignores this result, so the refusal doesn't make a negotiation
  // fail.
  return err::kNotSupported;
}

}  // namespace kvt::vorx
