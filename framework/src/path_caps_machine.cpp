// The path's caps machine: this end's capabilities from the controller, the
// other end's from BAXTI, the negotiation once both are known, and later
// changes of either. NegotiateCaps raises its outcome on the state current
// at that moment, so a handler changes state before it negotiates.

#include "path_states.h"

namespace EPF {
namespace {

using A = PathActionsForCaps;

// Base of the machine's states, and the behaviour a state falls back on. An event that a state
// does not override is reported as unexpected and leaves the state as it is; Close, Open,
// ResetCapabilities and GetNegotiationStatus do more than that. The classes add no data: what
// changes lives behind the A& passed to each handler, so handlers can be const and a state is
// replaced by pointing the path at another object.
class PathCaps_FSM : public PathCapsState {
 public:
  void AckCapabilities(A& a, const CapSet*) const override { a.ReportUnexpectedEvent(); }
  void AckEmptyCapabilities(A& a) const override { a.ReportUnexpectedEvent(); }
  void Close(A& a) const override;
  // Destroy is accepted quietly in kClosed alone, so a path has to be closed, or have failed its
  // initialisation, before it is destroyed.
  void Destroy(A& a) const override { a.ReportUnexpectedEvent(); }
  void ForwardCapabilities(A& a, const CapSet*) const override { a.ReportUnexpectedEvent(); }
  void GetNegotiationStatus(A&, std::int32_t* status) const override { *status = Status(); }
  void InitFailure(A& a) const override { a.ReportUnexpectedEvent(); }
  void InitSuccess(A& a) const override { a.ReportUnexpectedEvent(); }
  void NackCapabilities(A& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  const char* Name() const override { return "PathCaps_FSM"; }
  void NegotiationFailed(A& a) const override { a.ReportUnexpectedEvent(); }
  void NegotiationSucceeded(A& a) const override { a.ReportUnexpectedEvent(); }
  // Answered all the same, so that the main machine never waits forever.
  void Open(A& a) const override {
    a.ReportUnexpectedEvent();
    a.AckOpenCaps();
  }
  // Reached where no negotiation has been completed or begun, and also while renegotiating. The
  // reset changes no state here, but a set is still sent, so that an end waiting for one after its
  // reset is not left hanging.
  void ResetCapabilities(A& a) const override {
    a.ReportUnexpectedEvent();
    a.SendSetPathCapabilities();
  }
  void SetCapabilities(A& a, const CapSet*) const override { a.ReportUnexpectedEvent(); }

 protected:
  // Value handed out by GetNegotiationStatus: 1 when only this end has answered, 2 when only the
  // other end's set is held, 3 after success, 4 after failure, and 0 in states that do not
  // override it, the two negotiating ones among them. An open answered with capabilities thus goes
  // 0 in kAwaitingInitial, 1 in kHaveThis, 0 briefly in kRcvdPending, then 3 or 4.
  virtual std::int32_t Status() const { return 0; }
};

class PathCaps_uninitialized final : public PathCaps_FSM {
 public:
  void InitFailure(A& a) const override;
  void InitSuccess(A& a) const override;
  const char* Name() const override { return "PathCaps_uninitialized"; }
};

class PathCaps_unopened final : public PathCaps_FSM {
 public:
  void Open(A& a) const override;
  const char* Name() const override { return "PathCaps_unopened"; }
};

// Open has asked for this end's capabilities and the answer is outstanding. The other end may be
// quicker, so SetCapabilities is legal here and leads to kHaveOtherAwaitingInitial.
class PathCaps_Awaiting_Initial_Capabilities final : public PathCaps_FSM {
 public:
  void AckCapabilities(A& a, const CapSet* caps) const override;
  void AckEmptyCapabilities(A& a) const override;
  void NackCapabilities(A& a, std::int32_t reason) const override;
  void SetCapabilities(A& a, const CapSet* caps) const override;
  void Close(A& a) const override;
  const char* Name() const override { return "PathCaps_Awaiting_Initial_Capabilities"; }
};

class PathCaps_Have_Other_End_Caps_Awaiting_Initial final : public PathCaps_FSM {
 public:
  void AckCapabilities(A& a, const CapSet* caps) const override;
  void AckEmptyCapabilities(A& a) const override;
  void NackCapabilities(A& a, std::int32_t reason) const override;
  void SetCapabilities(A& a, const CapSet* caps) const override;
  void Close(A& a) const override;
  const char* Name() const override { return "PathCaps_Have_Other_End_Caps_Awaiting_Initial"; }

