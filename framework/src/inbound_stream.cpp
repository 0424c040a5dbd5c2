// The inbound stream: BAXTI opens it toward the set. IBSEnDis decides
// whether an open starts now, waits for the path's enable, or is refused;
// IBSStartStop runs the start and stop with the set side through the path.

#include "stream_common.h"

namespace EPF {

// Events of the machine that gates opens by the path's enable state. A state gets the stream as
// its actions argument and holds no data itself, so one const instance can serve every stream.
class InboundStreamEnDisState {
 public:
  using A = InboundStreamActionsForEnDis;
  virtual void AckStart(A& a, StreamAddress* address) const = 0;
  virtual void AckStop(A& a) const = 0;
  virtual void Close(A& a, std::int32_t reason) const = 0;
  virtual void Destroy(A& a) const = 0;
  virtual void Disable(A& a) const = 0;
  virtual void Enable(A& a) const = 0;
  virtual void Halt(A& a) const = 0;
  virtual std::int32_t Init(A& a, std::uint32_t endpoint_id, std::uint32_t path_id) const = 0;
  virtual void InitFailure(A& a) const = 0;
  virtual void InitSuccess(A& a) const = 0;
  virtual void NackStart(A& a, std::int32_t reason) const = 0;
  virtual const char* Name() const = 0;
  virtual void Open(A& a, std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) const = 0;
  virtual void PreEnable(A& a) const = 0;
  virtual void Stopped(A& a) const = 0;

  virtual ~InboundStreamEnDisState() = default;
};

// Events of the start/stop exchange with the set side. The enable machine drives it through
// StartStream, StopStream and QueryStopped; the results go back to that machine through
// StreamStarted, StreamStartRefused, StreamStopAcked and StreamStopped.
class InboundStreamStartStopState {
 public:
  using A = InboundStreamActionsForStartStop;
  virtual void AckStart(A& a, StreamAddress* address) const = 0;
  virtual void AckStop(A& a) const = 0;
  virtual void Destroy(A& a) const = 0;
  virtual void NackStart(A& a, std::int32_t reason) const = 0;
  virtual const char* Name() const = 0;
  virtual void QueryStopped(A& a) const = 0;
  virtual void Start(A& a, std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) const = 0;
  virtual void Stop(A& a, std::int32_t reason) const = 0;

