// The set's media controller and its Pmc machine.

#include "termproxy/setmedia/media_controller.h"

#include <arpa/inet.h>

#include <cstring>

#include "framework/results.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/setmedia/arbitrator.h"
#include "termproxy/setmedia/physical_set.h"
#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/setmedia/set_side_log.h"
#include "termproxy/setmedia/streams.h"

namespace kvt::vorx {
namespace {

// Traced as the class name when a base handler takes an event, so a trace line shows whether the
// state had a handler of its own.
constexpr const char* kBaseName = "tPelivoxSetMediaControllerState";
// Set-side log levels.
constexpr std::int32_t kNegotiationLevel = 2;
constexpr std::int32_t kDetailLevel = 5;
// The reason an inbound codec request is refused with.
constexpr std::int32_t kCodecRequestRefused = 6;
// Negotiation statuses: the parameters are valid.
constexpr std::int32_t kNegotiated = 3;
// Connect's statuses that mean the negotiation still runs.
bool StillNegotiating(std::int32_t status) { return status == 0 || status == 1; }

// Used by the base handlers in place of Trace, which would name the current state's class.
void TraceDefault(const tPelivoxSetMediaController& c, const char* event) {
  TraceSetSideEvent(kBaseName, event, c.TraceIndex());
}

using Holder = tPmcStateHolder;
using Owner = tPelivoxSetMediaController;

// State 0, with neither a path nor a transducer. Either may come first: a path leads to state 1 or
// 2, a transducer to state 3.
class tPmcWaitingForConnectCapsTransducer final : public tPelivoxSetMediaControllerState {
 public:
  const char* ClassName() const override { return "tPmcWaitingForConnectCapsTransducer"; }
  void Connect(Holder& h, Owner& c, std::int32_t direction, std::int32_t status) const override;
  void TransducerChange(Holder& h, Owner& c, char code) const override;
};

// State 1. The path and its parameters are known and a transducer is still to be chosen.
class tPmcConnectedCapsIn final : public tPelivoxSetMediaControllerState {
 public:
  const char* ClassName() const override { return "tPmcConnectedCapsIn"; }
  void Disconnect(Holder& h, Owner& c) const override;
  void TransducerChange(Holder& h, Owner& c, char code) const override;
};

// State 2. The path is there but its parameters are still being negotiated, and no transducer is
// chosen.
class tPmcConnected final : public tPelivoxSetMediaControllerState {
 public:
  const char* ClassName() const override { return "tPmcConnected"; }
  void Disconnect(Holder& h, Owner& c) const override;
  void NegotiatedParameters(Holder& h, Owner& c, std::int32_t status, std::int32_t codec, std::int32_t fpp,
                            std::int32_t jitter, std::int32_t max, const StreamAddress& far) const override;
  void TransducerChange(Holder& h, Owner& c, char code) const override;
};

// State 3. A transducer is chosen and there is no path yet.
class tPmcTransducerIn final : public tPelivoxSetMediaControllerState {
 public:
  const char* ClassName() const override { return "tPmcTransducerIn"; }
  void Connect(Holder& h, Owner& c, std::int32_t direction, std::int32_t status) const override;
  void DisconnectAllTransducers(Holder& h, Owner& c) const override;
};

// State 4. A transducer is chosen and the path is there, with its parameters still being
// negotiated.
class tPmcConnectedTransducerIn final : public tPelivoxSetMediaControllerState {
 public:
  const char* ClassName() const override { return "tPmcConnectedTransducerIn"; }
  void Disconnect(Holder& h, Owner& c) const override;
  void NegotiatedParameters(Holder& h, Owner& c, std::int32_t status, std::int32_t codec, std::int32_t fpp,
                            std::int32_t jitter, std::int32_t max, const StreamAddress& far) const override;
  void DisconnectAllTransducers(Holder& h, Owner& c) const override;
};

// State 5. The path, its parameters and the transducer have come together and the streams have
// been told. It is the one state that acts on Failure.
class tPmcEndpointReady final : public tPelivoxSetMediaControllerState {
 public:
  const char* ClassName() const override { return "tPmcEndpointReady"; }
  void Disconnect(Holder& h, Owner& c) const override;
  void NegotiatedParameters(Holder& h, Owner& c, std::int32_t status, std::int32_t codec, std::int32_t fpp,
                            std::int32_t jitter, std::int32_t max, const StreamAddress& far) const override;
  void TransducerChange(Holder& h, Owner& c, char code) const override;
  void DisconnectAllTransducers(Holder& h, Owner& c) const override;
  void Failure(Holder& h, Owner& c, std::int32_t reason) const override;
};

// State 6. The path is going, and the machine stays here until Disconnected arrives. Meanwhile a
// transducer change is taken by the base handler, which just keeps the selection.
class tPmcWaitingToBeDisconnected final : public tPelivoxSetMediaControllerState {
 public:
  const char* ClassName() const override { return "tPmcWaitingToBeDisconnected"; }
  void Disconnected(Holder& h, Owner& c) const override;
};

// The states hold no data, so one constant object of each serves all controllers. What differs
// between sets is in the controller and its holder.
const tPmcWaitingForConnectCapsTransducer kWaitingForConnectCapsTransducer;
const tPmcConnectedCapsIn kConnectedCapsIn;
const tPmcConnected kConnected;
const tPmcTransducerIn kTransducerIn;
const tPmcConnectedTransducerIn kConnectedTransducerIn;
const tPmcEndpointReady kEndpointReady;
const tPmcWaitingToBeDisconnected kWaitingToBeDisconnected;

// SetState picks from this table by the pmc constants, so the order here must match their numbers.
// A new state needs its entry in the same place.
const tPelivoxSetMediaControllerState* const kPmcStates[pmc::kStates] = {
    &kWaitingForConnectCapsTransducer,
    &kConnectedCapsIn,
    &kConnected,
    &kTransducerIn,
    &kConnectedTransducerIn,
    &kEndpointReady,
    &kWaitingToBeDisconnected,
};

// A status other than negotiated ends the path; true when it did.
bool GaveUpUnlessNegotiated(Holder& h, Owner& c, std::int32_t status) {
  if (status == kNegotiated) return false;
  // The state changes before GiveUp calls out, so an event that comes back from inside that call
  // already meets the waiting state.
  h.SetState(pmc::kWaitingToBeDisconnected);
  c.GiveUp();
  return true;
}

// The path goes: the streams are told, the machine waits in `next`.
void DisconnectingTo(Holder& h, Owner& c, std::int32_t next) {
  // The state is set first here too, for the sake of events raised by the streams while they are
  // being told.
  h.SetState(next);
  c.Disconnecting();
}

// Every transducer dropped, and the set told.
void NoTransducerTo(Holder& h, Owner& c, std::int32_t next) {
  h.SetState(next);
  // The selection must be cleared before ConnectTransducer, which compares it with what was last
  // sent. If no transducer had been sent yet, it finds 0 on both sides and sends nothing.
  c.UpdateSelectedTransducer('E');
  c.ConnectTransducer();
}

// ---- State 0 ---------------------------------------------------------------------

void tPmcWaitingForConnectCapsTransducer::Connect(Holder& h, Owner& c, std::int32_t direction,
                                                  std::int32_t status) const {
  SetSideLog(kStateTraceLevel, kSevInfo,
             "[tPmcWaitingForConnectCapsTransducer::Connect:%d] Direction: %d Status: %d\r\n", c.TraceIndex(),
             direction, status);
  // With status 0 or 1 there is nothing to fetch yet; the parameters come later through
  // NegotiatedParameters.
  if (StillNegotiating(status)) {
    h.SetState(pmc::kConnected);
    return;
  }
  // The negotiation had ended before the path was connected, so its outcome is fetched here. The
  // fetched status, not the one passed to Connect, decides whether the path is kept.
  const Owner::Query q = c.QueryNegotiatedParameters();
  if (GaveUpUnlessNegotiated(h, c, q.status)) return;
  h.SetState(pmc::kConnectedCapsIn);
  // The parameters are just kept. The streams are not told until a transducer is chosen.
  c.Store(q);
}

// Remembers the choice without telling the set. The message goes out when the path becomes ready.
void tPmcWaitingForConnectCapsTransducer::TransducerChange(Holder& h, Owner& c, char code) const {
  Trace(c, "TransducerChange");
  h.SetState(pmc::kTransducerIn);
  c.UpdateSelectedTransducer(code);
}

// ---- State 1 ---------------------------------------------------------------------

void tPmcConnectedCapsIn::Disconnect(Holder& h, Owner& c) const {
  Trace(c, "Disconnect");
  // No stream was made ready in this state, so the machine goes straight back to state 0 without
  // waiting for Disconnected.
  DisconnectingTo(h, c, pmc::kWaitingForConnectCapsTransducer);
}

// The transducer was the last thing missing. The selection is updated first because
// ConnectTransducer reads it; the set is given its transducer before the streams are told to
// start.
void tPmcConnectedCapsIn::TransducerChange(Holder& h, Owner& c, char code) const {
  Trace(c, "TransducerChange");
  h.SetState(pmc::kEndpointReady);
  c.UpdateSelectedTransducer(code);
  c.ConnectTransducer();
  c.Ready();
}

// ---- State 2 ---------------------------------------------------------------------

void tPmcConnected::Disconnect(Holder& h, Owner& c) const {
  Trace(c, "Disconnect");
  DisconnectingTo(h, c, pmc::kWaitingForConnectCapsTransducer);
}

void tPmcConnected::NegotiatedParameters(Holder& h, Owner& c, std::int32_t status, std::int32_t codec,
                                         std::int32_t fpp, std::int32_t jitter, std::int32_t max,
                                         const StreamAddress& far) const {
  Trace(c, "NegotiatedParameters");
  // Any status but 3 ends the path here, even 0 or 1, which Connect accepts as still negotiating.
  if (GaveUpUnlessNegotiated(h, c, status)) return;
  h.SetState(pmc::kConnectedCapsIn);
  c.SetNegotiatedMediaParameters(codec, fpp, jitter, max, far);
}

// The set is not told yet, as the negotiation may still fail.
void tPmcConnected::TransducerChange(Holder& h, Owner& c, char code) const {
  Trace(c, "TransducerChange");
  h.SetState(pmc::kConnectedTransducerIn);
  c.UpdateSelectedTransducer(code);
}

// ---- State 3 ---------------------------------------------------------------------

void tPmcTransducerIn::Connect(Holder& h, Owner& c, std::int32_t, std::int32_t status) const {
  Trace(c, "Connect");
  // For example, 'M' in state 0 leads here. Connect with status 0 then gives state 4, and
  // NegotiatedParameters with status 3 gives state 5, where the handset message is sent and the
  // streams are told.
  if (StillNegotiating(status)) {
    h.SetState(pmc::kConnectedTransducerIn);
    return;
  }
  const Owner::Query q = c.QueryNegotiatedParameters();
  if (GaveUpUnlessNegotiated(h, c, q.status)) return;
  h.SetState(pmc::kEndpointReady);
  // The parameters are stored before Ready, which passes on the stored copy and not the query.
  c.Store(q);
  c.ConnectTransducer();
  c.Ready();
}

void tPmcTransducerIn::DisconnectAllTransducers(Holder& h, Owner& c) const {
  Trace(c, "DisconnectAllTransducers");
  // Without a path and without a transducer the machine is back at its start.
  NoTransducerTo(h, c, pmc::kWaitingForConnectCapsTransducer);
}

// ---- State 4 ---------------------------------------------------------------------

void tPmcConnectedTransducerIn::Disconnect(Holder& h, Owner& c) const {
  Trace(c, "Disconnect");
  // The transducer stays chosen, so the next path finds the machine in state 3 and not in state 0.
  DisconnectingTo(h, c, pmc::kTransducerIn);
}

void tPmcConnectedTransducerIn::NegotiatedParameters(Holder& h, Owner& c, std::int32_t status,
                                                     std::int32_t codec, std::int32_t fpp,
                                                     std::int32_t jitter, std::int32_t max,
                                                     const StreamAddress& far) const {
  Trace(c, "NegotiatedParameters");
  if (GaveUpUnlessNegotiated(h, c, status)) return;
  // The negotiation was the last thing missing; from here the steps are the same as when the
  // transducer comes last.
  h.SetState(pmc::kEndpointReady);
  c.SetNegotiatedMediaParameters(codec, fpp, jitter, max, far);
  c.ConnectTransducer();
  c.Ready();
}

void tPmcConnectedTransducerIn::DisconnectAllTransducers(Holder& h, Owner& c) const {
  Trace(c, "DisconnectAllTransducers");
  // The path stays up and its negotiation goes on, so the machine returns to state 2.
  NoTransducerTo(h, c, pmc::kConnected);
}

// ---- State 5 ---------------------------------------------------------------------

void tPmcEndpointReady::Disconnect(Holder& h, Owner& c) const {
  Trace(c, "Disconnect");
  // Unlike the earlier states, this one waits for Disconnected, since the streams were told to
  // start and have to be wound up.
  DisconnectingTo(h, c, pmc::kWaitingToBeDisconnected);
}

// New parameters for a path that is already in use: they replace the old ones and the streams are
// told again, while the state stays.
void tPmcEndpointReady::NegotiatedParameters(Holder& h, Owner& c, std::int32_t status, std::int32_t codec,
                                             std::int32_t fpp, std::int32_t jitter, std::int32_t max,
                                             const StreamAddress& far) const {
  Trace(c, "NegotiatedParameters");
  if (GaveUpUnlessNegotiated(h, c, status)) return;
  c.SetNegotiatedMediaParameters(codec, fpp, jitter, max, far);
  c.Ready();
}

// The streams keep running while the user moves from one transducer to another, so the set gets
// its message and Ready is not called.
void tPmcEndpointReady::TransducerChange(Holder&, Owner& c, char code) const {
  Trace(c, "TransducerChange");
  c.UpdateSelectedTransducer(code);
  c.ConnectTransducer();
}

// The state stays at ready although nothing is selected, so the path is kept and a later choice of
// transducer reaches the set at once.
void tPmcEndpointReady::DisconnectAllTransducers(Holder&, Owner& c) const {
  Trace(c, "DisconnectAllTransducers");
  c.UpdateSelectedTransducer('E');
  c.ConnectTransducer();
}

// Ends the path in the same way as a failed negotiation. The reason given is not used; GiveUp
// reports its own.
void tPmcEndpointReady::Failure(Holder& h, Owner& c, std::int32_t) const {
  Trace(c, "Failure");
  h.SetState(pmc::kWaitingToBeDisconnected);
  c.GiveUp();
}

// ---- State 6 ---------------------------------------------------------------------

void tPmcWaitingToBeDisconnected::Disconnected(Holder& h, Owner& c) const {
  Trace(c, "Disconnected");
  // The selection may have changed while the path was going, so it is looked at now. With the
  // handset still selected the machine goes to state 3, with nothing selected to state 0.
  h.SetState(c.GetSelectedTransducer() != 0 ? pmc::kTransducerIn : pmc::kWaitingForConnectCapsTransducer);
}

// The main CONNECT_TRANSDUCER message and what goes before it while the set
// returns its handset to default, by the first selected bit of 8, 1, 2.
struct TransducerMessage {
  // A copy for each call, because ConnectTransducer changes byte 4 for wideband.
  std::uint8_t main[6];
  // Points to one of the constant arrays below and owns nothing.
  const std::uint8_t* before;  // null: none
};
// In these messages the second byte equals the number of bytes, and SendTemplate is given no
// separate length. Keep the two in step when changing one.
constexpr std::uint8_t k16_05_21_01_80[] = {0x16, 0x05, 0x21, 0x01, 0x80};
constexpr std::uint8_t k16_05_21_02_80[] = {0x16, 0x05, 0x21, 0x02, 0x80};
constexpr std::uint8_t k16_04_20_03[] = {0x16, 0x04, 0x20, 0x03};

// The speaker bit is not looked at here. With the speaker alone selected the last message is
// returned, and ConnectTransducer sends the speaker's own message after it.
TransducerMessage MessageFor(std::uint8_t selection) {
  if (selection & kTransducerHandsfree) return {{0x16, 0x06, 0x32, 0xC0, 0x01, 0x00}, k16_05_21_01_80};
  if (selection & kTransducerHandset) return {{0x16, 0x06, 0x32, 0xC2, 0x03, 0x00}, nullptr};
  if (selection & kTransducerHeadset) return {{0x16, 0x06, 0x32, 0xC1, 0x02, 0x00}, k16_05_21_02_80};
  return {{0x16, 0x06, 0x32, 0xFF, 0x10, 0xFF}, nullptr};
}

// Added to byte 4 of a transducer message for wideband: the handset's 03 becomes 06.
constexpr std::uint8_t kWidebandStep = 3;

}  // namespace

// ---- Default handlers --------------------------------------------------------------

void tPelivoxSetMediaControllerState::Trace(const Owner& c, const char* event) const {
  TraceSetSideEvent(ClassName(), event, c.TraceIndex());
}

// The base handlers serve the states that have none of their own. Events that make no sense in
// such a state are traced and logged as unexpected, and the state does not change.
void tPelivoxSetMediaControllerState::Connect(Holder&, Owner& c, std::int32_t, std::int32_t) const {
  TraceDefault(c, "Connect");
  LogUnexpectedEvent();
}
void tPelivoxSetMediaControllerState::Disconnect(Holder&, Owner& c) const {
  TraceDefault(c, "Disconnect");
  LogUnexpectedEvent();
}
void tPelivoxSetMediaControllerState::Disconnected(Holder&, Owner& c) const {
  TraceDefault(c, "Disconnected");
  LogUnexpectedEvent();
}
// The stream events from here on are passed to the stream objects in whatever state the machine
// is, as no state class overrides them.
void tPelivoxSetMediaControllerState::AckOfferOutboundStream(Holder&, Owner& c,
                                                             const StreamAddress& far) const {
  TraceDefault(c, "AckOfferOutboundStream");
  c.GetOutboundStream()->OutboundStreamOfferAck(far);
}
void tPelivoxSetMediaControllerState::NackOfferOutboundStream(Holder&, Owner& c, std::int32_t) const {
  TraceDefault(c, "NackOfferOutboundStream");
  c.GetOutboundStream()->OutboundStreamOfferNack();
}
void tPelivoxSetMediaControllerState::AckWithdrawOutboundStream(Holder&, Owner& c) const {
  TraceDefault(c, "AckWithdrawOutboundStream");
  c.GetOutboundStream()->OutboundStreamWithdrawAck();
}
// Enabling and disabling go to the arbitrator and not to the outbound stream itself. The value
// that comes with the request is not passed on.
void tPelivoxSetMediaControllerState::EnableOutboundStream(Holder&, Owner& c, std::int32_t) const {
  TraceDefault(c, "EnableOutboundStream");
  c.GetArbitrator()->OutboundStreamEnable();
}
void tPelivoxSetMediaControllerState::DisableOutboundStream(Holder&, Owner& c, std::int32_t) const {
  TraceDefault(c, "DisableOutboundStream");
  c.GetArbitrator()->OutboundStreamDisable();
}
void tPelivoxSetMediaControllerState::GetCapabilities(Holder&, Owner& c) const {
  TraceDefault(c, "GetCapabilities");
  // With no interface set there is nobody to answer.
  if (c.GetEmp() == nullptr) return;
  // The cast is needed because the controller's own GetCapabilities, the framework's request,
  // hides the element's method of the same name that returns the set's capabilities.
  CapSet* caps = static_cast<const tSetProxyElement&>(c).GetCapabilities();
  if (caps == nullptr) {
    // A set without a physical set has nothing to offer.
    c.GetEmp()->NackCapabilities(EPF::kNotAllowed);
    return;
  }
  c.GetEmp()->AckCapabilities(caps);
}
// The far end's capabilities are traced and not used here; the codec comes from the negotiated
// parameters.
void tPelivoxSetMediaControllerState::ReceivedCapabilities(Holder&, Owner& c, std::int32_t, CapSet*) const {
  TraceDefault(c, "ReceivedCapabilities");
}
void tPelivoxSetMediaControllerState::NegotiatedParameters(Holder&, Owner& c, std::int32_t, std::int32_t,
                                                           std::int32_t, std::int32_t, std::int32_t,
                                                           const StreamAddress&) const {
  TraceDefault(c, "NegotiatedParameters");
  LogUnexpectedEvent();
}
void tPelivoxSetMediaControllerState::StartInboundStream(Holder&, Owner& c, const StreamAddress& far) const {
  TraceDefault(c, "StartInboundStream");
  c.GetInboundStream()->InboundStreamStart(far);
}
void tPelivoxSetMediaControllerState::StopInboundStream(Holder&, Owner& c, std::int32_t) const {
  TraceDefault(c, "StopInboundStream");
  c.GetInboundStream()->InboundStreamStop();
}
void tPelivoxSetMediaControllerState::AckAttach(Holder&, Owner& c) const {
  TraceDefault(c, "AckAttach");
  LogUnexpectedEvent();
}
void tPelivoxSetMediaControllerState::NackAttach(Holder&, Owner& c, std::int32_t) const {
  TraceDefault(c, "NackAttach");
  LogUnexpectedEvent();
}
void tPelivoxSetMediaControllerState::InboundUserIndication(Holder&, Owner& c, EPF::UserIndication*) const {
  TraceDefault(c, "InboundUserIndication");
  LogUnexpectedEvent();
}
// Reached in states 3, 4 and 6. The selection is kept without a message to the set, since no path
// is ready for it.
void tPelivoxSetMediaControllerState::TransducerChange(Holder&, Owner& c, char code) const {
  TraceDefault(c, "TransducerChange");
  c.UpdateSelectedTransducer(code);
}
// Reached in states 0, 1, 2 and 6. The set is told just if its last message was a different one.
void tPelivoxSetMediaControllerState::DisconnectAllTransducers(Holder&, Owner& c) const {
  TraceDefault(c, "DisconnectAllTransducers");
  c.UpdateSelectedTransducer('E');
  c.ConnectTransducer();
}
// Outside the ready state a failure is traced and changes nothing.
void tPelivoxSetMediaControllerState::Failure(Holder&, Owner& c, std::int32_t) const {
  TraceDefault(c, "Failure");
}
// From here on the events come from the set's side and go the other way, to the framework. Each
// one checks the interface, which is null after a Reset.
void tPelivoxSetMediaControllerState::OutboundStreamDisableAck(Holder&, Owner& c) const {
  TraceDefault(c, "OutboundStreamDisableAck");
  if (c.GetEmp() != nullptr) c.GetEmp()->AckDisableOutboundStream();
}
void tPelivoxSetMediaControllerState::OutboundStreamOffer(Holder&, Owner& c) const {
  TraceDefault(c, "OutboundStreamOffer");
  const StreamAddress* own = c.GetFirstAddress();
  // An offer needs both the interface and an address of the set's own; if either is missing, none
  // is made.
  if (c.GetEmp() == nullptr || own == nullptr) return;
  // The interface takes a pointer to a changeable address, so it gets a local copy and the set's
  // own address stays as it is.
  StreamAddress address = *own;
  const tMediaParameters& p = c.GetMediaParameters();
  c.GetEmp()->OfferOutboundStream(p.codec, p.desiredFramesPerPacket, &address);
}
void tPelivoxSetMediaControllerState::OutboundStreamWithdraw(Holder&, Owner& c, std::int32_t reason) const {
  TraceDefault(c, "OutboundStreamWithdraw");
  if (c.GetEmp() != nullptr) c.GetEmp()->WithdrawOutboundStream(reason);
}
void tPelivoxSetMediaControllerState::InboundStreamStartAck(Holder&, Owner& c,
                                                            const StreamAddress& own) const {
  TraceDefault(c, "InboundStreamStartAck");
  // Copied for the same reason: the caller's address is const and the interface wants a changeable
  // one.
  StreamAddress address = own;
  if (c.GetEmp() != nullptr) c.GetEmp()->AckStartInboundStream(&address);
}
void tPelivoxSetMediaControllerState::InboundStreamStartNack(Holder&, Owner& c, std::int32_t reason) const {
  TraceDefault(c, "InboundStreamStartNack");
  if (c.GetEmp() != nullptr) c.GetEmp()->NackStartInboundStream(reason);
}
void tPelivoxSetMediaControllerState::InboundStreamStopped(Holder&, Owner& c) const {
  TraceDefault(c, "InboundStreamStopped");
  if (c.GetEmp() != nullptr) c.GetEmp()->AckStopInboundStream();
}

// ---- The controller -----------------------------------------------------------------

tPelivoxSetMediaController::tPelivoxSetMediaController(tPelivoxSetProxy* owner)
    : tSetProxyElement(owner), state_(kPmcStates) {
  // Runs after state_ has been given its table, which SetState in Reset needs.
  Reset();
}

// Brings the controller back to state 0 without telling the framework, the streams or the set. The
// interface pointer is dropped and not deleted, so SetEmpIface must be called again before the
// next path.
void tPelivoxSetMediaController::Reset() {
  emp_ = nullptr;
  media_parameters_ = {};
  negotiated_ = {};
  ready_wideband_ = 0;
  wideband_ = 0;
  selected_transducer_ = 0;
  // Selected and last sent both start at 0, so nothing is sent to the set until a transducer is
  // chosen.
  transducer_last_sent_ = 0;
  wideband_last_sent_ = 0;
  connected_ = 0;
  state_.SetState(pmc::kWaitingForConnectCapsTransducer);
}

// For the log and the trace; -1 stands for a controller without a set proxy.
int tPelivoxSetMediaController::TraceIndex() const {
  return GetSetProxy() ? GetSetProxy()->GetSetIndex() : -1;
}

// The index used for the audio state and the settings. It is the physical set's own index, or the
// proxy's where there is no physical set.
int tPelivoxSetMediaController::OwnIndex() const {
  const tPhysicalSet* set = GetPhysicalSet();
  return set != nullptr ? set->GetOwnSetIndex() : TraceIndex();
}

// The index that messages are sent to, which is asked for separately from the own index. A result
// of -1 means that there is no physical set to send to.
int tPelivoxSetMediaController::MessageIndex() const {
  const tPhysicalSet* set = GetPhysicalSet();
  return set != nullptr ? set->GetRegisteredSetIndex() : -1;
}

// The pointer is kept and not owned. It has to stay valid until it is replaced or Reset drops it.
void tPelivoxSetMediaController::SetEmpIface(EPF::EmpIfaceForEndpointMediaController* emp) { emp_ = emp; }

void tPelivoxSetMediaController::DisableOutboundStream(std::int32_t value) {
  state_.Current().DisableOutboundStream(state_, *this, value);
}
void tPelivoxSetMediaController::GetCapabilities() { state_.Current().GetCapabilities(state_, *this); }
// Refused without asking the state machine, so a request cannot change the codec in any state.
void tPelivoxSetMediaController::InboundCodecRequest(CapSet*) {
  if (emp_ != nullptr) emp_->NackInboundCodecRequest(kCodecRequestRefused);
}
const void* tPelivoxSetMediaController::OID() { return this; }
void tPelivoxSetMediaController::StartInboundStream(std::int32_t, std::int32_t, std::int32_t,
                                                    StreamAddress* address) {
  // A null address becomes an all-zero one, so the handlers can take a reference. The three
  // numbers before it are not used, as the stream gets its parameters through Ready.
  StreamAddress far = address != nullptr ? *address : StreamAddress{};
  state_.Current().StartInboundStream(state_, *this, far);
}
void tPelivoxSetMediaController::StopInboundStream(std::int32_t value) {
  state_.Current().StopInboundStream(state_, *this, value);
}

// Marks the set as in a call and then lets the state machine act on the path. The row changes
// before the machine runs, so handlers called from it already find the set in a call.
void tPelivoxSetMediaController::Connect(std::int32_t direction, std::int32_t status) {
  connected_ = 1;
  // An offline set and one waiting for its firmware keep their state.
  std::uint16_t state = 0;
  if (MpmGetAudioState(OwnIndex(), &state) == 0 && state != set_state::kOffline &&
      state != set_state::kDownloadPending)
    MpmSetAudioState(OwnIndex(), static_cast<std::uint16_t>(set_state::kInCall));
  state_.Current().Connect(state_, *this, direction, status);
}
// The start of the release. The connected flag and the set's audio state stay as they are until
// Disconnected reports its end.
void tPelivoxSetMediaController::Disconnect() { state_.Current().Disconnect(state_, *this); }
void tPelivoxSetMediaController::Disconnected() {
  connected_ = 0;
  std::uint16_t state = 0;
  // The same two states are left alone as in Connect, so a set that went offline during the call
  // is not shown as on-line when the call ends.
  if (MpmGetAudioState(OwnIndex(), &state) == 0 && state != set_state::kOffline &&
      state != set_state::kDownloadPending)
    MpmSetAudioState(OwnIndex(), static_cast<std::uint16_t>(set_state::kOnLine));
  state_.Current().Disconnected(state_, *this);
}
void tPelivoxSetMediaController::EnableOutboundStream(std::int32_t status) {
  state_.Current().EnableOutboundStream(state_, *this, status);
}
void tPelivoxSetMediaController::InboundUserIndication(EPF::UserIndication* indication) {
  state_.Current().InboundUserIndication(state_, *this, indication);
}
void tPelivoxSetMediaController::NegotiatedParameters(std::int32_t status, std::int32_t codec,
                                                      std::int32_t desired_frames, std::int32_t jitter,
                                                      std::int32_t maximum_frames, StreamAddress* address) {
  StreamAddress far = address != nullptr ? *address : StreamAddress{};
  state_.Current().NegotiatedParameters(state_, *this, status, codec, desired_frames, jitter, maximum_frames,
                                        far);
}
void tPelivoxSetMediaController::ReceivedCapabilities(std::int32_t status, CapSet* caps) {
  state_.Current().ReceivedCapabilities(state_, *this, status, caps);
}
void tPelivoxSetMediaController::AckAttach() { state_.Current().AckAttach(state_, *this); }
void tPelivoxSetMediaController::AckOfferOutboundStream(StreamAddress* address) {
  StreamAddress far = address != nullptr ? *address : StreamAddress{};
  state_.Current().AckOfferOutboundStream(state_, *this, far);
}
// Neither answer to an outbound codec request, this one or the refusal below, has an effect.
void tPelivoxSetMediaController::AckOutboundCodecRequest(CapSet*) {}
void tPelivoxSetMediaController::AckWithdrawOutboundStream() {
  state_.Current().AckWithdrawOutboundStream(state_, *this);
}
void tPelivoxSetMediaController::NackAttach(std::int32_t reason) {
  state_.Current().NackAttach(state_, *this, reason);
}
void tPelivoxSetMediaController::NackOfferOutboundStream(std::int32_t reason) {
  state_.Current().NackOfferOutboundStream(state_, *this, reason);
}
void tPelivoxSetMediaController::NackOutboundCodecRequest(std::int32_t) {}

// This and the events below come from the set's side and go to the current state in the same way
// as the framework's.
void tPelivoxSetMediaController::TransducerChange(char code) {
  state_.Current().TransducerChange(state_, *this, code);
}
void tPelivoxSetMediaController::DisconnectAllTransducers() {
  state_.Current().DisconnectAllTransducers(state_, *this);
}
void tPelivoxSetMediaController::Failure(std::int32_t reason) {
  state_.Current().Failure(state_, *this, reason);
}
void tPelivoxSetMediaController::OutboundStreamDisableAck() {
  state_.Current().OutboundStreamDisableAck(state_, *this);
}
void tPelivoxSetMediaController::OutboundStreamOffer() {
  state_.Current().OutboundStreamOffer(state_, *this);
}
void tPelivoxSetMediaController::OutboundStreamWithdraw(std::int32_t reason) {
  state_.Current().OutboundStreamWithdraw(state_, *this, reason);
}
void tPelivoxSetMediaController::InboundStreamStartAck(const StreamAddress& own) {
  state_.Current().InboundStreamStartAck(state_, *this, own);
}
void tPelivoxSetMediaController::InboundStreamStartNack(std::int32_t reason) {
  state_.Current().InboundStreamStartNack(state_, *this, reason);
}
void tPelivoxSetMediaController::InboundStreamStopped() {
  state_.Current().InboundStreamStopped(state_, *this);
}

// Changes the selection and nothing else; telling the set is left to ConnectTransducer. The codes
// E, K, L and M replace the whole selection, while S and R add or remove the speaker. An unknown
// code leaves the selection alone and returns kInvalidParameter.
int tPelivoxSetMediaController::UpdateSelectedTransducer(char code) {
  int result = 0;
  switch (code) {
    case 'E':
      selected_transducer_ = 0;
      break;
    case 'K':
      selected_transducer_ = kTransducerHandsfree;
      break;
    case 'L':
      selected_transducer_ = kTransducerHeadset;
      break;
    case 'M':
      selected_transducer_ = kTransducerHandset;
      break;
    // The speaker takes the place of the handset but can stand beside the headset: after 'L' and
    // 'S' both bits are set, after 'M' and 'S' just the speaker's.
    case 'S':
      selected_transducer_ =
          static_cast<std::uint8_t>((selected_transducer_ | kTransducerSpeaker) & ~kTransducerHandset);
      break;
    case 'R':
      // Takes away the speaker bit alone, so a headset selected beside it stays.
      selected_transducer_ = static_cast<std::uint8_t>(selected_transducer_ & ~kTransducerSpeaker);
      break;
    default:
      LogMessage("Unrecognized Transducer Code\r\n", kSevInfo);
      result = err::kInvalidParameter;
      break;
  }
  SetSideLog(kDetailLevel, kSevInfo,
             "[tPelivoxSetMediaController::UpdateSelectedTransducer] New selected transducer: %d for set "
             "proxy %d\r\n",
             selected_transducer_, TraceIndex());
  return result;
}

int tPelivoxSetMediaController::SetNegotiatedMediaParameters(std::int32_t codec, std::int32_t desired_frames,
                                                             std::int32_t jitter, std::int32_t maximum_frames,
                                                             const StreamAddress& far_end) {
  // The entry wants the maximum before the desired frames, the reverse of this method's
  // parameters. The far end's address fills both address fields.
  media_parameters_ = CapEntry{codec, jitter, maximum_frames, desired_frames, far_end, far_end};
  ready_wideband_ = 0;
  // New parameters start as narrowband. UpdateNegotiatedParameters can then set wideband.
  wideband_ = 0;
  negotiated_ = media_parameters_;
  // Checked up front so that the address is not formatted when the line would not be logged.
  if (LoggingLevel >= kNegotiationLevel) {
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &far_end.ipAddress, dotted, sizeof dotted);
    SetSideLog(
        kNegotiationLevel, kSevInfo,
        "[tPelivoxSetMediaController::SetNegotiatedMediaParameters] Negotiated Parameters for set proxy "
        "%d:\r\n\t\tCodec: %s\r\n\t\tJitter: %s\r\n\t\tDesired fpp: %d\r\n\t\tMax fpp: %d\r\n\t\tFarEnd "
        "IP: %s\r\n\t\tFarEnd Data Port %d\r\n",
        TraceIndex(), MpmCodecName(codec, false), MpmJitterName(jitter), desired_frames, maximum_frames,
        dotted, far_end.dataPort);
  }
  return 0;
}