 protected:
  std::int32_t Status() const override { return 2; }
};

// The open was answered without capabilities, so both sets are missing. Whichever comes first
// decides the next state: ForwardCapabilities leads to kHaveThis, SetCapabilities to kHaveOther.
class PathCaps_Awaiting_Capabilities final : public PathCaps_FSM {
 public:
  void ForwardCapabilities(A& a, const CapSet* caps) const override;
  void SetCapabilities(A& a, const CapSet* caps) const override;
  const char* Name() const override { return "PathCaps_Awaiting_Capabilities"; }
};

class PathCaps_Have_This_End_Caps final : public PathCaps_FSM {
 public:
  void ForwardCapabilities(A& a, const CapSet* caps) const override;
  void SetCapabilities(A& a, const CapSet* caps) const override;
  const char* Name() const override { return "PathCaps_Have_This_End_Caps"; }

 protected:
  std::int32_t Status() const override { return 1; }
};

class PathCaps_Have_Other_End_Caps final : public PathCaps_FSM {
 public:
  void ForwardCapabilities(A& a, const CapSet* caps) const override;
  void SetCapabilities(A& a, const CapSet* caps) const override;
  const char* Name() const override { return "PathCaps_Have_Other_End_Caps"; }

 protected:
  std::int32_t Status() const override { return 2; }
};

// Both ends known: later changes are tested against the result.
class PathCaps_NEGOTIATION_COMPLETE : public PathCaps_FSM {
 public:
  void ForwardCapabilities(A& a, const CapSet* caps) const override;
  void SetCapabilities(A& a, const CapSet* caps) const override;
  void ResetCapabilities(A& a) const override;
  const char* Name() const override { return "PathCaps_NEGOTIATION_COMPLETE"; }
};

// Entered when this end's set is the second to arrive. The other end's set was reported on
// arrival, so the outcome handlers report only the negotiated parameters.
class PathCaps_negotiating final : public PathCaps_NEGOTIATION_COMPLETE {
 public:
  void NegotiationSucceeded(A& a) const override;
  void NegotiationFailed(A& a) const override;
  const char* Name() const override { return "PathCaps_negotiating"; }
};

// Entered from kHaveThis when the other end's set is the second to arrive. That set has not been
// reported yet, so the outcome handlers report it first and the parameters after it.
class PathCaps_rcvd_pending_negotiation final : public PathCaps_NEGOTIATION_COMPLETE {
 public:
  void NegotiationSucceeded(A& a) const override;
  void NegotiationFailed(A& a) const override;
  const char* Name() const override { return "PathCaps_rcvd_pending_negotiation"; }
};

class PathCaps_SUCCESSFUL final : public PathCaps_NEGOTIATION_COMPLETE {
 public:
  const char* Name() const override { return "PathCaps_SUCCESSFUL"; }

 protected:
  std::int32_t Status() const override { return 3; }
};

class PathCaps_FAILED final : public PathCaps_NEGOTIATION_COMPLETE {
 public:
  const char* Name() const override { return "PathCaps_FAILED"; }

