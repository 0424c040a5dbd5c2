// The outbound stream: the set offers it and it is opened toward BAXTI.
// OBSEnDis follows the path's orders and the set side's confirmations;
// OBSOffWith runs the offer and withdrawal between the set side and BAXTI.

#include "stream_common.h"

namespace EPF {

// One state of the enable machine. The handlers are const and get the stream as A&, so a state
// holds no data of its own and one object can serve every stream. A handler changes the state by
// calling SetEnDisState with another of the constants below.
class OutboundStreamEnDisState {
 public:
  using A = OutboundStreamActionsForEnDis;
  virtual void AckDisable(A& a) const = 0;
  virtual void Destroy(A& a) const = 0;
  virtual void Disable(A& a) const = 0;
  virtual void Enable(A& a) const = 0;
  virtual void Halt(A& a) const = 0;
  virtual std::int32_t Init(A& a, std::uint32_t endpoint_id, std::uint32_t path_id) const = 0;
  virtual void InitFailure(A& a) const = 0;
  virtual void InitSuccess(A& a) const = 0;
  virtual bool IsEnabledNotSuspended() const = 0;
  virtual const char* Name() const = 0;
  virtual void PreEnable(A& a) const = 0;
  virtual void Resume(A& a) const = 0;
  virtual void Start(A& a) const = 0;
  virtual void Suspend(A& a) const = 0;

  virtual ~OutboundStreamEnDisState() = default;
};

// One state of the offer machine, built the same way. It sees the stream through a different
// interface, so its handlers can reach only the actions meant for offers and withdrawals.
class OutboundStreamOffWithState {
 public:
  using A = OutboundStreamActionsForOffWith;
  virtual void AckClose(A& a) const = 0;
  virtual void AckOpen(A& a, StreamAddress address) const = 0;
  virtual void Destroy(A& a) const = 0;
  virtual void Halt(A& a) const = 0;
  virtual void NackOpen(A& a, std::int32_t reason) const = 0;
  virtual const char* Name() const = 0;
  virtual void Offer(A& a, std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) const = 0;
  virtual void Withdraw(A& a, std::int32_t reason) const = 0;

