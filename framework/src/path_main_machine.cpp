// The path's main machine: initialisation, open, close and halt. On the way
// down the streams wind down first, then the caps close, then the answer.

#include "framework/results.h"
#include "path_states.h"

namespace EPF {
namespace {

using A = PathActionsForMain;

// Gives each event a default answer, so that a state overrides just the events it expects. The
// default reports the event and leaves the state alone; Halt is the exception and moves to
// moribund. Open, Close, NormalClose and Halt also send their answer, since the other side waits
// for one.
class PathMain_FSM : public PathMainState {
 public:
  void AckCloseCaps(A& a) const override { a.ReportUnexpectedEvent(); }
  void AckHaltStreams(A& a) const override { a.ReportUnexpectedEvent(); }
  void AckOpenCaps(A& a) const override { a.ReportUnexpectedEvent(); }
  void AckStopStreams(A& a) const override { a.ReportUnexpectedEvent(); }
  void Destroy(A& a) const override { a.ReportUnexpectedEvent(); }
  void Close(A& a) const override {
    a.ReportUnexpectedEvent();
    a.SendAckClosePath();
  }
  void Halt(A& a) const override;
  // An init outside the uninitialized state starts nothing and returns kNotAllowed; the endpoint
  // id is ignored.
  std::int32_t Init(A& a, std::uint32_t) const override {
    a.ReportUnexpectedEvent();
    return kNotAllowed;
  }
  void InitFailure(A& a) const override { a.ReportUnexpectedEvent(); }
  void InitSuccess(A& a) const override { a.ReportUnexpectedEvent(); }
  void NackOpenCaps(A& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  const char* Name() const override { return "PathMain_FSM"; }
  void NormalClose(A& a) const override {
    a.ReportUnexpectedEvent();
    a.SendAckClosePath();
  }
  void Open(A& a, std::int32_t) const override {
    a.ReportUnexpectedEvent();
    a.SendNackOpenPath(kNotAllowed);
  }
};

// Init itself sets no state: InitSuccess makes the path openable, InitFailure ends it in moribund.
class PathMain_uninitialized final : public PathMain_FSM {
 public:
  std::int32_t Init(A& a, std::uint32_t endpoint_id) const override { return a.DoInit(endpoint_id); }
  void InitFailure(A& a) const override;
  void InitSuccess(A& a) const override;
  const char* Name() const override { return "PathMain_uninitialized"; }
};

class PathMain_unopened final : public PathMain_FSM {
 public:
  void Open(A& a, std::int32_t) const override;
  const char* Name() const override { return "PathMain_unopened"; }
};

// OpenCaps is running and BAXTI's open is still unanswered. The caps machine's ack or nack decides
// the answer, unless a close or halt comes first.
class PathMain_Opening final : public PathMain_FSM {
 public:
  void AckOpenCaps(A& a) const override;
  void NackOpenCaps(A& a, std::int32_t reason) const override;
  void Close(A& a) const override;
  void NormalClose(A& a) const override;
  void Halt(A& a) const override;
  // A repeated open is swallowed; the answer still to come serves both.
  void Open(A&, std::int32_t) const override {}
  const char* Name() const override { return "PathMain_Opening"; }
};

class PathMain_OPEN final : public PathMain_FSM {
 public:
  // Already open: acknowledged again without opening the caps a second time.
  void Open(A& a, std::int32_t) const override { a.SendAckOpenPath(); }
  void Close(A& a) const override;
  void NormalClose(A& a) const override;
  void Halt(A& a) const override;
  const char* Name() const override { return "PathMain_OPEN"; }
};

// The open was refused. All that is left is to wait for the streams, and either of their answers
// then leads to the path's destruction.
class PathMain_open_failed final : public PathMain_FSM {
 public:
  void AckHaltStreams(A& a) const override;
  void AckStopStreams(A& a) const override { AckHaltStreams(a); }
  const char* Name() const override { return "PathMain_open_failed"; }
};

// A normal close waits here for the streams to stop by themselves. Close or Halt cuts that short
// by halting them.
class PathMain_Passive_Closing final : public PathMain_FSM {
 public:
  void AckStopStreams(A& a) const override;
  void Close(A& a) const override;
  void Halt(A& a) const override;
  void NormalClose(A&) const override {}
  const char* Name() const override { return "PathMain_Passive_Closing"; }
};

// Owes BAXTI an AckClosePath. Entered with a halt of the streams running, or from Passive_Closing
// with the caps already closing.
class PathMain_Closing final : public PathMain_FSM {
 public:
  void AckHaltStreams(A& a) const override { a.CloseCaps(); }
  void AckCloseCaps(A& a) const override;
  void Halt(A& a) const override;
  void Close(A&) const override {}
  void NormalClose(A&) const override {}
  const char* Name() const override { return "PathMain_Closing"; }
};

// Owes the owner an AckHalt and BAXTI nothing, unless a close still arrives.
class PathMain_Halting final : public PathMain_FSM {
 public:
  void AckHaltStreams(A& a) const override { a.CloseCaps(); }
  void AckCloseCaps(A& a) const override;
  void Close(A& a) const override;
  void NormalClose(A& a) const override;
  void Halt(A&) const override {}
  const char* Name() const override { return "PathMain_Halting"; }
};

// Owes both answers, so further closes and halts add nothing.
class PathMain_Closing_and_Halting final : public PathMain_FSM {
 public:
  void AckHaltStreams(A& a) const override { a.CloseCaps(); }
  void AckCloseCaps(A& a) const override;
  void Close(A&) const override {}
  void Halt(A&) const override {}
  void NormalClose(A&) const override {}
  const char* Name() const override { return "PathMain_Closing_and_Halting"; }
};

// The end state, and the one state here that takes Destroy without reporting it.
class PathMain_moribund final : public PathMain_FSM {
 public:
  void Destroy(A&) const override {}
  const char* Name() const override { return "PathMain_moribund"; }
};

// Handlers that change the state are defined below these objects because they need their
// addresses.
const PathMain_uninitialized kUninitialized;
const PathMain_unopened kUnopened;
const PathMain_Opening kOpening;
const PathMain_OPEN kOpen;
const PathMain_open_failed kOpenFailed;
const PathMain_Passive_Closing kPassiveClosing;
const PathMain_Closing kClosing;
// The trailing underscore keeps it apart from kHalting, the reason code sent with a nack.
const PathMain_Halting kHalting_;
const PathMain_Closing_and_Halting kClosingAndHalting;
const PathMain_moribund kMoribund;

// AckHalt and DestroyPath may destroy the path: always last.
void PathMain_FSM::Halt(A& a) const {
  // Reached from uninitialized, unopened, open_failed and moribund, which have no Halt of their
  // own. The halt is still answered, or the owner would wait for this path.
  a.SetMainState(&kMoribund);
  a.ReportUnexpectedEvent();
  a.SendAckHalt();
}

void PathMain_uninitialized::InitFailure(A& a) const { a.SetMainState(&kMoribund); }
void PathMain_uninitialized::InitSuccess(A& a) const { a.SetMainState(&kUnopened); }

void PathMain_unopened::Open(A& a, std::int32_t) const {
  // The caps may answer inside OpenCaps; in unopened that answer would just be reported and the
  // open left hanging.
  a.SetMainState(&kOpening);
  a.OpenCaps();
}

void PathMain_Opening::AckOpenCaps(A& a) const {
  a.SetMainState(&kOpen);
  a.SendAckOpenPath();
}
void PathMain_Opening::NackOpenCaps(A& a, std::int32_t reason) const {
  a.SetMainState(&kOpenFailed);
  // The nack goes out before the halt, because the streams' answer can lead straight to
  // SendDestroyPath.
  a.SendNackOpenPath(reason);
  a.HaltStreams();
}
void PathMain_Opening::Close(A& a) const {
  a.SetMainState(&kClosing);
  a.HaltStreams();
}
void PathMain_Opening::NormalClose(A& a) const {
  a.SetMainState(&kPassiveClosing);
  a.StopStreams();
}
void PathMain_Opening::Halt(A& a) const {
  a.SetMainState(&kHalting_);
  // The pending open is refused first; the trace shows this reason as 14.
  a.SendNackOpenPath(kHalting);
  a.HaltStreams();
}

void PathMain_OPEN::Close(A& a) const {
  a.SetMainState(&kClosing);
  a.HaltStreams();
}
void PathMain_OPEN::NormalClose(A& a) const {
  a.SetMainState(&kPassiveClosing);
  a.StopStreams();
}
void PathMain_OPEN::Halt(A& a) const {
  a.SetMainState(&kHalting_);
  a.HaltStreams();
}

void PathMain_open_failed::AckHaltStreams(A& a) const {
  a.SetMainState(&kMoribund);
  a.SendDestroyPath();
}

void PathMain_Passive_Closing::AckStopStreams(A& a) const {
  // AckCloseCaps is handled in Closing, not here, so the state must change before the caps are
  // asked to close.
  a.SetMainState(&kClosing);
  a.CloseCaps();
}
void PathMain_Passive_Closing::Close(A& a) const {
  a.SetMainState(&kClosing);
  a.HaltStreams();
}
void PathMain_Passive_Closing::Halt(A& a) const {
  // The normal close is still owed its answer, hence the combined state and not Halting.
  a.SetMainState(&kClosingAndHalting);
  a.HaltStreams();
}

void PathMain_Closing::AckCloseCaps(A& a) const {
  a.SetMainState(&kMoribund);
  a.SendAckClosePath();
  a.SendDestroyPath();
}
// Nothing is started again: the winding down already under way ends in AckCloseCaps, which the new
// state answers twice.
void PathMain_Closing::Halt(A& a) const { a.SetMainState(&kClosingAndHalting); }

void PathMain_Halting::AckCloseCaps(A& a) const {
  a.SetMainState(&kMoribund);
  a.SendAckHalt();
}
void PathMain_Halting::Close(A& a) const { a.SetMainState(&kClosingAndHalting); }
void PathMain_Halting::NormalClose(A& a) const { a.SetMainState(&kClosingAndHalting); }

void PathMain_Closing_and_Halting::AckCloseCaps(A& a) const {
  a.SetMainState(&kMoribund);
  // BAXTI is answered first, as nothing may follow AckHalt. The AckHalt also takes the place of
  // the SendDestroyPath that Closing sends.
  a.SendAckClosePath();
  a.SendAckHalt();
}

}  // namespace

const PathMainState* PathMainInitial() { return &kUninitialized; }

}  // namespace EPF