 protected:
  std::int32_t Status() const override { return 4; }
};

class PathCaps_closed final : public PathCaps_FSM {
 public:
  void Destroy(A&) const override {}
  const char* Name() const override { return "PathCaps_closed"; }
};

// Groups the states that follow a reset from the other end. It overrides nothing but the name, so
// a further reset here gets the base answer and does not start the renegotiation again.
class PathCaps_RENEGOTIATING : public PathCaps_FSM {
 public:
  const char* Name() const override { return "PathCaps_RENEGOTIATING"; }
};

class PathCaps_Reneg_Awaiting_Initial_Capabilities final : public PathCaps_RENEGOTIATING {
 public:
  void AckCapabilities(A& a, const CapSet* caps) const override;
  void AckEmptyCapabilities(A& a) const override;
  void NackCapabilities(A& a, std::int32_t reason) const override;
  void SetCapabilities(A& a, const CapSet* caps) const override;
  void Close(A& a) const override;
  const char* Name() const override { return "PathCaps_Reneg_Awaiting_Initial_Capabilities"; }
};

class PathCaps_Reneg_Have_Other_End_Caps_Awaiting_Initial final : public PathCaps_RENEGOTIATING {
 public:
  void AckCapabilities(A& a, const CapSet* caps) const override;
  void AckEmptyCapabilities(A& a) const override;
  void NackCapabilities(A& a, std::int32_t reason) const override;
  void SetCapabilities(A& a, const CapSet* caps) const override;
  void Close(A& a) const override;
  const char* Name() const override { return "PathCaps_Reneg_Have_Other_End_Caps_Awaiting_Initial"; }

 protected:
  std::int32_t Status() const override { return 2; }
};

// This end refused to give capabilities after a reset. Failure is already certain, but it is
// declared only when the other end's set arrives, so that this set can be stored and reported too.
// Status is 1 because this end has answered and the other has not.
class PathCaps_Reneg_Nacked_Awaiting_Other_End final : public PathCaps_RENEGOTIATING {
 public:
  void SetCapabilities(A& a, const CapSet* caps) const override;
  const char* Name() const override { return "PathCaps_Reneg_Nacked_Awaiting_Other_End"; }

 protected:
  std::int32_t Status() const override { return 1; }
};

// Close came while RequestThisEndCaps was unanswered. Any of the three possible answers completes
// the close and its contents are ignored. A second Close is swallowed, so the close is
// acknowledged once, and a set from the other end is dropped.
class PathCaps_Close_Pending_Initial_Caps final : public PathCaps_FSM {
 public:
  void AckCapabilities(A& a, const CapSet*) const override { Finish(a); }
  void AckEmptyCapabilities(A& a) const override { Finish(a); }
  void NackCapabilities(A& a, std::int32_t) const override { Finish(a); }
  void Close(A&) const override {}
  void SetCapabilities(A&, const CapSet*) const override {}
  const char* Name() const override { return "PathCaps_Close_Pending_Initial_Caps"; }

