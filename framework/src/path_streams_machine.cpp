// The path's streams machine: BAXTI's connect and disconnect, the active
// status from the media proxy, and the winding down of both streams for the
// main machine. DisableBothStreams and HaltBothStreams can complete at once,
// so every handler calls them last.

#include "framework/results.h"
#include "path_states.h"

namespace EPF {
namespace {

using A = PathActionsForStreams;

// Default answers for the streams events. Most are reported and change nothing; Halt and Stop also
// finish the machine, and Start and StreamsStopped pass silently.
class PathStreams_FSM : public PathStreamsState {
 public:
  void AckMakeActive(A& a) const override { a.ReportUnexpectedEvent(); }
  void Connect(A& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  void Destroy(A& a) const override { a.ReportUnexpectedEvent(); }
  void Disconnect(A& a) const override { a.ReportUnexpectedEvent(); }
  void Halt(A& a) const override;
  void InitFailure(A& a) const override { a.ReportUnexpectedEvent(); }
  void InitSuccess(A& a) const override { a.ReportUnexpectedEvent(); }
  // The states that override this with true run from the grant of activity until the streams have
  // stopped.
  bool IsActive(A&) const override { return false; }
  const char* Name() const override { return "PathStreams_FSM"; }
  void NotifyDisconnect(A& a) const override { a.ReportUnexpectedEvent(); }
  void NotifyDisconnect(A& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  // Starting a path that is not connected is no error; there is simply nothing to start.
  void Start(A&) const override {}
  void Stop(A& a) const override;
  // The streams may report that they are down when no state waits for it, so this is not an
  // unexpected event.
  void StreamsStopped(A&) const override {}
};

class PathStreams_uninitialized final : public PathStreams_FSM {
 public:
  void InitSuccess(A& a) const override;
  void InitFailure(A& a) const override;
  const char* Name() const override { return "PathStreams_uninitialized"; }
};

// No stream is running, so Halt, Stop and NotifyDisconnect finish at once without waiting for
// StreamsStopped.
class PathStreams_DISCONNECTED final : public PathStreams_FSM {
 public:
  void Connect(A& a, std::int32_t direction) const override;
  void Halt(A& a) const override;
  void Stop(A& a) const override;
  // Overriding this overload hides the one with a reason; the using declaration below brings it
  // back, still reporting as in the base.
  void NotifyDisconnect(A& a) const override;
  using PathStreams_FSM::NotifyDisconnect;
  const char* Name() const override { return "PathStreams_DISCONNECTED"; }
};

// Asked for the active status, or winding down before it is asked again.
class PathStreams_Activation_Pending : public PathStreams_FSM {
 public:
  const char* Name() const override { return "PathStreams_Activation_Pending"; }
};

// Waits for AckMakeActive, which can take long: while another path is active the request stays
// open until that path is released.
class PathStreams_Connecting final : public PathStreams_Activation_Pending {
 public:
  void AckMakeActive(A& a) const override;
  // A new direction replaces the prepared one; the request for activity is already out and is not
  // repeated.
  void Connect(A& a, std::int32_t direction) const override { a.PreEnableStreams(direction); }
  void Disconnect(A& a) const override;
  void Halt(A& a) const override;
  void Stop(A& a) const override;
  void NotifyDisconnect(A& a) const override;
  using PathStreams_FSM::NotifyDisconnect;
  const char* Name() const override { return "PathStreams_Connecting"; }
};

// A connect was withdrawn before activity was granted. It differs from PathStreams_Disconnecting
// in that IsActive is false.
class PathStreams_disconnecting final : public PathStreams_Activation_Pending {
 public:
  void StreamsStopped(A& a) const override;
  const char* Name() const override { return "PathStreams_disconnecting"; }
};

// The path carries media.
class PathStreams_ACTIVE : public PathStreams_FSM {
 public:
  void Halt(A& a) const override;
  void Stop(A& a) const override;
  void NotifyDisconnect(A& a) const override;
  bool IsActive(A&) const override { return true; }
  using PathStreams_FSM::NotifyDisconnect;
  const char* Name() const override { return "PathStreams_ACTIVE"; }
};

// Connected and active. The overrides of Halt and Stop add a reset of the direction to what the
// base does.
class PathStreams_CONNECTED final : public PathStreams_ACTIVE {
 public:
  // Connecting again just changes the direction; the path is active already, so neither a grant
  // nor a SendConnect is needed.
  void Connect(A& a, std::int32_t direction) const override {
    a.StoreDirection(direction);
    a.EnableStreams();
  }
  // The controller is told of the connect again before the streams start, so that it can offer
  // with what has been negotiated since.
  void Start(A& a) const override {
    a.SendConnect();
    a.StartBothStreams();
  }
  void Disconnect(A& a) const override;
  void Halt(A& a) const override;
  void Stop(A& a) const override;
  void NotifyDisconnect(A& a, std::int32_t reason) const override;
  using PathStreams_ACTIVE::NotifyDisconnect;
  const char* Name() const override { return "PathStreams_CONNECTED"; }
};

// Still active while the streams are disabled. A connect in this time is remembered by changing
// the state.
class PathStreams_Disconnecting final : public PathStreams_ACTIVE {
 public:
  void Connect(A& a, std::int32_t direction) const override;
  void StreamsStopped(A& a) const override;
  const char* Name() const override { return "PathStreams_Disconnecting"; }
};

// Disconnecting with a connect to follow. Activity is asked for again after the streams have
// stopped.
class PathStreams_DisconnectingConnectPending final : public PathStreams_ACTIVE {
 public:
  void Connect(A& a, std::int32_t direction) const override { a.PreEnableStreams(direction); }
  void Disconnect(A& a) const override;
  void StreamsStopped(A& a) const override;
  const char* Name() const override { return "PathStreams_DisconnectingConnectPending"; }
};

// The disconnect has been announced to BAXTI and its Disconnect is awaited. Connects and further
// notices are ignored meanwhile.
class PathStreams_Waiting_For_Disconnect final : public PathStreams_FSM {
 public:
  // Entered from Connecting, the grant may still be on its way; it no longer matters.
  void AckMakeActive(A&) const override {}
  void Connect(A&, std::int32_t) const override {}
  void NotifyDisconnect(A&) const override {}
  using PathStreams_FSM::NotifyDisconnect;
  void Disconnect(A& a) const override;
  void Halt(A& a) const override;
  void Stop(A& a) const override;
  bool IsActive(A&) const override { return true; }
  const char* Name() const override { return "PathStreams_Waiting_For_Disconnect"; }
};

// BAXTI has answered the notice with its Disconnect, and the streams are being disabled. The path
// will not connect again.
class PathStreams_Terminating final : public PathStreams_FSM {
 public:
  void AckMakeActive(A&) const override {}
  void Connect(A&, std::int32_t) const override {}
  void Disconnect(A&) const override {}
  void NotifyDisconnect(A&) const override {}
  using PathStreams_FSM::NotifyDisconnect;
  void StreamsStopped(A& a) const override;
  void Halt(A& a) const override;
  void Stop(A& a) const override;
  bool IsActive(A&) const override { return true; }
  const char* Name() const override { return "PathStreams_Terminating"; }
};

// Disconnected for good: unlike in DISCONNECTED, a connect has no effect. Just the main machine's
// Halt or Stop leads on.
class PathStreams_TERMINATED final : public PathStreams_FSM {
 public:
  void Connect(A&, std::int32_t) const override {}
  void Disconnect(A&) const override {}
  void NotifyDisconnect(A&) const override {}
  using PathStreams_FSM::NotifyDisconnect;
  void Halt(A& a) const override;
  void Stop(A& a) const override;
  const char* Name() const override { return "PathStreams_TERMINATED"; }
};

// Waits for the halted streams, then owes AckHaltStreams. A second Halt is covered by that same
// answer.
class PathStreams_Halting final : public PathStreams_FSM {
 public:
  void AckMakeActive(A&) const override {}
  void Disconnect(A&) const override {}
  void Halt(A&) const override {}
  // A connect that comes too late is answered with a disconnect, so that BAXTI does not wait for
  // media.
  void Connect(A& a, std::int32_t) const override { a.SendNotifyDisconnect(kHalting); }
  void NotifyDisconnect(A& a) const override { a.SendNotifyDisconnect(); }
  using PathStreams_FSM::NotifyDisconnect;
  void StreamsStopped(A& a) const override;
  bool IsActive(A&) const override { return true; }
  const char* Name() const override { return "PathStreams_Halting"; }
};

// Waits for the disabled streams and owes AckStopStreams, unless a Halt takes over.
class PathStreams_Stopping final : public PathStreams_FSM {
 public:
  void AckMakeActive(A&) const override {}
  void NotifyDisconnect(A&) const override {}
  using PathStreams_FSM::NotifyDisconnect;
  void Stop(A&) const override {}
  void Halt(A& a) const override;
  void StreamsStopped(A& a) const override;
  bool IsActive(A&) const override { return true; }
  const char* Name() const override { return "PathStreams_Stopping"; }
};

// The final state, also after a failed init. It takes Destroy silently.
class PathStreams_STOPPED_OR_HALTED final : public PathStreams_FSM {
 public:
  void Destroy(A&) const override {}
  void Disconnect(A&) const override {}
  void Connect(A& a, std::int32_t) const override { a.SendNotifyDisconnect(kHalting); }
  void NotifyDisconnect(A& a) const override { a.SendNotifyDisconnect(); }
  using PathStreams_FSM::NotifyDisconnect;
  // Nothing is running, so a further Halt or Stop is answered at once with its own ack.
  void Halt(A& a) const override { a.AckHaltStreams(); }
  void Stop(A& a) const override { a.AckStopStreams(); }
  const char* Name() const override { return "PathStreams_STOPPED_OR_HALTED"; }
};

const PathStreams_uninitialized kUninitialized;
const PathStreams_DISCONNECTED kDisconnected;
const PathStreams_Connecting kConnecting;
// The object for PathStreams_disconnecting, the state without activity; kDisconnecting below is
// the active one.
const PathStreams_disconnecting kDisconnectingInactive;
const PathStreams_CONNECTED kConnected;
const PathStreams_Disconnecting kDisconnecting;
const PathStreams_DisconnectingConnectPending kDisconnectingConnectPending;
const PathStreams_Waiting_For_Disconnect kWaitingForDisconnect;
const PathStreams_Terminating kTerminating;
const PathStreams_TERMINATED kTerminated;
// Named with an underscore because kHalting is the reason code that two of the states send.
const PathStreams_Halting kHalting_;
const PathStreams_Stopping kStopping;
const PathStreams_STOPPED_OR_HALTED kStoppedOrHalted;

void PathStreams_FSM::Halt(A& a) const {
  // Even an unexpected halt ends in the final state and is answered, as the main machine goes no
  // further without the ack.
  a.SetStreamsState(&kStoppedOrHalted);
  a.ReportUnexpectedEvent();
  a.AckHaltStreams();
}
void PathStreams_FSM::Stop(A& a) const {
  a.SetStreamsState(&kStoppedOrHalted);
  a.ReportUnexpectedEvent();
  a.AckStopStreams();
}

void PathStreams_uninitialized::InitSuccess(A& a) const { a.SetStreamsState(&kDisconnected); }
void PathStreams_uninitialized::InitFailure(A& a) const { a.SetStreamsState(&kStoppedOrHalted); }

void PathStreams_DISCONNECTED::Connect(A& a, std::int32_t direction) const {
  // The grant may come inside SendMakeActive, so both the state and the prepared direction have to
  // be in place before it.
  a.SetStreamsState(&kConnecting);
  a.PreEnableStreams(direction);
  a.SendMakeActive();
}
void PathStreams_DISCONNECTED::Halt(A& a) const {
  a.SetStreamsState(&kStoppedOrHalted);
  a.AckHaltStreams();
}
void PathStreams_DISCONNECTED::Stop(A& a) const {
  a.SetStreamsState(&kStoppedOrHalted);
  a.AckStopStreams();
}
void PathStreams_DISCONNECTED::NotifyDisconnect(A& a) const {
  // With no streams to wind down there is no Disconnect to wait for, so this goes straight to
  // TERMINATED.
  a.SetStreamsState(&kTerminated);
  a.SendNotifyDisconnect();
}

void PathStreams_Connecting::AckMakeActive(A& a) const {
  a.SetStreamsState(&kConnected);
  // The controller hears of the connect before the streams are enabled, since enabling can bring
  // it stream events at once.
  a.SendConnect();
  a.EnableStreams();
}
void PathStreams_Connecting::Disconnect(A& a) const {
  // StreamsStopped may come from within DisableBothStreams; in Connecting it would be dropped and
  // the disconnect would not finish.
  a.SetStreamsState(&kDisconnectingInactive);
  a.DisableBothStreams();
}
void PathStreams_Connecting::Halt(A& a) const {
  a.SetStreamsState(&kHalting_);
  a.HaltBothStreams();
}
void PathStreams_Connecting::Stop(A& a) const {
  a.SetStreamsState(&kStopping);
  a.DisableBothStreams();
}
void PathStreams_Connecting::NotifyDisconnect(A& a) const {
  a.SetStreamsState(&kWaitingForDisconnect);
  a.SendNotifyDisconnect();
}

void PathStreams_disconnecting::StreamsStopped(A& a) const {
  a.SetStreamsState(&kDisconnected);
  // Sent although activity was not granted in this state; the request for it was made when
  // connecting.
  a.SendNotifyInactive();
}

void PathStreams_ACTIVE::Halt(A& a) const {
  // Serves Disconnecting and DisconnectingConnectPending; CONNECTED has its own version.
  a.SetStreamsState(&kHalting_);
  a.HaltBothStreams();
}
void PathStreams_ACTIVE::Stop(A& a) const {
  a.SetStreamsState(&kStopping);
  a.DisableBothStreams();
}
void PathStreams_ACTIVE::NotifyDisconnect(A& a) const {
  a.SetStreamsState(&kWaitingForDisconnect);
  a.SendNotifyDisconnect();
}

void PathStreams_CONNECTED::Disconnect(A& a) const {
  a.SetStreamsState(&kDisconnecting);
  // Must precede the disabling, which can complete at once and take the machine on to
  // DISCONNECTED.
  a.ResetDirection();
  a.DisableBothStreams();
}
void PathStreams_CONNECTED::Halt(A& a) const {
  a.SetStreamsState(&kHalting_);
  a.ResetDirection();
  a.HaltBothStreams();
}
void PathStreams_CONNECTED::Stop(A& a) const {
  a.SetStreamsState(&kStopping);
  a.ResetDirection();
  a.DisableBothStreams();
}
void PathStreams_CONNECTED::NotifyDisconnect(A& a, std::int32_t reason) const {
  // The state moves first here too, so a Disconnect in reply finds Waiting_For_Disconnect.
  a.SetStreamsState(&kWaitingForDisconnect);
  a.SendNotifyDisconnect(reason);
}

void PathStreams_Disconnecting::Connect(A& a, std::int32_t direction) const {
  // The streams are still stopping, so the direction is prepared and nothing is enabled yet.
  a.SetStreamsState(&kDisconnectingConnectPending);
  a.PreEnableStreams(direction);
}
void PathStreams_Disconnecting::StreamsStopped(A& a) const {
  a.SetStreamsState(&kDisconnected);
  a.SendNotifyInactive();
}

void PathStreams_DisconnectingConnectPending::Disconnect(A& a) const {
  // Drops the remembered connect; StreamsStopped then leads to DISCONNECTED and no new request is
  // made.
  a.SetStreamsState(&kDisconnecting);
  a.DisableBothStreams();
}
void PathStreams_DisconnectingConnectPending::StreamsStopped(A& a) const {
  // The old activity is given up before it is asked for again. The state is Connecting by then,
  // because the grant may come inside SendMakeActive.
  a.SetStreamsState(&kConnecting);
  a.SendNotifyInactive();
  a.SendMakeActive();
}

void PathStreams_Waiting_For_Disconnect::Disconnect(A& a) const {
  a.SetStreamsState(&kTerminating);
  a.ResetDirection();
  a.DisableBothStreams();
}
void PathStreams_Waiting_For_Disconnect::Halt(A& a) const {
  a.SetStreamsState(&kHalting_);
  a.HaltBothStreams();
}
void PathStreams_Waiting_For_Disconnect::Stop(A& a) const {
  a.SetStreamsState(&kStopping);
  a.DisableBothStreams();
}

void PathStreams_Terminating::StreamsStopped(A& a) const {
  // Activity is released here, which lets a waiting path have its turn.
  a.SetStreamsState(&kTerminated);
  a.SendNotifyInactive();
}
void PathStreams_Terminating::Halt(A& a) const {
  // Disabling can wait on BAXTI's handshake for a stream, so a halt is still needed to cut it
  // short.
  a.SetStreamsState(&kHalting_);
  a.HaltBothStreams();
}
// The streams are already being disabled.
void PathStreams_Terminating::Stop(A& a) const { a.SetStreamsState(&kStopping); }

void PathStreams_TERMINATED::Halt(A& a) const {
  a.SetStreamsState(&kStoppedOrHalted);
  a.AckHaltStreams();
}
void PathStreams_TERMINATED::Stop(A& a) const {
  a.SetStreamsState(&kStoppedOrHalted);
  a.AckStopStreams();
}

void PathStreams_Halting::StreamsStopped(A& a) const {
  a.SetStreamsState(&kStoppedOrHalted);
  // Activity is released before the ack, because the ack lets the main machine close the caps and
  // perhaps destroy the path.
  a.SendNotifyInactive();
  a.AckHaltStreams();
}

void PathStreams_Stopping::Halt(A& a) const {
  // The answer owed changes from AckStopStreams to AckHaltStreams. That fits the main machine,
  // which has left Passive_Closing by now and expects the halt's ack.
  a.SetStreamsState(&kHalting_);
  a.HaltBothStreams();
}
void PathStreams_Stopping::StreamsStopped(A& a) const {
  a.SetStreamsState(&kStoppedOrHalted);
  a.SendNotifyInactive();
  a.AckStopStreams();
}

}  // namespace

// The state objects stay private to this source; this pointer is the way in.
const PathStreamsState* PathStreamsInitial() { return &kUninitialized; }

}  // namespace EPF