// Replaces the parameters in use and leaves media_parameters_, which Ready hands out, as
// negotiated. The set gets a new transducer message if the change of wideband calls for one.
int tPelivoxSetMediaController::UpdateNegotiatedParameters(const tMediaParameters& parameters,
                                                           std::int32_t wideband) {
  negotiated_ = parameters;
  wideband_ = wideband;
  ConnectTransducer();
  return 0;
}

// Tells the set its selection: first the message that goes before, if wanted, then the main one,
// then the speaker's pair. It can be called freely, since an unchanged selection and wideband send
// nothing.
int tPelivoxSetMediaController::ConnectTransducer() {
  // Both values count: the handset going from narrowband to wideband is sent again although the
  // selection is the same.
  if (selected_transducer_ == transducer_last_sent_ && wideband_ == wideband_last_sent_) return 0;
  transducer_last_sent_ = selected_transducer_;
  wideband_last_sent_ = wideband_;
  // Messages go to the registered index, while the handset setting and the log use the own index.
  const int set = MessageIndex();
  const bool return_to_default = MpmGetReturnHandsetToDefault(OwnIndex()) != 0;
  TransducerMessage m = MessageFor(selected_transducer_);
  // Handsfree goes from 01 to 04, the headset from 02 to 05 and the handset from 03 to 06.
  if (wideband_ != 0) m.main[4] = static_cast<std::uint8_t>(m.main[4] + kWidebandStep);
  SetSideLog(kNegotiationLevel, kSevInfo,
             "[tPelivoxSetMediaController::ConnectTransducer] Issuing CONNECT_TRANSDUCER %d to set %d %s\r\n",
             selected_transducer_, OwnIndex(), wideband_ != 0 ? "<Wideband>" : "<Narrowband>");
  // Without a physical set the change is logged and no message is sent.
  if (set < 0) return 0;
  // The handset has no such message, so this concerns handsfree and the headset, and just on sets
  // with the setting turned on.
  if (return_to_default && m.before != nullptr) SendTemplate(set, m.before, false);
  SendTemplate(set, m.main, true);
  // The speaker comes on top of the main message. After 'L' and 'S' the set gets the headset's
  // message first and then these two.
  if (selected_transducer_ & kTransducerSpeaker) {
    std::uint8_t speaker[6] = {0x16, 0x06, 0x32, 0x42, 0x03, 0x00};
    if (wideband_ != 0) speaker[4] = static_cast<std::uint8_t>(speaker[4] + kWidebandStep);
    SendTemplate(set, k16_04_20_03, false);
    SendTemplate(set, speaker, true);
  }
  return 0;
}