  virtual ~InboundStreamStartStopState() = default;
};

namespace {

using E = InboundStreamActionsForEnDis;
using S = InboundStreamActionsForStartStop;

// Default reactions: most events are reported as unexpected, and a concrete state overrides those
// it accepts. Events whose sender waits for a result are answered even when they are unexpected.
class IBSEnDis_FSM : public InboundStreamEnDisState {
 public:
  void AckStart(E& a, StreamAddress*) const override { a.ReportUnexpectedEvent(); }
  void AckStop(E& a) const override { a.ReportUnexpectedEvent(); }
  void Close(E& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  void Destroy(E& a) const override { a.ReportUnexpectedEvent(); }
  void Disable(E& a) const override {
    a.ReportUnexpectedEvent();
    // Answer anyway, so that a path waiting for the stop after its Disable is not left hanging.
    a.SendInboundStreamStopped();
  }
  void Enable(E& a) const override { a.ReportUnexpectedEvent(); }
  void Halt(E& a) const override;
  std::int32_t Init(E& a, std::uint32_t, std::uint32_t) const override {
    a.ReportUnexpectedEvent();
    return kNotAllowed;
  }
  void InitFailure(E& a) const override { a.ReportUnexpectedEvent(); }
  void InitSuccess(E& a) const override { a.ReportUnexpectedEvent(); }
  void NackStart(E& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  const char* Name() const override { return "IBSEnDis_FSM"; }
  void Open(E& a, std::int32_t, std::int32_t, StreamAddress*) const override {
    a.ReportUnexpectedEvent();
    // The refusal gives BAXTI an answer to its open although the state does not change.
    a.SendNackOpenInboundStream(kNotAllowed);
  }
  void PreEnable(E& a) const override { a.ReportUnexpectedEvent(); }
  void Stopped(E& a) const override { a.SendInboundStreamStopped(); }
};

// The answers to the set side's start and stop that every state past
// initialisation passes to BAXTI.
class IBSEnDis_Answering : public IBSEnDis_FSM {
 public:
  void AckStart(E& a, StreamAddress* address) const override { a.SendAckOpenInboundStream(address); }
  void NackStart(E& a, std::int32_t reason) const override { a.SendNackOpenInboundStream(reason); }
  void AckStop(E& a) const override { a.SendAckCloseInboundStream(); }
  // The close is not acknowledged here: the ack follows from StreamStopAcked, at once if nothing
  // runs, otherwise after the set side's AckStop.
  void Close(E& a, std::int32_t reason) const override { a.StopStream(reason); }
};

class IBSEnDis_uninitialized final : public IBSEnDis_FSM {
 public:
  // The state stays uninitialized here; InitSuccess or InitFailure moves it on.
  std::int32_t Init(E& a, std::uint32_t endpoint_id, std::uint32_t path_id) const override {
    return a.DoInit(endpoint_id, path_id);
  }
  void InitSuccess(E& a) const override;
  void InitFailure(E& a) const override;
  void Stopped(E& a) const override { a.ReportUnexpectedEvent(); }
  const char* Name() const override { return "IBSEnDis_uninitialized"; }
};

// Refuses opens without reporting them, since an open may arrive while the path is disabled. A
// stream started earlier can still be running in this state, so acks and closes are still handled.
class IBSEnDis_DISABLED final : public IBSEnDis_Answering {
 public:
  void PreEnable(E& a) const override;
  void Enable(E& a) const override;
  void Disable(E& a) const override { a.QueryStopped(); }
  void Open(E& a, std::int32_t, std::int32_t, StreamAddress*) const override {
    a.SendNackOpenInboundStream(kNotAllowed);
  }
  void Destroy(E&) const override {}
  const char* Name() const override { return "IBSEnDis_DISABLED"; }
};

// Shared by the two states between PreEnable and Enable; a repeated PreEnable is harmless there.
class IBSEnDis_PreEnabled : public IBSEnDis_Answering {
 public:
  void PreEnable(E&) const override {}
  const char* Name() const override { return "IBSEnDis_PreEnabled"; }
};

// Pre-enabled with no open pending. An open is accepted here but only remembered, and the start
// waits for Enable.
class IBSEnDis_CLOSED final : public IBSEnDis_PreEnabled {
 public:
  void Open(E& a, std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) const override;
  void Enable(E& a) const override;
  void Disable(E& a) const override;
  const char* Name() const override { return "IBSEnDis_CLOSED"; }
};

// One open is held back until Enable. A second open falls to the base class, which reports and
// refuses it and leaves the stored parameters alone.
class IBSEnDis_Awaiting_Enable final : public IBSEnDis_PreEnabled {
 public:
  void Enable(E& a) const override;
  void Disable(E& a) const override;
  void Close(E& a, std::int32_t reason) const override;
  const char* Name() const override { return "IBSEnDis_Awaiting_Enable"; }
};

class IBSEnDis_ENABLED final : public IBSEnDis_Answering {
 public:
  void Open(E& a, std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) const override {
    a.StartStream(codec, frames_per_packet, address);
  }
  void Disable(E& a) const override;
  void Enable(E&) const override {}
  // While enabled, the end of a stream is no news to the path; it hears of it only when it has
  // disabled or halted.
  void Stopped(E&) const override {}
  const char* Name() const override { return "IBSEnDis_ENABLED"; }
};

// Final state: no event leads out of it. Opens, closes and stop acks are swallowed so BAXTI gets
// no more answers, while the inherited Stopped still tells the path that the stream has ended.
class IBSEnDis_HALTED final : public IBSEnDis_FSM {
 public:
  void Halt(E& a) const override { a.StopStream(kHalting); }
  void AckStop(E&) const override {}
  void Close(E&, std::int32_t) const override {}
  void Destroy(E&) const override {}
  void Open(E&, std::int32_t, std::int32_t, StreamAddress*) const override {}
  const char* Name() const override { return "IBSEnDis_HALTED"; }
};

// The transitions below are defined out of line because they need the addresses of these
// instances.
const IBSEnDis_uninitialized kEnDisUninitialized;
const IBSEnDis_DISABLED kDisabled;
const IBSEnDis_CLOSED kClosed;
const IBSEnDis_Awaiting_Enable kAwaitingEnable;
const IBSEnDis_ENABLED kEnabled;
const IBSEnDis_HALTED kHalted;

void IBSEnDis_FSM::Halt(E& a) const {
  // Halted must be set first: with the exchange already stopped, StopStream calls AckStop and
  // Stopped before it returns, and an earlier state could send BAXTI a close ack.
  a.SetEnDisState(&kHalted);
  a.StopStream(kHalting);
}
void IBSEnDis_uninitialized::InitSuccess(E& a) const { a.SetEnDisState(&kDisabled); }
void IBSEnDis_uninitialized::InitFailure(E& a) const { a.SetEnDisState(&kHalted); }
void IBSEnDis_DISABLED::PreEnable(E& a) const { a.SetEnDisState(&kClosed); }
void IBSEnDis_DISABLED::Enable(E& a) const { a.SetEnDisState(&kEnabled); }

void IBSEnDis_CLOSED::Open(E& a, std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) const {
  // Nothing goes to the set side yet, so the exchange is not touched; the parameters are copied
  // for the later start.
  a.SetEnDisState(&kAwaitingEnable);
  a.StoreStreamParameters(codec, frames_per_packet, address);
}
void IBSEnDis_CLOSED::Enable(E& a) const { a.SetEnDisState(&kEnabled); }
void IBSEnDis_CLOSED::Disable(E& a) const {
  a.SetEnDisState(&kDisabled);
  a.QueryStopped();
}

void IBSEnDis_Awaiting_Enable::Enable(E& a) const {
  a.SetEnDisState(&kEnabled);
  // Uses the parameters that StoreStreamParameters kept when the open arrived.
  a.StartStream();
}
void IBSEnDis_Awaiting_Enable::Disable(E& a) const {
  a.SetEnDisState(&kDisabled);
  // The held open was never started, so it is refused here. This has to come before QueryStopped,
  // which may lead to the path's teardown.
  a.SendNackOpenInboundStream(kNormalClose);
  a.QueryStopped();
}
void IBSEnDis_Awaiting_Enable::Close(E& a, std::int32_t) const {
  // No start was sent for the held open, so the close is acknowledged directly instead of going
  // through StopStream.
  a.SetEnDisState(&kClosed);
  a.SendAckCloseInboundStream();
}

void IBSEnDis_ENABLED::Disable(E& a) const {
  // The state changes before the query because ENABLED ignores Stopped. With nothing running, the
  // path is told at once. With a stream in STARTED the query does nothing; a later Close and
  // AckStop bring Stopped to DISABLED, which then tells the path.
  a.SetEnDisState(&kDisabled);
  a.QueryStopped();
}

class IBSStartStop_FSM : public InboundStreamStartStopState {
 public:
  void AckStart(S& a, StreamAddress*) const override { a.ReportUnexpectedEvent(); }
  void AckStop(S& a) const override { a.ReportUnexpectedEvent(); }
  void Destroy(S& a) const override { a.ReportUnexpectedEvent(); }
  void NackStart(S& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
  const char* Name() const override { return "IBSStartStop_FSM"; }
  // Silent unless the exchange is stopped: a running stream reports StreamStopped itself once its
  // stop is acknowledged.
  void QueryStopped(S&) const override {}
  void Start(S& a, std::int32_t, std::int32_t, StreamAddress*) const override { a.ReportUnexpectedEvent(); }
  void Stop(S& a, std::int32_t) const override { a.ReportUnexpectedEvent(); }
};

// StreamStopped can lead to the path's teardown: always the last action.
class IBSStartStop_STOPPED final : public IBSStartStop_FSM {
 public:
  void Start(S& a, std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) const override;
  // Nothing is running, so the stop completes at once without involving the set side.
  void Stop(S& a, std::int32_t) const override {
    a.StreamStopAcked();
    a.StreamStopped();
  }
  void QueryStopped(S& a) const override { a.StreamStopped(); }
  void Destroy(S&) const override {}
  const char* Name() const override { return "IBSStartStop_STOPPED"; }
};

// The start has been sent and its answer is outstanding.
class IBSStartStop_Starting final : public IBSStartStop_FSM {
 public:
  void AckStart(S& a, StreamAddress* address) const override;
  void NackStart(S& a, std::int32_t reason) const override;
  void Stop(S& a, std::int32_t reason) const override;
  const char* Name() const override { return "IBSStartStop_Starting"; }
};

class IBSStartStop_STARTED final : public IBSStartStop_FSM {
 public:
  void Stop(S& a, std::int32_t reason) const override;
  const char* Name() const override { return "IBSStartStop_STARTED"; }
};

// Only AckStop leads out of this state. A start answer that crossed the stop request is dropped,
// and a second stop is ignored because one is already under way.
class IBSStartStop_Stopping final : public IBSStartStop_FSM {
 public:
  void AckStop(S& a) const override;
  void AckStart(S&, StreamAddress*) const override {}
  void NackStart(S&, std::int32_t) const override {}
  void Stop(S&, std::int32_t) const override {}
  const char* Name() const override { return "IBSStartStop_Stopping"; }
};

const IBSStartStop_STOPPED kStopped;
const IBSStartStop_Starting kStarting;
const IBSStartStop_STARTED kStarted;
const IBSStartStop_Stopping kStopping;

void IBSStartStop_STOPPED::Start(S& a, std::int32_t codec, std::int32_t frames_per_packet,
                                 StreamAddress* address) const {
  // Set the state before sending, so that an answer arriving during the call finds Starting and is
  // not reported as unexpected.
  a.SetStartStopState(&kStarting);
  a.SendStartInboundStream(codec, frames_per_packet, address);
}
void IBSStartStop_Starting::AckStart(S& a, StreamAddress* address) const {
  a.SetStartStopState(&kStarted);
  a.StreamStarted(address);
}
void IBSStartStop_Starting::NackStart(S& a, std::int32_t reason) const {
  a.SetStartStopState(&kStopped);
  // The enable machine turns the refusal into a nack of BAXTI's open, with the set side's reason
  // passed on.
  a.StreamStartRefused(reason);
}
void IBSStartStop_Starting::Stop(S& a, std::int32_t reason) const {
  // A stop need not wait for the start's answer; Stopping ignores that answer if it still comes.
  a.SetStartStopState(&kStopping);
  a.SendStopInboundStream(reason);
}
void IBSStartStop_STARTED::Stop(S& a, std::int32_t reason) const {
  a.SetStartStopState(&kStopping);
  a.SendStopInboundStream(reason);
}
void IBSStartStop_Stopping::AckStop(S& a) const {
  a.SetStartStopState(&kStopped);
  // BAXTI's close is acknowledged before the path hears of the stop, as the second call may tear
  // the path down.
  a.StreamStopAcked();
  a.StreamStopped();
}

}  // namespace

// Both state interfaces are complete types by this point, so instantiated members can call through
// the state pointers.
template class StreamCommon<InboundStreamKind>;

// A new stream is uninitialized and stopped: opens are refused until InitSuccess and then
// PreEnable or Enable have arrived.
InboundStream::InboundStream(PathIfaceForInboundStream* path, BaxtiDispatcherIface* dispatcher, LoggerIface* logger)
    : StreamCommon(path, dispatcher, logger, &kEnDisUninitialized, &kStopped) {}

// Called from this destructor rather than the base's, while the derived part and its overrides
// still exist. Destroy is accepted without a report in DISABLED and HALTED, and by the exchange
// only in STOPPED.
InboundStream::~InboundStream() { TearDown("~InboundStream"); }

const char* InboundStream::StartStopStateName() const { return exchange_state_->Name(); }

// The set side's answers enter at the exchange machine, which passes on those that fit its state;
// BAXTI's Open and Close below enter at the enable machine.
void InboundStream::AckStart(StreamAddress* address) {
  Raise("AckStart", [&] { exchange_state_->AckStart(*this, address); });
}
void InboundStream::NackStart(std::int32_t reason) {
  Raise("NackStart", [&] { exchange_state_->NackStart(*this, reason); });
}
void InboundStream::AckStop() {
  Raise("AckStop", [&] { exchange_state_->AckStop(*this); });
}
void InboundStream::Open(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress address) {
  // The address is this call's own copy and is captured by reference, so its pointer is valid only
  // until Open returns. Whoever needs it longer must copy it.
  RaiseFromBaxti("Open", [&] { en_dis_state_->Open(*this, codec, frames_per_packet, &address); });
}
void InboundStream::Close(std::int32_t reason) {
  RaiseFromBaxti("Close", [&] { en_dis_state_->Close(*this, reason); });
}

// Keeps the open's parameters for StartStream without arguments. The address must not be null; it
// is copied because the caller's object does not outlive the open.
void InboundStream::StoreStreamParameters(std::int32_t codec, std::int32_t frames_per_packet,
                                          const StreamAddress* address) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing stream parameters");
  codec_ = codec;
  frames_per_packet_ = frames_per_packet;
  remote_address_ = *address;
}

// Supplies this stream's logger and BAXTI proxy, so that the senders below only have to name the
// call and make it.
template <typename Call>
void InboundStream::CallBaxti(const char* name, Call&& call) {
  CallBaxtiLogged(logger_, name, baxti_stream_, call);
}

void InboundStream::SendAckCloseInboundStream() {
  CallBaxti("AckCloseInboundStream", [&](BaxtiInboundStreamProxyIface& b) {
    return b.AckCloseInboundStream(endpoint_id_, path_id_, id_);
  });
}
void InboundStream::SendAckOpenInboundStream(StreamAddress* address) {
  CallBaxti("AckOpenInboundStream", [&](BaxtiInboundStreamProxyIface& b) {
    return b.AckOpenInboundStream(endpoint_id_, path_id_, id_, address);
  });
}
void InboundStream::SendNackOpenInboundStream(std::int32_t reason) {
  CallBaxti("NackOpenInboundStream", [&](BaxtiInboundStreamProxyIface& b) {
    return b.NackOpenInboundStream(endpoint_id_, path_id_, id_, reason);
  });
}
void InboundStream::SendInboundStreamStopped() { path_->InboundStreamStopped(); }
void InboundStream::QueryStopped() { exchange_state_->QueryStopped(*this); }
void InboundStream::StartStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) {
  exchange_state_->Start(*this, codec, frames_per_packet, address);
}
void InboundStream::StartStream() {
  // Start takes a non-const pointer, so it gets a copy and the stored address cannot be changed
  // through it.
  StreamAddress stored = remote_address_;
  exchange_state_->Start(*this, codec_, frames_per_packet_, &stored);
}
void InboundStream::StopStream(std::int32_t reason) { exchange_state_->Stop(*this, reason); }

void InboundStream::SetStartStopState(const InboundStreamStartStopState* state) { SetExchangeState(state); }
void InboundStream::SendStartInboundStream(std::int32_t codec, std::int32_t frames_per_packet,
                                           StreamAddress* address) {
  path_->StartInboundStream(codec, frames_per_packet, address);
}
void InboundStream::SendStopInboundStream(std::int32_t reason) { path_->StopInboundStream(reason); }
// These four carry the exchange's results back to the enable machine. They look up en_dis_state_
// at the time of the call, so a Disable or Halt in between decides how a result is handled.
void InboundStream::StreamStarted(StreamAddress* address) { en_dis_state_->AckStart(*this, address); }
void InboundStream::StreamStopAcked() { en_dis_state_->AckStop(*this); }
void InboundStream::StreamStartRefused(std::int32_t reason) { en_dis_state_->NackStart(*this, reason); }
void InboundStream::StreamStopped() { en_dis_state_->Stopped(*this); }

}  // namespace EPF