 private:
  void Finish(A& a) const;
};

// One shared object per state, handed out by address and compared with nothing. Having no data of
// their own, they can serve several paths at once, and nobody may delete them.
const PathCaps_uninitialized kUninitialized;
const PathCaps_unopened kUnopened;
const PathCaps_Awaiting_Initial_Capabilities kAwaitingInitial;
const PathCaps_Have_Other_End_Caps_Awaiting_Initial kHaveOtherAwaitingInitial;
const PathCaps_Awaiting_Capabilities kAwaiting;
const PathCaps_Have_This_End_Caps kHaveThis;
const PathCaps_Have_Other_End_Caps kHaveOther;
const PathCaps_negotiating kNegotiating;
const PathCaps_rcvd_pending_negotiation kRcvdPending;
const PathCaps_SUCCESSFUL kSuccessful;
const PathCaps_FAILED kFailed;
const PathCaps_closed kClosed;
const PathCaps_Reneg_Awaiting_Initial_Capabilities kRenegAwaitingInitial;
const PathCaps_Reneg_Have_Other_End_Caps_Awaiting_Initial kRenegHaveOther;
const PathCaps_Reneg_Nacked_Awaiting_Other_End kRenegNacked;
const PathCaps_Close_Pending_Initial_Caps kClosePending;

// Until a negotiation ends, this end's own set also serves as the required one. Success replaces
// the required set through StoreInboundAsRequiredCaps, and failure clears it.
void StoreThisEnd(A& a, const CapSet* caps) {
  a.StoreThisEndCaps(caps);
  a.StoreRequiredCaps(caps);
}

// Close for states with no request to the controller outstanding: it finishes at once. kClosed
// inherits it, so closing again is acknowledged again.
void PathCaps_FSM::Close(A& a) const {
  a.SetCapsState(&kClosed);
  a.ClearAllCaps();
  a.AckCloseCaps();
}

void PathCaps_uninitialized::InitFailure(A& a) const { a.SetCapsState(&kClosed); }
void PathCaps_uninitialized::InitSuccess(A& a) const { a.SetCapsState(&kUnopened); }

// The state changes before the request goes out, so an answer raised from within
// RequestThisEndCaps would already find kAwaitingInitial, which accepts it.
void PathCaps_unopened::Open(A& a) const {
  a.SetCapsState(&kAwaitingInitial);
  a.RequestThisEndCaps();
}

// The first open is completed with AckOpenCaps and no SendSetPathCapabilities. The renegotiating
// counterpart does the reverse, since its open was acknowledged long before.
void PathCaps_Awaiting_Initial_Capabilities::AckCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kHaveThis);
  StoreThisEnd(a, caps);
  a.AckOpenCaps();
}
void PathCaps_Awaiting_Initial_Capabilities::AckEmptyCapabilities(A& a) const {
  a.SetCapsState(&kAwaiting);
  a.AckOpenCaps();
}
// A refusal ends the machine in kClosed directly, without AckCloseCaps, because nobody asked for a
// close. The reason is passed on with the refused open.
void PathCaps_Awaiting_Initial_Capabilities::NackCapabilities(A& a, std::int32_t reason) const {
  a.SetCapsState(&kClosed);
  a.NackOpenCaps(reason);
}
void PathCaps_Awaiting_Initial_Capabilities::SetCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kHaveOtherAwaitingInitial);
  a.StoreOtherEndCaps(caps);
  a.ReportReceivedCapabilities();
}
// Closing has to wait for the controller's answer: if the state went to kClosed now, that answer
// would be reported as unexpected when it came.
void PathCaps_Awaiting_Initial_Capabilities::Close(A& a) const { a.SetCapsState(&kClosePending); }

void PathCaps_Have_Other_End_Caps_Awaiting_Initial::AckCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kNegotiating);
  // NegotiateCaps takes no sets, so this end's must be stored before it runs. AckOpenCaps also
  // comes before it, which puts the answer to the open ahead of the negotiated parameters.
  StoreThisEnd(a, caps);
  a.AckOpenCaps();
  a.NegotiateCaps();
}
void PathCaps_Have_Other_End_Caps_Awaiting_Initial::AckEmptyCapabilities(A& a) const {
  a.SetCapsState(&kHaveOther);
  a.AckOpenCaps();
}
void PathCaps_Have_Other_End_Caps_Awaiting_Initial::NackCapabilities(A& a, std::int32_t reason) const {
  a.SetCapsState(&kClosed);
  a.NackOpenCaps(reason);
}
// Nothing negotiated yet: the test passes unchecked and the newer set is kept.
void ReplaceOtherEnd(A& a, const CapSet* caps) {
  // The result is not looked at, so the store below happens whatever the retest returns.
  a.RetestNegotiation(caps, false);
  a.StoreOtherEndCaps(caps);
  a.ReportReceivedCapabilities();
}
void PathCaps_Have_Other_End_Caps_Awaiting_Initial::SetCapabilities(A& a, const CapSet* caps) const {
  ReplaceOtherEnd(a, caps);
}
void PathCaps_Have_Other_End_Caps_Awaiting_Initial::Close(A& a) const { a.SetCapsState(&kClosePending); }