// Asks the framework for the outcome of a negotiation that has already ended. Without an interface
// the query keeps its initial values, so the caller must check the status before storing it.
tPelivoxSetMediaController::Query tPelivoxSetMediaController::QueryNegotiatedParameters() {
  Query q;
  if (emp_ != nullptr)
    emp_->GetNegotiatedParameters(&q.status, &q.codec, &q.desired_frames, &q.jitter, &q.maximum_frames,
                                  &q.far_end);
  return q;
}

void tPelivoxSetMediaController::Store(const Query& q) {
  SetNegotiatedMediaParameters(q.codec, q.desired_frames, q.jitter, q.maximum_frames, q.far_end);
}

void tPelivoxSetMediaController::Ready() {
  // Copies: the arbitrator may change what it is handed before the inbound
  // stream sees it.
  const tMediaParameters parameters = media_parameters_;
  const std::int32_t wideband = ready_wideband_;
  // The arbitrator hears of the path before the inbound stream, here as well as in Disconnecting.
  GetArbitrator()->EndpointReady(parameters, wideband);
  GetInboundStream()->EndpointReady(parameters, wideband);
}

void tPelivoxSetMediaController::Disconnecting() {
  GetArbitrator()->PathDisconnecting();
  GetInboundStream()->PathDisconnecting();
}

// Ends a path from the set's side by telling the framework that the ends do not fit, then stops
// the streams. Callers move to state 6 first, where the framework's Disconnected is awaited.
void tPelivoxSetMediaController::GiveUp() {
  if (emp_ != nullptr) emp_->NotifyDisconnect(EPF::kIncompatible);
  Disconnecting();
}

}  // namespace kvt::vorx
