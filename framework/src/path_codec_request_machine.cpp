// The path's codec-request machine: a change of codec asked by this end
// (the controller) or by the other end (BAXTI), and both at once. The test
// and the negotiation raise their outcome at once, so only IDLE, Outbound
// and Inbound are states the machine waits in.

#include "framework/results.h"
#include "path_states.h"

namespace EPF {
namespace {

using A = PathActionsForCodecRequest;

// Base of the request states. An event that a state does not expect is reported and changes
// nothing. DisableOutboundStream and PathInactive are ignored instead, because they concern the
// path as a whole and can come when no request is open; the states with something to abandon
// override them.
class PathCodecRequest_FSM : public PathCodecRequestState {
 public:
  void AckCodecRequest(A& a, const CapSet*) const override { a.ReportUnexpectedEvent(); }
  void AckInboundCodecRequest(A& a, const CapSet*) const override { a.ReportUnexpectedEvent(); }
  void CodecRequest(A& a, const CapSet*) const override { a.ReportUnexpectedEvent(); }
  void Destroy(A& a) const override { a.ReportUnexpectedEvent(); }
  void DisableOutboundStream(A&) const override {}
  void NackCodecRequest(A& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  void NackInboundCodecRequest(A& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  const char* Name() const override { return "PathCodecRequest_FSM"; }
  void NegotiationFailed(A& a) const override { a.ReportUnexpectedEvent(); }
  void NegotiationSucceeded(A& a) const override { a.ReportUnexpectedEvent(); }
  void PathInactive(A&) const override {}
  void OutboundCodecRequest(A& a, const CapSet*) const override { a.ReportUnexpectedEvent(); }
  void TestFailed(A& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  void TestPassed(A& a) const override { a.ReportUnexpectedEvent(); }
};

// No request is open. Answers are ignored here rather than reported, because a request can be
// given up while its answer is on the way: after PathInactive in Outbound, a late AckCodecRequest
// lands here and is dropped. Destroy is accepted quietly in this state only.
class PathCodecRequest_IDLE final : public PathCodecRequest_FSM {
 public:
  void OutboundCodecRequest(A& a, const CapSet* caps) const override;
  void CodecRequest(A& a, const CapSet* caps) const override;
  void AckCodecRequest(A&, const CapSet*) const override {}
  void AckInboundCodecRequest(A&, const CapSet*) const override {}
  void NackCodecRequest(A&, std::int32_t) const override {}
  void NackInboundCodecRequest(A&, std::int32_t) const override {}
  void Destroy(A&) const override {}
  const char* Name() const override { return "PathCodecRequest_IDLE"; }
};

class PathCodecRequest_checking_outbound final : public PathCodecRequest_FSM {
 public:
  void TestPassed(A& a) const override;
  void TestFailed(A& a, std::int32_t reason) const override;
  const char* Name() const override { return "PathCodecRequest_checking_outbound"; }
};

class PathCodecRequest_checking_inbound final : public PathCodecRequest_FSM {
 public:
  void TestPassed(A& a) const override;
  void TestFailed(A& a, std::int32_t reason) const override;
  const char* Name() const override { return "PathCodecRequest_checking_inbound"; }
};

// This end's request has been sent and the other end's answer is awaited. A second
// OutboundCodecRequest is not queued; it is reported as unexpected by the base.
class PathCodecRequest_Outbound final : public PathCodecRequest_FSM {
 public:
  void AckCodecRequest(A& a, const CapSet* caps) const override;
  void CodecRequest(A& a, const CapSet* caps) const override;
  void NackCodecRequest(A& a, std::int32_t reason) const override;
  void PathInactive(A& a) const override;
  const char* Name() const override { return "PathCodecRequest_Outbound"; }
};

// The other end's request has been reported and the controller's answer is awaited. Whatever ends
// the wait without an acceptance must send a refusal, or the other end would go on waiting.
class PathCodecRequest_Inbound final : public PathCodecRequest_FSM {
 public:
  void AckInboundCodecRequest(A& a, const CapSet* caps) const override;
  void NackInboundCodecRequest(A& a, std::int32_t reason) const override;
  void PathInactive(A& a) const override;
  void DisableOutboundStream(A& a) const override;
  const char* Name() const override { return "PathCodecRequest_Inbound"; }
};

// This end asked: it hears the answer (alone, or overlapping with the other end's request).
class PathCodecRequest_negotiating_outbound final : public PathCodecRequest_FSM {
 public:
  void NegotiationSucceeded(A& a) const override;
  void NegotiationFailed(A& a) const override;
  const char* Name() const override { return "PathCodecRequest_negotiating_outbound"; }
};

// Reacts just as negotiating_outbound does. What sets it apart is its name and the flags given to
// NegotiateCodecRequest on the way in.
class PathCodecRequest_negotiating_overlap final : public PathCodecRequest_FSM {
 public:
  void NegotiationSucceeded(A& a) const override;
  void NegotiationFailed(A& a) const override;
  const char* Name() const override { return "PathCodecRequest_negotiating_overlap"; }
};

class PathCodecRequest_negotiating_inbound final : public PathCodecRequest_FSM {
 public:
  void NegotiationSucceeded(A& a) const override;
  void NegotiationFailed(A& a) const override;
  const char* Name() const override { return "PathCodecRequest_negotiating_inbound"; }
};

const PathCodecRequest_IDLE kIdle;
const PathCodecRequest_checking_outbound kCheckingOutbound;
const PathCodecRequest_checking_inbound kCheckingInbound;
const PathCodecRequest_Outbound kOutbound;
const PathCodecRequest_Inbound kInbound;
const PathCodecRequest_negotiating_outbound kNegotiatingOutbound;
const PathCodecRequest_negotiating_overlap kNegotiatingOverlap;
const PathCodecRequest_negotiating_inbound kNegotiatingInbound;

// The order matters: TestCodecRequest takes only a direction, so the set must be stored first, and
// it raises TestPassed or TestFailed at once, so the checking state must already be in place. In
// IDLE both would be reported as unexpected.
void PathCodecRequest_IDLE::OutboundCodecRequest(A& a, const CapSet* caps) const {
  a.SetCodecRequestState(&kCheckingOutbound);
  a.StoreThisEndRequestedCaps(caps);
  a.TestCodecRequest(true);
}
// Mirror of the outbound case: the set is stored as the other end's and the test gets false for
// inbound.
void PathCodecRequest_IDLE::CodecRequest(A& a, const CapSet* caps) const {
  a.SetCodecRequestState(&kCheckingInbound);
  a.StoreOtherEndRequestedCaps(caps);
  a.TestCodecRequest(false);
}

void PathCodecRequest_checking_outbound::TestPassed(A& a) const {
  a.SetCodecRequestState(&kOutbound);
  a.SendCodecRequest();
}
// The request fails before anything is sent, so only the controller hears of it.
void PathCodecRequest_checking_outbound::TestFailed(A& a, std::int32_t reason) const {
  a.SetCodecRequestState(&kIdle);
  a.ReportNackOutboundCodecRequest(reason);
}

void PathCodecRequest_checking_inbound::TestPassed(A& a) const {
  a.SetCodecRequestState(&kInbound);
  a.ReportInboundCodecRequest();
}
// The controller has not been told of this request yet, so the refusal goes straight to the other
// end.
void PathCodecRequest_checking_inbound::TestFailed(A& a, std::int32_t reason) const {
  a.SetCodecRequestState(&kIdle);
  a.SendNackCodecRequest(reason);
}

void PathCodecRequest_Outbound::AckCodecRequest(A& a, const CapSet* caps) const {
  a.SetCodecRequestState(&kNegotiatingOutbound);
  a.StoreOtherEndRequestedCaps(caps);
  // The first flag is true when this end asked, the second when the other end did: (true, false)
  // here, (true, true) when requests cross, (false, true) for an inbound one.
  a.NegotiateCodecRequest(true, false);
}
// The other end's request crossing ours is taken as its answer.
void PathCodecRequest_Outbound::CodecRequest(A& a, const CapSet* caps) const {
  a.SetCodecRequestState(&kNegotiatingOverlap);
  a.StoreOtherEndRequestedCaps(caps);
  a.NegotiateCodecRequest(true, true);
}
void PathCodecRequest_Outbound::NackCodecRequest(A& a, std::int32_t reason) const {
  a.SetCodecRequestState(&kIdle);
  a.ReportNackOutboundCodecRequest(reason);
}
// The controller is told its request failed, and nothing is sent to the other end. Its answer may
// still come and is then ignored in IDLE.
void PathCodecRequest_Outbound::PathInactive(A& a) const {
  a.SetCodecRequestState(&kIdle);
  a.ReportNackOutboundCodecRequest(kNotAllowed);
}

// The controller's acceptance carries this end's set, the half still missing: the other end's was
// stored when its request came in. With both in place the negotiation can run.
void PathCodecRequest_Inbound::AckInboundCodecRequest(A& a, const CapSet* caps) const {
  a.SetCodecRequestState(&kNegotiatingInbound);
  a.StoreThisEndRequestedCaps(caps);
  a.NegotiateCodecRequest(false, true);
}
void PathCodecRequest_Inbound::NackInboundCodecRequest(A& a, std::int32_t reason) const {
  a.SetCodecRequestState(&kIdle);
  a.SendNackCodecRequest(reason);
}
void PathCodecRequest_Inbound::PathInactive(A& a) const {
  a.SetCodecRequestState(&kIdle);
  a.SendNackCodecRequest(kNotAllowed);
}
// Without an outbound stream the pending request is turned down as it is when the path goes
// inactive. In Outbound this event is ignored, so a request of this end's own stays open.
void PathCodecRequest_Inbound::DisableOutboundStream(A& a) const {
  a.SetCodecRequestState(&kIdle);
  a.SendNackCodecRequest(kNotAllowed);
}

// Shared by the plain and the crossing case, and in neither is anything sent to the other end.
// When requests cross, an end running this machine takes ours as its answer in the same way, so an
// acknowledgement would be superfluous. IDLE is set first, so a new request raised from within
// either report would be accepted.
void AnswerThisEnd(A& a) {
  a.SetCodecRequestState(&kIdle);
  a.ReportAckOutboundCodecRequest();
  a.ReportNegotiatedParameters();
}
// The other end did not refuse, so there is no reason of its own to pass on; kIncompatible says
// that the two sets did not match.
void RefuseThisEnd(A& a) {
  a.SetCodecRequestState(&kIdle);
  a.ReportNackOutboundCodecRequest(kIncompatible);
}

void PathCodecRequest_negotiating_outbound::NegotiationSucceeded(A& a) const { AnswerThisEnd(a); }
void PathCodecRequest_negotiating_outbound::NegotiationFailed(A& a) const { RefuseThisEnd(a); }
void PathCodecRequest_negotiating_overlap::NegotiationSucceeded(A& a) const { AnswerThisEnd(a); }
void PathCodecRequest_negotiating_overlap::NegotiationFailed(A& a) const { RefuseThisEnd(a); }

// The other end is still waiting for its answer, so unlike AnswerThisEnd this sends an
// acknowledgement, ahead of the report of the new parameters.
void PathCodecRequest_negotiating_inbound::NegotiationSucceeded(A& a) const {
  a.SetCodecRequestState(&kIdle);
  a.SendAckCodecRequest();
  a.ReportNegotiatedParameters();
}
// The controller accepted, yet the sets do not fit together, so the other end gets a refusal in
// place of the acknowledgement.
void PathCodecRequest_negotiating_inbound::NegotiationFailed(A& a) const {
  a.SetCodecRequestState(&kIdle);
  a.SendNackCodecRequest(kIncompatible);
}

}  // namespace

// A new path starts with no request open. The object is shared and static, so the caller must not
// delete it.
const PathCodecRequestState* PathCodecRequestInitial() { return &kIdle; }

}  // namespace EPF