// The open was acknowledged earlier with no capabilities, so the set now has to reach the other
// end by itself. It is stored first because SendSetPathCapabilities takes no argument.
void PathCaps_Awaiting_Capabilities::ForwardCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kHaveThis);
  StoreThisEnd(a, caps);
  a.SendSetPathCapabilities();
}
void PathCaps_Awaiting_Capabilities::SetCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kHaveOther);
  a.StoreOtherEndCaps(caps);
  a.ReportReceivedCapabilities();
}

// A newer set from the controller replaces the one held and is sent again. The state stays
// kHaveThis, as there is still nothing to negotiate against, and the result of the test is not
// used.
void PathCaps_Have_This_End_Caps::ForwardCapabilities(A& a, const CapSet* caps) const {
  a.TestThisEndCaps(caps, false);
  StoreThisEnd(a, caps);
  a.SendSetPathCapabilities();
}
void PathCaps_Have_This_End_Caps::SetCapabilities(A& a, const CapSet* caps) const {
  // No ReportReceivedCapabilities here, unlike the other handlers that store a first set from the
  // other end: the handlers of kRcvdPending make that report once the outcome is known.
  a.SetCapsState(&kRcvdPending);
  a.StoreOtherEndCaps(caps);
  a.NegotiateCaps();
}

void PathCaps_Have_Other_End_Caps::ForwardCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kNegotiating);
  StoreThisEnd(a, caps);
  a.SendSetPathCapabilities();
  a.NegotiateCaps();
}
void PathCaps_Have_Other_End_Caps::SetCapabilities(A& a, const CapSet* caps) const { ReplaceOtherEnd(a, caps); }

// A result of 0 means the new set fits what was negotiated: it is stored and sent, and state and
// outcome stand. Any other result drops the other end's set and starts over from kHaveThis, where
// the next SetCapabilities from the other end leads to a new negotiation.
void PathCaps_NEGOTIATION_COMPLETE::ForwardCapabilities(A& a, const CapSet* caps) const {
  if (a.TestThisEndCaps(caps, true) == 0) {
    StoreThisEnd(a, caps);
    a.SendSetPathCapabilities();
    return;
  }
  a.SetCapsState(&kHaveThis);
  StoreThisEnd(a, caps);
  a.ClearOtherEndCaps();
  // The reset must go before the set. An end running this machine clears both sets on a reset, so
  // a set sent ahead of it would be lost; in this order it arrives in kRenegAwaitingInitial and is
  // kept.
  a.SendResetPathCapabilities();
  a.SendSetPathCapabilities();
}
void PathCaps_NEGOTIATION_COMPLETE::SetCapabilities(A& a, const CapSet* caps) const {
  // On a nonzero result the new set is neither stored nor reported here, and the handler makes no
  // state change of its own.
  if (a.RetestNegotiation(caps, true) != 0) return;
  a.StoreOtherEndCaps(caps);
  a.ReportReceivedCapabilities();
}
// The other end starts over, so both sets are dropped and the controller is asked again, as on an
// open. The required set is not cleared by a call here; it is replaced or cleared when the
// renegotiation reaches its outcome.
void PathCaps_NEGOTIATION_COMPLETE::ResetCapabilities(A& a) const {
  a.SetCapsState(&kRenegAwaitingInitial);
  a.ClearThisEndCaps();
  a.ClearOtherEndCaps();
  a.RequestThisEndCaps();
}

void PathCaps_negotiating::NegotiationSucceeded(A& a) const {
  a.SetCapsState(&kSuccessful);
  a.StoreInboundAsRequiredCaps();
  a.ReportNegotiatedParameters();
}
void PathCaps_negotiating::NegotiationFailed(A& a) const {
  a.SetCapsState(&kFailed);
  a.ClearRequiredCaps();
  a.ReportNegotiatedParameters();
}