  virtual ~OutboundStreamOffWithState() = default;
};

namespace {

using O = OutboundStreamActionsForOffWith;
using E = OutboundStreamActionsForEnDis;

// ---- Offer machine ----

class OBSOffWith_FSM : public OutboundStreamOffWithState {
 public:
  // By default an event is reported as unexpected and changes nothing. A derived state overrides
  // just the events it accepts, so an event missing from a class below is one that gets reported
  // there.
  void AckClose(O& a) const override { a.ReportUnexpectedEvent(); }
  void AckOpen(O& a, StreamAddress) const override { a.ReportUnexpectedEvent(); }
  void Destroy(O& a) const override { a.ReportUnexpectedEvent(); }
  void Halt(O& a) const override;
  void NackOpen(O& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  const char* Name() const override { return "OBSOffWith_FSM"; }
  void Offer(O& a, std::int32_t, std::int32_t, StreamAddress*) const override { a.ReportUnexpectedEvent(); }
  void Withdraw(O& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
};

// Nothing is open here, so a withdrawal is confirmed at once without asking BAXTI to close
// anything.
class OBSOffWith_STOPPED final : public OBSOffWith_FSM {
 public:
  void Offer(O& a, std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) const override;
  void Withdraw(O& a, std::int32_t) const override { a.SendAckWithdrawOutboundStream(); }
  void Destroy(O&) const override {}
  const char* Name() const override { return "OBSOffWith_STOPPED"; }
};

// An open is on its way and its answer decides the next state. Halt is inherited and goes straight
// to HALTED, where an answer that arrives later is dropped.
class OBSOffWith_Offering final : public OBSOffWith_FSM {
 public:
  void AckOpen(O& a, StreamAddress address) const override;
  void NackOpen(O& a, std::int32_t reason) const override;
  void Withdraw(O& a, std::int32_t reason) const override;
  const char* Name() const override { return "OBSOffWith_Offering"; }
};

class OBSOffWith_STARTED final : public OBSOffWith_FSM {
 public:
  void Withdraw(O& a, std::int32_t reason) const override;
  const char* Name() const override { return "OBSOffWith_STARTED"; }
};

// A withdrawal can overtake an open that is still unanswered. A late AckOpen is therefore ignored,
// as the close is already on its way, while a NackOpen means there is nothing to close and
// completes the withdrawal just as AckClose does.
class OBSOffWith_Withdrawing final : public OBSOffWith_FSM {
 public:
  void AckClose(O& a) const override;
  void NackOpen(O& a, std::int32_t) const override { AckClose(a); }
  void Halt(O& a) const override;
  void AckOpen(O&, StreamAddress) const override {}
  void Withdraw(O&, std::int32_t) const override {}
  const char* Name() const override { return "OBSOffWith_Withdrawing"; }
};

// Still answers the set side, refusing offers and confirming withdrawals, so that it is not left
// waiting. Late answers from BAXTI are swallowed without a report.
class OBSOffWith_HALTED final : public OBSOffWith_FSM {
 public:
  void Offer(O& a, std::int32_t, std::int32_t, StreamAddress*) const override {
    a.SendNackOfferOutboundStream(kHalting);
  }
  void Withdraw(O& a, std::int32_t) const override { a.SendAckWithdrawOutboundStream(); }
  void AckClose(O&) const override {}
  void AckOpen(O&, StreamAddress) const override {}
  void Destroy(O&) const override {}
  void NackOpen(O&, std::int32_t) const override {}
  const char* Name() const override { return "OBSOffWith_HALTED"; }
};

// Shared by all streams, which point to them and do not own them. They are defined ahead of the
// handlers because those take their addresses.
const OBSOffWith_STOPPED kOffWithStopped;
const OBSOffWith_Offering kOffering;
const OBSOffWith_STARTED kStarted;
const OBSOffWith_Withdrawing kWithdrawing;
const OBSOffWith_HALTED kOffWithHalted;

// Used in all states but Withdrawing, which has an answer outstanding toward the set side and
// overrides it.
void OBSOffWith_FSM::Halt(O& a) const { a.SetOffWithState(&kOffWithHalted); }

void OBSOffWith_STOPPED::Offer(O& a, std::int32_t codec, std::int32_t frames_per_packet,
                               StreamAddress* address) const {
  // The state must change before the send: if BAXTI refuses, the send itself calls NackOpen. In
  // STOPPED that would be reported as unexpected, and setting Offering afterwards would leave the
  // stream waiting for an answer that had already come.
  a.SetOffWithState(&kOffering);
  a.SendOpenOutboundStream(codec, frames_per_packet, address);
}
void OBSOffWith_Offering::AckOpen(O& a, StreamAddress address) const {
  a.SetOffWithState(&kStarted);
  // Points to this handler's own copy of the address, which is gone when the handler returns.
  a.SendAckOfferOutboundStream(&address);
}
void OBSOffWith_Offering::NackOpen(O& a, std::int32_t reason) const {
  a.SetOffWithState(&kOffWithStopped);
  a.SendNackOfferOutboundStream(reason);
}
void OBSOffWith_Offering::Withdraw(O& a, std::int32_t reason) const {
  // Again before the send, since a refused close calls AckClose from within it. The other order
  // would put Withdrawing back over the STOPPED that AckClose had set.
  a.SetOffWithState(&kWithdrawing);
  a.SendCloseOutboundStream(reason);
}
void OBSOffWith_STARTED::Withdraw(O& a, std::int32_t reason) const {
  a.SetOffWithState(&kWithdrawing);
  a.SendCloseOutboundStream(reason);
}
void OBSOffWith_Withdrawing::AckClose(O& a) const {
  // Set before the confirmation, so that a new offer made in response to it meets STOPPED and is
  // accepted.
  a.SetOffWithState(&kOffWithStopped);
  a.SendAckWithdrawOutboundStream();
}
// Confirms the pending withdrawal now, because HALTED ignores the AckClose that would otherwise
// have triggered the confirmation.
void OBSOffWith_Withdrawing::Halt(O& a) const {
  a.SetOffWithState(&kOffWithHalted);
  a.SendAckWithdrawOutboundStream();
}

// ---- Enable machine ----

class OBSEnDis_FSM : public OutboundStreamEnDisState {
 public:
  void AckDisable(E& a) const override { a.ReportUnexpectedEvent(); }
  void Destroy(E& a) const override { a.ReportUnexpectedEvent(); }
  // Unlike the other defaults this one also answers: the path gets its stopped message even when
  // the disable was not expected.
  void Disable(E& a) const override {
    a.ReportUnexpectedEvent();
    a.SendOutboundStreamStopped();
  }
  void Enable(E& a) const override { a.ReportUnexpectedEvent(); }
  void Halt(E& a) const override;
  // Refuses every state but the uninitialized one, so a second Init returns kNotAllowed and leaves
  // the stream as it was.
  std::int32_t Init(E& a, std::uint32_t, std::uint32_t) const override {
    a.ReportUnexpectedEvent();
    return kNotAllowed;
  }
  void InitFailure(E& a) const override { a.ReportUnexpectedEvent(); }
  void InitSuccess(E& a) const override { a.ReportUnexpectedEvent(); }
  bool IsEnabledNotSuspended() const override { return false; }
  const char* Name() const override { return "OBSEnDis_FSM"; }
  void PreEnable(E& a) const override { a.ReportUnexpectedEvent(); }
  void Resume(E& a) const override { a.ReportUnexpectedEvent(); }
  // Ignored without a report, since only ENABLED has something to do on Start.
  void Start(E&) const override {}
  void Suspend(E& a) const override { a.ReportUnexpectedEvent(); }
};

// Init leaves the state alone; InitSuccess and InitFailure move it on to DISABLED or HALTED.
class OBSEnDis_uninitialized final : public OBSEnDis_FSM {
 public:
  std::int32_t Init(E& a, std::uint32_t endpoint_id, std::uint32_t path_id) const override {
    return a.DoInit(endpoint_id, path_id);
  }
  void InitSuccess(E& a) const override;
  void InitFailure(E& a) const override;
  const char* Name() const override { return "OBSEnDis_uninitialized"; }
};

class OBSEnDis_XDISABLED : public OBSEnDis_FSM {
 public:
  const char* Name() const override { return "OBSEnDis_XDISABLED"; }
};

// Already at rest, so a repeated Disable is answered with the stopped message at once and needs no
// confirmation from the set side.
class OBSEnDis_DISABLED final : public OBSEnDis_XDISABLED {
 public:
  void Enable(E& a) const override;
  void PreEnable(E& a) const override;
  void Disable(E& a) const override { a.SendOutboundStreamStopped(); }
  void Halt(E& a) const override;
  void Destroy(E&) const override {}
  const char* Name() const override { return "OBSEnDis_DISABLED"; }
};

// A disable order is out and AckDisable is awaited. A further Disable stays silent because the
// stopped message follows with that confirmation.
class OBSEnDis_Disabling final : public OBSEnDis_XDISABLED {
 public:
  void AckDisable(E& a) const override;
  void Enable(E& a) const override;
  void PreEnable(E& a) const override;
  void Halt(E& a) const override;
  void Disable(E&) const override {}
  const char* Name() const override { return "OBSEnDis_Disabling"; }
};

// The classes with an X in their name, and NOT_SUSPENDED, only gather handlers that several states
// share and have no object of their own. Here a repeated Enable does nothing in any state derived
// from this one.
class OBSEnDis_XENABLED : public OBSEnDis_FSM {
 public:
  void Enable(E&) const override {}
  const char* Name() const override { return "OBSEnDis_XENABLED"; }
};

class OBSEnDis_NOT_SUSPENDED : public OBSEnDis_XENABLED {
 public:
  void Resume(E&) const override {}
  const char* Name() const override { return "OBSEnDis_NOT_SUSPENDED"; }
};

// An enable that came while a disable was still unconfirmed. The order to enable waits for
// AckDisable, so the set side does not get it before it has finished the disable.
class OBSEnDis_Enable_Pending final : public OBSEnDis_NOT_SUSPENDED {
 public:
  void AckDisable(E& a) const override;
  void Disable(E& a) const override;
  void Suspend(E& a) const override;
  void Halt(E& a) const override;
  const char* Name() const override { return "OBSEnDis_Enable_Pending"; }
};

// Never entered; kept so that the table reads whole.
class OBSEnDis_Enable_Pending_Disable final : public OBSEnDis_NOT_SUSPENDED {
 public:
  void AckDisable(E& a) const override;
  const char* Name() const override { return "OBSEnDis_Enable_Pending_Disable"; }
};

// The one state in which IsEnabledNotSuspended is true and in which Start does something: it sends
// the enable order once more.
class OBSEnDis_ENABLED final : public OBSEnDis_NOT_SUSPENDED {
 public:
  void Disable(E& a) const override;
  void Suspend(E& a) const override;
  void Halt(E& a) const override;
  void Start(E& a) const override { a.SendEnableOutboundStream(); }
  bool IsEnabledNotSuspended() const override { return true; }
  const char* Name() const override { return "OBSEnDis_ENABLED"; }
};

class OBSEnDis_XSUSPENDED : public OBSEnDis_XENABLED {
 public:
  void Suspend(E&) const override {}
  const char* Name() const override { return "OBSEnDis_XSUSPENDED"; }
};

class OBSEnDis_SUSPENDED final : public OBSEnDis_XSUSPENDED {
 public:
  void Resume(E& a) const override;
  void Disable(E& a) const override;
  void Halt(E& a) const override;
  const char* Name() const override { return "OBSEnDis_SUSPENDED"; }
};

// Like Disabling, this waits for AckDisable, but the stream then rests in SUSPENDED, from where
// Resume can enable it again.
class OBSEnDis_Suspending final : public OBSEnDis_XSUSPENDED {
 public:
  void AckDisable(E& a) const override;
  void Resume(E& a) const override;
  void Disable(E& a) const override;
  void Halt(E& a) const override;
  const char* Name() const override { return "OBSEnDis_Suspending"; }
};

class OBSEnDis_XHALTED : public OBSEnDis_FSM {
 public:
  const char* Name() const override { return "OBSEnDis_XHALTED"; }
};

// A second Halt is answered again, so a path that asks twice gets a stopped message each time.
class OBSEnDis_HALTED final : public OBSEnDis_XHALTED {
 public:
  void Halt(E& a) const override { a.SendOutboundStreamStopped(); }
  void Destroy(E&) const override {}
  const char* Name() const override { return "OBSEnDis_HALTED"; }
};

// Waits for the last AckDisable before it reports the stop. Halt here only halts the offer machine
// again, which leaves that machine in HALTED.
class OBSEnDis_Halting final : public OBSEnDis_XHALTED {
 public:
  void AckDisable(E& a) const override;
  void Halt(E& a) const override { a.HaltOffWith(); }
  const char* Name() const override { return "OBSEnDis_Halting"; }
};

// Pre-enabled states have no enable order out. Disable and Halt can therefore finish at once,
// except in the two pending states, which override them because an earlier disable is still
// unconfirmed.
class OBSEnDis_XPREENABLED : public OBSEnDis_FSM {
 public:
  void Disable(E& a) const override;
  void Halt(E& a) const override;
  void PreEnable(E&) const override {}
  const char* Name() const override { return "OBSEnDis_XPREENABLED"; }
};

class OBSEnDis_PreEnable_Pending final : public OBSEnDis_XPREENABLED {
 public:
  void AckDisable(E& a) const override;
  void Enable(E& a) const override;
  void Disable(E& a) const override;
  void Suspend(E& a) const override;
  void Halt(E& a) const override;
  void Resume(E&) const override {}
  const char* Name() const override { return "OBSEnDis_PreEnable_Pending"; }
};

class OBSEnDis_PreEnabled final : public OBSEnDis_XPREENABLED {
 public:
  void Enable(E& a) const override;
  void Suspend(E& a) const override;
  void Resume(E&) const override {}
  const char* Name() const override { return "OBSEnDis_PreEnabled"; }
};

// Both a pre-enable and a suspend came while a disable was unconfirmed. Resume takes back the
// suspend alone and leads to PreEnable_Pending.
class OBSEnDis_PreSuspend_Pending final : public OBSEnDis_XPREENABLED {
 public:
  void AckDisable(E& a) const override;
  void Enable(E& a) const override;
  void Resume(E& a) const override;
  void Disable(E& a) const override;
  void Halt(E& a) const override;
  void Suspend(E&) const override {}
  const char* Name() const override { return "OBSEnDis_PreSuspend_Pending"; }
};

class OBSEnDis_PreSuspended final : public OBSEnDis_XPREENABLED {
 public:
  void Enable(E& a) const override;
  void Resume(E& a) const override;
  void Suspend(E&) const override {}
  const char* Name() const override { return "OBSEnDis_PreSuspended"; }
};

const OBSEnDis_uninitialized kUninitialized;
const OBSEnDis_DISABLED kDisabled;
const OBSEnDis_Disabling kDisabling;
const OBSEnDis_Enable_Pending kEnablePending;
// No handler enters it; it stands so that the table reads whole.
[[maybe_unused]] const OBSEnDis_Enable_Pending_Disable kEnablePendingDisable;
const OBSEnDis_ENABLED kEnabled;
const OBSEnDis_SUSPENDED kSuspended;
const OBSEnDis_Suspending kSuspending;
const OBSEnDis_HALTED kHalted;
// The underscore tells this state from kHalting, the reason code that the handlers pass on when a
// halt refuses or ends a stream.
const OBSEnDis_Halting kHalting_;
const OBSEnDis_PreEnable_Pending kPreEnablePending;
const OBSEnDis_PreEnabled kPreEnabled;
const OBSEnDis_PreSuspend_Pending kPreSuspendPending;
const OBSEnDis_PreSuspended kPreSuspended;

// SendOutboundStreamStopped can lead to the path's teardown: always last.
void ToHaltedStopped(E& a) {
  a.SetEnDisState(&kHalted);
  a.SendOutboundStreamStopped();
}
void ToDisabledStopped(E& a) {
  a.SetEnDisState(&kDisabled);
  a.SendOutboundStreamStopped();
}
// For halts that must wait for AckDisable. The offer machine stops at once, which also confirms a
// withdrawal in progress; the stopped message comes later, from the Halting state.
void ToHalting(E& a) {
  a.SetEnDisState(&kHalting_);
  a.HaltOffWith();
}

// Reached by states that define no Halt of their own, such as the uninitialized one. The event is
// reported, yet the stream still ends in HALTED and the path still gets its answer.
void OBSEnDis_FSM::Halt(E& a) const {
  a.SetEnDisState(&kHalted);
  a.ReportUnexpectedEvent();
  a.SendOutboundStreamStopped();
}

void OBSEnDis_uninitialized::InitSuccess(E& a) const { a.SetEnDisState(&kDisabled); }
void OBSEnDis_uninitialized::InitFailure(E& a) const { a.SetEnDisState(&kHalted); }

void OBSEnDis_DISABLED::Enable(E& a) const {
  // The state is set first, so anything the path calls back during the send already meets ENABLED.
  a.SetEnDisState(&kEnabled);
  a.SendEnableOutboundStream();
}
void OBSEnDis_DISABLED::PreEnable(E& a) const { a.SetEnDisState(&kPreEnabled); }
void OBSEnDis_DISABLED::Halt(E& a) const { ToHaltedStopped(a); }

void OBSEnDis_Disabling::AckDisable(E& a) const { ToDisabledStopped(a); }
// Sends nothing, as the disable is still unconfirmed; Enable_Pending sends the enable order when
// AckDisable arrives.
void OBSEnDis_Disabling::Enable(E& a) const { a.SetEnDisState(&kEnablePending); }
void OBSEnDis_Disabling::PreEnable(E& a) const { a.SetEnDisState(&kPreEnablePending); }
void OBSEnDis_Disabling::Halt(E& a) const { ToHalting(a); }

// No stopped message is sent: the enable has overtaken the disable, and the stream carries on
// instead of stopping.
void OBSEnDis_Enable_Pending::AckDisable(E& a) const {
  a.SetEnDisState(&kEnabled);
  a.SendEnableOutboundStream();
}
// The first disable order is still out, so no second one is sent. Disable, Enable, Disable from
// ENABLED thus sends one order, passes Disabling, Enable_Pending and Disabling again, and ends in
// DISABLED with one stopped message on a single AckDisable.
void OBSEnDis_Enable_Pending::Disable(E& a) const { a.SetEnDisState(&kDisabling); }
void OBSEnDis_Enable_Pending::Suspend(E& a) const { a.SetEnDisState(&kSuspending); }
void OBSEnDis_Enable_Pending::Halt(E& a) const { ToHalting(a); }

void OBSEnDis_Enable_Pending_Disable::AckDisable(E& a) const {
  a.SetEnDisState(&kEnabled);
  a.SendEnableOutboundStream();
}

void OBSEnDis_ENABLED::Disable(E& a) const {
  a.SetEnDisState(&kDisabling);
  a.SendDisableOutboundStream(kNormalClose);
}
void OBSEnDis_ENABLED::Suspend(E& a) const {
  a.SetEnDisState(&kSuspending);
  a.SendDisableOutboundStream(kNormalClose);
}
// The offer machine is halted before the order goes out, and the state is Halting by then, so an
// AckDisable that comes during the send is taken as the end of the halt.
void OBSEnDis_ENABLED::Halt(E& a) const {
  ToHalting(a);
  a.SendDisableOutboundStream(kHalting);
}

void OBSEnDis_SUSPENDED::Resume(E& a) const {
  a.SetEnDisState(&kEnabled);
  a.SendEnableOutboundStream();
}
// The set side confirmed the disable when the stream was suspended, so there is nothing left to
// wait for.
void OBSEnDis_SUSPENDED::Disable(E& a) const { ToDisabledStopped(a); }
void OBSEnDis_SUSPENDED::Halt(E& a) const { ToHaltedStopped(a); }

// Unlike a completed disable, a completed suspend is not reported to the path.
void OBSEnDis_Suspending::AckDisable(E& a) const { a.SetEnDisState(&kSuspended); }
void OBSEnDis_Suspending::Resume(E& a) const { a.SetEnDisState(&kEnablePending); }
void OBSEnDis_Suspending::Disable(E& a) const { a.SetEnDisState(&kDisabling); }
void OBSEnDis_Suspending::Halt(E& a) const { ToHalting(a); }

void OBSEnDis_Halting::AckDisable(E& a) const { ToHaltedStopped(a); }

void OBSEnDis_XPREENABLED::Disable(E& a) const { ToDisabledStopped(a); }
void OBSEnDis_XPREENABLED::Halt(E& a) const { ToHaltedStopped(a); }

// The path is still owed the stopped message for the disable that came before the pre-enable. From
// ENABLED, Disable, PreEnable and AckDisable give one disable order, then PreEnabled and the
// message.
void OBSEnDis_PreEnable_Pending::AckDisable(E& a) const {
  a.SetEnDisState(&kPreEnabled);
  a.SendOutboundStreamStopped();
}
void OBSEnDis_PreEnable_Pending::Enable(E& a) const { a.SetEnDisState(&kEnablePending); }
void OBSEnDis_PreEnable_Pending::Disable(E& a) const { a.SetEnDisState(&kDisabling); }
void OBSEnDis_PreEnable_Pending::Suspend(E& a) const { a.SetEnDisState(&kPreSuspendPending); }
void OBSEnDis_PreEnable_Pending::Halt(E& a) const { ToHalting(a); }

void OBSEnDis_PreEnabled::Enable(E& a) const {
  a.SetEnDisState(&kEnabled);
  a.SendEnableOutboundStream();
}
void OBSEnDis_PreEnabled::Suspend(E& a) const { a.SetEnDisState(&kPreSuspended); }

// As in PreEnable_Pending, the earlier disable is reported as finished although the stream goes on
// to a pre-enabled state.
void OBSEnDis_PreSuspend_Pending::AckDisable(E& a) const {
  a.SetEnDisState(&kPreSuspended);
  a.SendOutboundStreamStopped();
}
// The outstanding disable serves for the suspend as well, so Suspending is entered without a new
// order.
void OBSEnDis_PreSuspend_Pending::Enable(E& a) const { a.SetEnDisState(&kSuspending); }
void OBSEnDis_PreSuspend_Pending::Resume(E& a) const { a.SetEnDisState(&kPreEnablePending); }
void OBSEnDis_PreSuspend_Pending::Disable(E& a) const { a.SetEnDisState(&kDisabling); }
void OBSEnDis_PreSuspend_Pending::Halt(E& a) const { ToHalting(a); }

// No disable is outstanding here, so one is sent; its AckDisable then takes Suspending to
// SUSPENDED, and a Resume after that enables the stream.
void OBSEnDis_PreSuspended::Enable(E& a) const {
  a.SetEnDisState(&kSuspending);
  a.SendDisableOutboundStream(kNormalClose);
}
void OBSEnDis_PreSuspended::Resume(E& a) const { a.SetEnDisState(&kPreEnabled); }

}  // namespace

// Generates the members of the shared base for the outbound kind here, in one place.
template class StreamCommon<OutboundStreamKind>;

// Both machines start at rest: the enable machine waits for Init, and the offer machine can
// already take an offer.
OutboundStream::OutboundStream(PathIfaceForOutboundStream* path, BaxtiDispatcherIface* dispatcher,
                               LoggerIface* logger)
    : StreamCommon(path, dispatcher, logger, &kUninitialized, &kOffWithStopped) {}

// Called here and not from the base destructor, where calls through the action interfaces would no
// longer reach the overrides of this class.
OutboundStream::~OutboundStream() { TearDown("~OutboundStream"); }

const char* OutboundStream::OffWithStateName() const { return exchange_state_->Name(); }

// Every event enters through Raise or RaiseFromBaxti with its name and a lambda. The state pointer
// is read when the lambda runs, so the handler belongs to the state of that moment.
void OutboundStream::Suspend() {
  Raise("Suspend", [&] { en_dis_state_->Suspend(*this); });
}
void OutboundStream::Resume() {
  Raise("Resume", [&] { en_dis_state_->Resume(*this); });
}
void OutboundStream::Start() {
  Raise("Start", [&] { en_dis_state_->Start(*this); });
}
void OutboundStream::AckDisable() {
  Raise("AckDisable", [&] { en_dis_state_->AckDisable(*this); });
}
bool OutboundStream::IsEnabledNotSuspended() {
  return Raise("IsEnabledNotSuspended", [&] { return en_dis_state_->IsEnabledNotSuspended(); });
}
void OutboundStream::Offer(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) {
  Raise("Offer", [&] { exchange_state_->Offer(*this, codec, frames_per_packet, address); });
}
void OutboundStream::Withdraw(std::int32_t reason) {
  Raise("Withdraw", [&] { exchange_state_->Withdraw(*this, reason); });
}

// BAXTI delivers the address in two words. The second holds both ports, control in the low half
// and data in the high half: 0x13891388 gives control port 0x1388, or 5000, and data port 0x1389,
// or 5001.
void OutboundStream::AckOpen(std::uint32_t word1, std::uint32_t word2) {
  RaiseFromBaxti("AckOpen", [&] {
    StreamAddress address{};
    address.ipAddress = word1;
    address.controlPort = static_cast<std::uint16_t>(word2 & 0xFFFFu);
    address.dataPort = static_cast<std::uint16_t>(word2 >> 16);
    exchange_state_->AckOpen(*this, address);
  });
}
// Besides BAXTI, SendOpenOutboundStream calls this when the open is refused on the spot.
void OutboundStream::NackOpen(std::int32_t reason) {
  RaiseFromBaxti("NackOpen", [&] { exchange_state_->NackOpen(*this, reason); });
}
void OutboundStream::AckClose() {
  RaiseFromBaxti("AckClose", [&] { exchange_state_->AckClose(*this); });
}

void OutboundStream::SendDisableOutboundStream(std::int32_t reason) { path_->DisableOutboundStream(reason); }
void OutboundStream::SendEnableOutboundStream() { path_->EnableOutboundStream(); }
void OutboundStream::SendOutboundStreamStopped() { path_->OutboundStreamStopped(); }
// The one link from the enable machine to the offer machine. It runs in the middle of an enable
// handler, so both machines can change state within one event.
void OutboundStream::HaltOffWith() { exchange_state_->Halt(*this); }

void OutboundStream::SetOffWithState(const OutboundStreamOffWithState* state) { SetExchangeState(state); }
void OutboundStream::SendAckOfferOutboundStream(StreamAddress* address) { path_->AckOfferOutboundStream(address); }
void OutboundStream::SendAckWithdrawOutboundStream() { path_->AckWithdrawOutboundStream(); }
void OutboundStream::SendNackOfferOutboundStream(std::int32_t reason) { path_->NackOfferOutboundStream(reason); }

// A refused open takes the road of BAXTI's own refusal.
void OutboundStream::SendOpenOutboundStream(std::int32_t codec, std::int32_t frames_per_packet,
                                            StreamAddress* address) {
  const std::int32_t result =
      CallBaxtiLogged(logger_, "OpenOutboundStream", baxti_stream_, [&](BaxtiOutboundStreamProxyIface& b) {
        return b.OpenOutboundStream(endpoint_id_, path_id_, id_, codec, frames_per_packet, address);
      });
  // Runs while the Offer handler is still active. The state is Offering by then, so the set side
  // gets a refusal with BAXTI's result as the reason, and the stream is back in STOPPED when Offer
  // returns.
  if (result != kDone) NackOpen(result);
}

// A refused close completes the withdrawal as if BAXTI had confirmed it.
void OutboundStream::SendCloseOutboundStream(std::int32_t reason) {
  const std::int32_t result =
      CallBaxtiLogged(logger_, "CloseOutboundStream", baxti_stream_, [&](BaxtiOutboundStreamProxyIface& b) {
        return b.CloseOutboundStream(endpoint_id_, path_id_, id_, reason);
      });
  // Also nested, here within Withdraw: Withdrawing gives way to STOPPED and the set side has its
  // confirmation before Withdraw returns. Without this call the stream would wait for an AckClose
  // to a close that was not accepted.
  if (result != kDone) AckClose();
}

}  // namespace EPF
