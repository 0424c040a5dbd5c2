/*
 * Takes an endpoint media proxy from creation through registration with BAXTI to its halt, as a
 * state machine. Calls from the application or BAXTI enter the proxy's public methods, which open
 * a log context and hand the event to the current state object. That object calls back through
 * EndpointMediaProxyActions to change state, register, halt paths or answer the owner. The usual
 * round is HALTED, initializing, Registering, READY, Halting and HALTED again; an event that does
 * not fit the state is logged and, where an answer is due, refused.
 */
#include "framework/endpoint_media_proxy.h"

#include "framework/global_lock.h"
#include "framework/log_contexts.h"
#include "framework/log_events.h"
#include "framework/results.h"

namespace EPF {

// ---- The EMP machine ----

// The defaults: refuse, answering 13 where an answer is expected.
class EMP_FSM : public EndpointMediaProxyState {
 public:
  void AckRegister(EndpointMediaProxyActions& a) const override { a.UnexpectedEvent(); }
  void Attach(EndpointMediaProxyActions& a) const override {
    a.UnexpectedEvent();
    // Attach has no return value, so the refusal has to be sent as an answer of its own.
    a.NackAttachAction(kNotAllowed);
  }
  std::int32_t CreatePath(EndpointMediaProxyActions& a, std::uint32_t* path_id) const override {
    a.UnexpectedEvent();
    // The id is zeroed so that a caller ignoring the result does not go on with a leftover value;
    // a null pointer is accepted.
    if (path_id != nullptr) *path_id = 0;
    return kNotAllowed;
  }
  // Of the concrete states only EMP_initializing keeps this version, which logs but does not
  // unregister.
  void Destroy(EndpointMediaProxyActions& a) const override { a.UnexpectedEvent(); }
  std::int32_t GetId(EndpointMediaProxyActions& a, std::uint16_t* endpoint_id) const override {
    // Answered in the states other than HALTED. A null pointer is skipped and the result is still
    // kDone.
    if (endpoint_id != nullptr) *endpoint_id = a.GetId();
    return kDone;
  }
  void Halt(EndpointMediaProxyActions& a) const override;
  void Init(EndpointMediaProxyActions& a, std::uint16_t) const override { a.UnexpectedEvent(); }
  void InitFailure(EndpointMediaProxyActions& a, std::int32_t) const override { a.UnexpectedEvent(); }
  void InitSuccess(EndpointMediaProxyActions& a) const override { a.UnexpectedEvent(); }
  void NackRegister(EndpointMediaProxyActions& a, std::int32_t) const override { a.UnexpectedEvent(); }
  const char* Name() const override { return "EMP_FSM"; }
  void PathsHalted(EndpointMediaProxyActions& a) const override { a.UnexpectedEvent(); }
};

class EMP_HALTED final : public EMP_FSM {
 public:
  void Destroy(EndpointMediaProxyActions&) const override {}
  // Here `endpoint_id` is left unwritten, so the caller must check the result before using it.
  std::int32_t GetId(EndpointMediaProxyActions& a, std::uint16_t*) const override {
    a.UnexpectedEvent();
    return kNotAllowed;
  }
  // Already halted, so the owner gets its answer at once and no state change is logged.
  void Halt(EndpointMediaProxyActions& a) const override { a.AckMpHalt(); }
  void Init(EndpointMediaProxyActions& a, std::uint16_t endpoint_id) const override;
  const char* Name() const override { return "EMP_HALTED"; }
};

class EMP_initializing final : public EMP_FSM {
 public:
  // This state lasts only while Initialize() runs: that method reports success or failure before
  // it returns.
  void InitFailure(EndpointMediaProxyActions& a, std::int32_t reason) const override;
  void InitSuccess(EndpointMediaProxyActions& a) const override;
  const char* Name() const override { return "EMP_initializing"; }
};

// The states in which BAXTI knows the endpoint: a proxy destroyed in one of
// them still unregisters, so that BAXTI forgets it.
class EMP_Registered : public EMP_FSM {
 public:
  void Destroy(EndpointMediaProxyActions& a) const override {
    // Destruction is expected after a halt, hence the warning. No AckMpHalt follows, so the owner
    // gets no halt answer on this route.
    a.UnexpectedEvent();
    a.Unregister(kHalting);
  }
};

class EMP_Registering final : public EMP_Registered {
 public:
  void AckRegister(EndpointMediaProxyActions& a) const override;
  void Halt(EndpointMediaProxyActions& a) const override;
  void NackRegister(EndpointMediaProxyActions& a, std::int32_t reason) const override;
  const char* Name() const override { return "EMP_Registering"; }
};

class EMP_READY final : public EMP_Registered {
 public:
  void Attach(EndpointMediaProxyActions& a) const override { a.AttachAction(); }
  std::int32_t CreatePath(EndpointMediaProxyActions& a, std::uint32_t* path_id) const override {
    return a.CreatePathAction(path_id);
  }
  void Halt(EndpointMediaProxyActions& a) const override;
  const char* Name() const override { return "EMP_READY"; }
};

class EMP_Halting final : public EMP_Registered {
 public:
  // A repeated Halt is dropped because the first one is still to be answered from PathsHalted;
  // answering here would acknowledge twice.
  void Halt(EndpointMediaProxyActions&) const override {}
  void PathsHalted(EndpointMediaProxyActions& a) const override;
  const char* Name() const override { return "EMP_Halting"; }
};

namespace {
// The states have no data members, so these const objects serve all proxies at once. Anything
// belonging to one proxy must live in the proxy, not here.
const EMP_HALTED kHalted;
const EMP_initializing kInitializing;
const EMP_Registering kRegistering;
const EMP_READY kReady;
// The trailing underscore matters: kHalting without it is the reason code passed to Unregister.
const EMP_Halting kHalting_;
}  // namespace

// Every handler changes state first and calls the owner last: the owner may
// destroy the proxy from inside AckMpInit, NackMpInit or AckMpHalt.
void EMP_FSM::Halt(EndpointMediaProxyActions& a) const {
  // Reached from EMP_initializing only, as the other concrete states override Halt.
  a.ChangeState(&kHalted);
  a.UnexpectedEvent();
  a.AckMpHalt();
}

void EMP_HALTED::Init(EndpointMediaProxyActions& a, std::uint16_t endpoint_id) const {
  // Initialize() calls InitSuccess or InitFailure before returning, and HALTED would treat both as
  // unexpected.
  a.ChangeState(&kInitializing);
  a.Initialize(endpoint_id);
}

void EMP_initializing::InitFailure(EndpointMediaProxyActions& a, std::int32_t reason) const {
  a.ChangeState(&kHalted);
  a.NackMpInit(reason);
}

void EMP_initializing::InitSuccess(EndpointMediaProxyActions& a) const {
  // AckRegister and NackRegister are accepted only in Registering, so the state is set before the
  // request goes out.
  a.ChangeState(&kRegistering);
  a.Register();
}

void EMP_Registering::AckRegister(EndpointMediaProxyActions& a) const {
  a.ChangeState(&kReady);
  a.AckMpInit();
}

void EMP_Registering::Halt(EndpointMediaProxyActions& a) const {
  a.ChangeState(&kHalted);
  // The registration is withdrawn unanswered: the owner hears AckMpHalt but neither AckMpInit nor
  // NackMpInit. An AckRegister arriving later finds HALTED and is only logged.
  a.Unregister(kHalting);
  a.AckMpHalt();
}

void EMP_Registering::NackRegister(EndpointMediaProxyActions& a, std::int32_t reason) const {
  a.ChangeState(&kHalted);
  a.NackMpInit(reason);
}

void EMP_READY::Halt(EndpointMediaProxyActions& a) const {
  // Only Halting accepts PathsHalted, so it has to be the current state before the paths are told
  // to stop.
  a.ChangeState(&kHalting_);
  a.HaltPaths();
}

void EMP_Halting::PathsHalted(EndpointMediaProxyActions& a) const {
  a.ChangeState(&kHalted);
  // The endpoint stays registered until its paths have halted, and the owner is told last.
  a.Unregister(kHalting);
  a.AckMpHalt();
}

// ---- The proxy ----

class EndpointMediaProxy::Context {
 public:
  Context(EndpointMediaProxy& proxy, const char* operation, Incoming from)
      : log_(proxy.logger(), operation, proxy.endpoint_id(), proxy.id(), proxy.owner_, proxy.controller_,
             proxy.StateName()) {
    WriteIncoming(proxy.logger(), from);
  }