void PathCaps_rcvd_pending_negotiation::NegotiationSucceeded(A& a) const {
  a.SetCapsState(&kSuccessful);
  a.StoreInboundAsRequiredCaps();
  // The received set is reported before the parameters derived from it, which gives the same order
  // as when the other end's set came first.
  a.ReportReceivedCapabilities();
  a.ReportNegotiatedParameters();
}
void PathCaps_rcvd_pending_negotiation::NegotiationFailed(A& a) const {
  a.SetCapsState(&kFailed);
  a.ClearRequiredCaps();
  a.ReportReceivedCapabilities();
  a.ReportNegotiatedParameters();
}

// The other end's reset dropped what it held, so this end's set is sent again. The machine then
// waits in kHaveThis for the other end's, and no open is acknowledged.
void PathCaps_Reneg_Awaiting_Initial_Capabilities::AckCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kHaveThis);
  StoreThisEnd(a, caps);
  a.SendSetPathCapabilities();
}
void PathCaps_Reneg_Awaiting_Initial_Capabilities::AckEmptyCapabilities(A& a) const { a.SetCapsState(&kAwaiting); }
// The refusal does not close the path, as it would during an open. A set message is still sent
// after the clear, since the end that sent the reset is waiting for one.
void PathCaps_Reneg_Awaiting_Initial_Capabilities::NackCapabilities(A& a, std::int32_t) const {
  a.SetCapsState(&kRenegNacked);
  a.ClearThisEndCaps();
  a.SendSetPathCapabilities();
}
void PathCaps_Reneg_Awaiting_Initial_Capabilities::SetCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kRenegHaveOther);
  a.StoreOtherEndCaps(caps);
  a.ReportReceivedCapabilities();
}
void PathCaps_Reneg_Awaiting_Initial_Capabilities::Close(A& a) const { a.SetCapsState(&kClosePending); }

void PathCaps_Reneg_Have_Other_End_Caps_Awaiting_Initial::AckCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kNegotiating);
  StoreThisEnd(a, caps);
  a.SendSetPathCapabilities();
  a.NegotiateCaps();
}
void PathCaps_Reneg_Have_Other_End_Caps_Awaiting_Initial::AckEmptyCapabilities(A& a) const {
  a.SetCapsState(&kHaveOther);
}
// The other end's set is already held and reported, so the failure can be declared at once instead
// of passing through kRenegNacked. NegotiateCaps is skipped because this end has nothing to offer.
void PathCaps_Reneg_Have_Other_End_Caps_Awaiting_Initial::NackCapabilities(A& a, std::int32_t) const {
  a.SetCapsState(&kFailed);
  a.ClearThisEndCaps();
  a.ClearRequiredCaps();
  a.SendSetPathCapabilities();
  a.ReportNegotiatedParameters();
}
void PathCaps_Reneg_Have_Other_End_Caps_Awaiting_Initial::SetCapabilities(A& a, const CapSet* caps) const {
  ReplaceOtherEnd(a, caps);
}
void PathCaps_Reneg_Have_Other_End_Caps_Awaiting_Initial::Close(A& a) const { a.SetCapsState(&kClosePending); }

void PathCaps_Reneg_Nacked_Awaiting_Other_End::SetCapabilities(A& a, const CapSet* caps) const {
  a.SetCapsState(&kFailed);
  a.StoreOtherEndCaps(caps);
  // The reset made no call to clear the required set, so one left by an earlier negotiation is
  // dropped here.
  a.ClearRequiredCaps();
  a.ReportReceivedCapabilities();
  a.ReportNegotiatedParameters();
}

// Same steps as the base Close, only run late: the answer that was awaited has come, so no further
// reply can reach kClosed.
void PathCaps_Close_Pending_Initial_Caps::Finish(A& a) const {
  a.SetCapsState(&kClosed);
  a.ClearAllCaps();
  a.AckCloseCaps();
}

}  // namespace

// The state a new path starts in. The pointer refers to a shared static object, so the caller does
// not own it.
const PathCapsState* PathCapsInitial() { return &kUninitialized; }

}  // namespace EPF
