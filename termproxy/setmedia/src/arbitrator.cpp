// The outbound stream arbitrator's machine.

#include "termproxy/setmedia/arbitrator.h"

#include "termproxy/diag/log.h"
#include "termproxy/setmedia/media_controller.h"
#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/setmedia/set_side_log.h"
#include "termproxy/setmedia/streams.h"

namespace kvt::vorx {
namespace {

// Default handlers trace under this name instead of the state's, so a trace line shows whether the
// state handled the event itself.
constexpr const char* kBaseName = "tOutboundStreamArbitratorState";
// What the arbitrator stops the outbound stream with.
constexpr std::int32_t kStopReason = 4;

void TraceDefault(const tOutboundStreamArbitrator& a, const char* event) {
  TraceSetSideEvent(kBaseName, event, a.TraceIndex());
}

// Callers store kEnabled first, because a failed start may be reported from inside this call and
// only tObsaEnabled handles OutboundStreamStartFailed.
void Start(tOutboundStreamArbitrator& a) {
  // Copies: the stream may come back here and be given new ones.
  const tMediaParameters parameters = a.GetMediaParameters();
  a.GetOutboundStream()->OutboundStreamStart(parameters, a.GetWideband());
}

using Holder = tObsaStateHolder;
using Owner = tOutboundStreamArbitrator;

// Neither condition for sending is met: the endpoint is not ready and the stream is not enabled.
// The two may come in either order, each leading to its own half-way state, and the second one
// starts the stream.
class tObsaNotReady final : public tOutboundStreamArbitratorState {
 public:
  const char* ClassName() const override { return "tObsaNotReady"; }
  void EndpointReady(Holder& h, Owner& a) const override {
    Trace(a, "EndpointReady");
    h.SetState(obsa::kReadyNotEnabled);
  }
  void PathDisconnecting(Holder&, Owner& a) const override { Trace(a, "PathDisconnecting"); }
  void OutboundStreamEnable(Holder& h, Owner& a) const override {
    Trace(a, "OutboundStreamEnable");
    h.SetState(obsa::kEnabledNotReady);
  }
};

class tObsaReadyNotEnabled final : public tOutboundStreamArbitratorState {
 public:
  const char* ClassName() const override { return "tObsaReadyNotEnabled"; }
  // The new parameters were stored before the dispatch, so no state change is needed; the next
  // enable starts the stream with them.
  void EndpointReady(Holder&, Owner& a) const override {
    Trace(a, "EndpointReady");
    SetSideLog(kStateTraceLevel, kSevInfo, "receiving EndpointReady with updated capabilities\r\n");
  }
  void PathDisconnecting(Holder& h, Owner& a) const override {
    Trace(a, "PathDisconnecting");
    h.SetState(obsa::kNotReady);
  }
  void OutboundStreamEnable(Holder& h, Owner& a) const override {
    Trace(a, "OutboundStreamEnable");
    h.SetState(obsa::kEnabled);
    Start(a);
  }
};

// The enable came first and is remembered here, so the stream starts as soon as EndpointReady
// brings the parameters.
class tObsaEnabledNotReady final : public tOutboundStreamArbitratorState {
 public:
  const char* ClassName() const override { return "tObsaEnabledNotReady"; }
  void EndpointReady(Holder& h, Owner& a) const override {
    Trace(a, "EndpointReady");
    h.SetState(obsa::kEnabled);
    Start(a);
  }
  // No stream has been started yet, so there is no stop to wait for and the acknowledgement goes
  // out at once.
  void OutboundStreamDisable(Holder& h, Owner& a) const override {
    Trace(a, "OutboundStreamDisable");
    h.SetState(obsa::kNotReady);
    a.GetController()->OutboundStreamDisableAck();
  }
};

// The outbound stream has been told to start. A normal cycle from here is a disable to kDisabling,
// a stop with reason 4, then OutboundStreamStopped to kReadyNotEnabled with the acknowledgement; a
// later enable then starts the stream again without a new EndpointReady.
class tObsaEnabled final : public tOutboundStreamArbitratorState {
 public:
  const char* ClassName() const override { return "tObsaEnabled"; }
  // Does not stop the stream; it only records that the path is going, and the stop is sent when
  // the disable arrives.
  void PathDisconnecting(Holder& h, Owner& a) const override {
    Trace(a, "PathDisconnecting");
    h.SetState(obsa::kShuttingDownWaitingForDisable);
  }
  void OutboundStreamDisable(Holder& h, Owner& a) const override {
    Trace(a, "OutboundStreamDisable");
    // Stored before the stop, since the stream may report OutboundStreamStopped from inside that
    // call and tObsaEnabled has no handler of its own for it.
    h.SetState(obsa::kDisabling);
    a.GetOutboundStream()->OutboundStreamStop(kStopReason);
  }
  // Falls back to kNotReady, not kReadyNotEnabled, so both a new EndpointReady and a new enable
  // are needed before another start. The controller hears of a failure here, not of a disable.
  void OutboundStreamStartFailed(Holder& h, Owner& a) const override {
    Trace(a, "OutboundStreamStartFailed");
    h.SetState(obsa::kNotReady);
    a.GetController()->Failure(kStreamStartFailed);
  }
};

// Holds back the disable acknowledgement until the stream reports that it has stopped.
class tObsaDisabling final : public tOutboundStreamArbitratorState {
 public:
  const char* ClassName() const override { return "tObsaDisabling"; }
  void EndpointReady(Holder&, Owner& a) const override {
    Trace(a, "EndpointReady");
    SetSideLog(kStateTraceLevel, kSevInfo, "receiving EndpointReady with updated capabilities\r\n");
  }
  // The stop is already under way, so only its outcome changes: it will end in kNotReady instead
  // of kReadyNotEnabled.
  void PathDisconnecting(Holder& h, Owner& a) const override {
    Trace(a, "PathDisconnecting");
    h.SetState(obsa::kDisablingAndDisconnecting);
  }
  void OutboundStreamStopped(Holder& h, Owner& a) const override {
    Trace(a, "OutboundStreamStopped");
    h.SetState(obsa::kReadyNotEnabled);
    // Comes after the state change, so an enable sent back from inside this call finds
    // kReadyNotEnabled and starts the stream.
    a.GetController()->OutboundStreamDisableAck();
  }
};

// The path is going but the stream was never told to stop. The disable sends that stop and moves
// on to the state that ends in kNotReady.
class tObsaShuttingDownWaitingForDisable final : public tOutboundStreamArbitratorState {
 public:
  const char* ClassName() const override { return "tObsaShuttingDownWaitingForDisable"; }
  void OutboundStreamDisable(Holder& h, Owner& a) const override {
    Trace(a, "OutboundStreamDisable");
    h.SetState(obsa::kDisablingAndDisconnecting);
    a.GetOutboundStream()->OutboundStreamStop(kStopReason);
  }
};

// Reached by a disable and a path disconnect in either order. Once the stream has stopped, the
// readiness is gone too, so a new EndpointReady is needed before the next start.
class tObsaDisablingAndDisconnecting final : public tOutboundStreamArbitratorState {
 public:
  const char* ClassName() const override { return "tObsaDisablingAndDisconnecting"; }
  void OutboundStreamStopped(Holder& h, Owner& a) const override {
    Trace(a, "OutboundStreamStopped");
    h.SetState(obsa::kNotReady);
    a.GetController()->OutboundStreamDisableAck();
  }
};

const tObsaNotReady kNotReady;
const tObsaReadyNotEnabled kReadyNotEnabled;
const tObsaEnabledNotReady kEnabledNotReady;
const tObsaEnabled kEnabled;
const tObsaDisabling kDisabling;
const tObsaShuttingDownWaitingForDisable kShuttingDownWaitingForDisable;
const tObsaDisablingAndDisconnecting kDisablingAndDisconnecting;

// The holder picks a row by state number, so the rows must follow the obsa constants. A missing
// row would leave a null pointer at the end, which Current() would dereference.
const tOutboundStreamArbitratorState* const kObsaStates[obsa::kStates] = {
    &kNotReady,
    &kReadyNotEnabled,
    &kEnabledNotReady,
    &kEnabled,
    &kDisabling,
    &kShuttingDownWaitingForDisable,
    &kDisablingAndDisconnecting,
};

}  // namespace

// ClassName is virtual, so the trace names the concrete state that took the event.
void tOutboundStreamArbitratorState::Trace(const Owner& a, const char* event) const {
  TraceSetSideEvent(ClassName(), event, a.TraceIndex());
}

// Runs for states that do not expect the event: it is logged and the state stays. The public
// method has already stored the new parameters by then.
void tOutboundStreamArbitratorState::EndpointReady(Holder&, Owner& a) const {
  TraceDefault(a, "EndpointReady");
  LogUnexpectedEvent();
}
void tOutboundStreamArbitratorState::PathDisconnecting(Holder&, Owner& a) const {
  TraceDefault(a, "PathDisconnecting");
  LogUnexpectedEvent();
}
void tOutboundStreamArbitratorState::OutboundStreamEnable(Holder&, Owner& a) const {
  TraceDefault(a, "OutboundStreamEnable");
  LogUnexpectedEvent();
}
// Unlike the other defaults, this one answers instead of logging an unexpected event. In kNotReady
// and kReadyNotEnabled no stream is running, so the controller gets its acknowledgement at once.
void tOutboundStreamArbitratorState::OutboundStreamDisable(Holder&, Owner& a) const {
  TraceDefault(a, "OutboundStreamDisable");
  a.GetController()->OutboundStreamDisableAck();
}
void tOutboundStreamArbitratorState::OutboundStreamStopped(Holder&, Owner& a) const {
  TraceDefault(a, "OutboundStreamStopped");
  LogUnexpectedEvent();
}
void tOutboundStreamArbitratorState::OutboundStreamStartFailed(Holder&, Owner& a) const {
  TraceDefault(a, "OutboundStreamStartFailed");
  LogUnexpectedEvent();
}

tOutboundStreamArbitrator::tOutboundStreamArbitrator(tPelivoxSetProxy* owner)
    : tSetProxyElement(owner), state_(kObsaStates) {}

// Changes the state alone: neither the stream nor the controller is told, and the stored
// parameters stay until the next EndpointReady.
void tOutboundStreamArbitrator::Reset() { state_.SetState(obsa::kNotReady); }

// Gives -1 in traces when there is no owner.
int tOutboundStreamArbitrator::TraceIndex() const {
  return GetSetProxy() ? GetSetProxy()->GetSetIndex() : -1;
}

// Stores the values before dispatching, because in kEnabledNotReady the handler starts the stream
// at once and Start reads them from here.
void tOutboundStreamArbitrator::EndpointReady(const tMediaParameters& parameters, std::int32_t wideband) {
  media_parameters_ = parameters;
  wideband_ = wideband;
  state_.Current().EndpointReady(state_, *this);
}
void tOutboundStreamArbitrator::PathDisconnecting() { state_.Current().PathDisconnecting(state_, *this); }
void tOutboundStreamArbitrator::OutboundStreamEnable() {
  state_.Current().OutboundStreamEnable(state_, *this);
}
void tOutboundStreamArbitrator::OutboundStreamDisable() {
  state_.Current().OutboundStreamDisable(state_, *this);
}
// Completes a disable: the controller's acknowledgement waits for this call in kDisabling and
// kDisablingAndDisconnecting.
void tOutboundStreamArbitrator::OutboundStreamStopped() {
  state_.Current().OutboundStreamStopped(state_, *this);
}
void tOutboundStreamArbitrator::OutboundStreamStartFailed() {
  state_.Current().OutboundStreamStartFailed(state_, *this);
}

}  // namespace kvt::vorx