 private:
  EmpContextLog log_;
};

EndpointMediaProxy::EndpointMediaProxy(std::int32_t type, EndpointProxyIface* owner,
                                       EndpointMediaControllerIface* controller, BaxtiDispatcherIface* dispatcher,
                                       LoggerIface* logger)
    : CommonMediaProxy(type, owner, controller, dispatcher, logger),
      controller_(controller),
      owner_(owner),
      state_(&kHalted) {}

EndpointMediaProxy::~EndpointMediaProxy() {
  {
    Context context(*this, "~EndpointMediaProxy", Incoming::kInternal);
    state_->Destroy(*this);
  }
  controller_ = nullptr;
  owner_ = nullptr;
  state_ = nullptr;
}

const char* EndpointMediaProxy::StateName() const { return state_ != nullptr ? state_->Name() : ""; }

void EndpointMediaProxy::Init(std::uint16_t endpoint_id) {
  Context context(*this, "Init", Incoming::kApplication);
  state_->Init(*this, endpoint_id);
}

void EndpointMediaProxy::Halt() {
  Context context(*this, "Halt", Incoming::kApplication);
  state_->Halt(*this);
}

void EndpointMediaProxy::ChangeDestination(EndpointMediaControllerIface* controller) {
  Context context(*this, "ChangeDestination", Incoming::kApplication);
  // The base class was given the controller too, so both references are changed together. The
  // state machine is not asked, so this works in any state.
  ChangeCmc(controller);
  WriteLog<GenericStateChangeLog>(logger(), "Changing EMC association");
  controller_ = controller;
}

void EndpointMediaProxy::Start() {
  Context context(*this, "Start", Incoming::kApplication);
  if (controller_ != nullptr) controller_->SetEmpIface(this);
  // With no active path, Start only hands the controller its interface again.
  if (Path* active = active_path()) active->Start();
}

void EndpointMediaProxy::Attach() {
  Context context(*this, "Attach", Incoming::kApplication);
  state_->Attach(*this);
}

std::int32_t EndpointMediaProxy::GetId(std::uint16_t* endpoint_id) {
  Context context(*this, "GetId", Incoming::kApplication);
  return state_->GetId(*this, endpoint_id);
}

const void* EndpointMediaProxy::OID() {
  Context context(*this, "OID", Incoming::kApplication);
  // dynamic_cast to a void pointer gives the address of the complete object, so the result is the
  // same whichever base interface the caller holds.
  return dynamic_cast<const void*>(this);
}

void EndpointMediaProxy::AckRegister() {
  Context context(*this, "AckRegister", Incoming::kBaxti);
  state_->AckRegister(*this);
}

std::int32_t EndpointMediaProxy::CreatePath(std::uint32_t* path_id) {
  Context context(*this, "CreatePath", Incoming::kBaxti);
  return state_->CreatePath(*this, path_id);
}

void EndpointMediaProxy::NackRegister(std::int32_t reason) {
  Context context(*this, "NackRegister", Incoming::kBaxti);
  state_->NackRegister(*this, reason);
}

// InitFailure and InitSuccess open no context of their own: Initialize() raises them while the one
// from Init is still open.
void EndpointMediaProxy::InitFailure(std::int32_t reason) { state_->InitFailure(*this, reason); }
void EndpointMediaProxy::InitSuccess() { state_->InitSuccess(*this); }
void EndpointMediaProxy::PathsHalted() { state_->PathsHalted(*this); }

void EndpointMediaProxy::ChangeState(const EndpointMediaProxyState* state) {
  WriteLog<FsmStateChangeLog>(logger(), state->Name());
  state_ = state;
}

void EndpointMediaProxy::UnexpectedEvent() { WriteLog<GenericWarningLog>(logger(), "Event unexpected in current state"); }

void EndpointMediaProxy::Initialize(std::uint16_t endpoint_id) {
  const std::int32_t result = RegisterEndpointUnderNewId(endpoint_id);
  if (result == kDone) {
    InitSuccess();
    return;
  }
  // Logged before InitFailure, because that ends in NackMpInit, from which the owner may destroy
  // this proxy.
  WriteLog<GenericErrorLog>(logger(), "Initialization failed");
  InitFailure(result);
}

}  // namespace EPF
