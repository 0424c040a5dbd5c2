/*
 * Drives a BAXTI gateway endpoint through registration, opening, closing and halting. Public calls
 * set up a logging Context and hand the event to the current state object, which switches state
 * and calls back into the proxy's actions; those reach the gateway, the controller or the owner.
 * BAXTI's Open and Close are relayed to the controller, whose Ack or Nack travels back to the
 * gateway. A state is switched before its action runs, so an answer arriving inside that action
 * meets the new state. Apart from this, the proxy merges what its paths require and reports it to
 * the controller.
 */
#include "framework/resource_media_proxy.h"

#include "framework/capset.h"
#include "framework/global_lock.h"
#include "framework/log_contexts.h"
#include "framework/log_events.h"
#include "framework/results.h"

namespace EPF {

using A = ResourceMediaProxyActions;

// ---- The RMP machine ----

class RMP_FSM : public ResourceMediaProxyState {
 public:
  // Defaults for events that a state does not override: log a warning and stay in the same state.
  // Requests that need an answer are also refused, so the caller is not left waiting.
  void AckClose(A& a) const override { a.UnexpectedEvent(); }
  void AckOpen(A& a, std::uint16_t) const override { a.UnexpectedEvent(); }
  void AckRegister(A& a) const override { a.UnexpectedEvent(); }
  void Attach(A& a) const override {
    a.UnexpectedEvent();
    a.NackAttachAction(kNotAllowed);
  }
  void Close(A& a) const override { a.UnexpectedEvent(); }
  std::int32_t CreatePath(A& a, std::uint32_t* path_id) const override {
    a.UnexpectedEvent();
    // The id is zeroed on refusal, so a caller that ignores the result does not read a stale path
    // id.
    if (path_id != nullptr) *path_id = 0;
    return kNotAllowed;
  }
  void Destroy(A& a) const override { a.UnexpectedEvent(); }
  void ForwardTn(A& a, std::uint16_t) const override { a.UnexpectedEvent(); }
  // Answering is the default here; RMP_HALTED alone refuses, and it leaves the caller's variable
  // untouched.
  std::int32_t GetId(A& a, std::uint16_t* endpoint_id) const override {
    if (endpoint_id != nullptr) *endpoint_id = a.GetId();
    return kDone;
  }
  void Halt(A& a) const override;
  void Init(A& a, std::uint16_t) const override { a.UnexpectedEvent(); }
  void InitFailure(A& a, std::int32_t) const override { a.UnexpectedEvent(); }
  void InitSuccess(A& a) const override { a.UnexpectedEvent(); }
  void NackClose(A& a, std::int32_t) const override { a.UnexpectedEvent(); }
  void NackOpen(A& a, std::int32_t) const override { a.UnexpectedEvent(); }
  void NackRegister(A& a, std::int32_t) const override { a.UnexpectedEvent(); }
  const char* Name() const override { return "RMP_FSM"; }
  void Open(A& a, std::uint16_t) const override {
    a.UnexpectedEvent();
    a.NackOpenGateway(kNotAllowed);
  }
  void PathsHalted(A& a) const override { a.UnexpectedEvent(); }
  void PreOpen(A& a) const override { a.UnexpectedEvent(); }
};

// A proxy destroyed while BAXTI knows it still unregisters, so that BAXTI
// forgets the endpoint and its gateway.
void DestroyRegistered(A& a) {
  a.UnexpectedEvent();
  a.Unregister(kHalting);
}

// Both the first state and the one every halt or failed initialization returns to, so Init can be
// called again from here. Destroy is silent because this is the expected state for destruction.
class RMP_HALTED final : public RMP_FSM {
 public:
  void Destroy(A&) const override {}
  std::int32_t GetId(A& a, std::uint16_t*) const override {
    a.UnexpectedEvent();
    return kNotAllowed;
  }
  void Halt(A& a) const override { a.AckMpHalt(); }
  void Init(A& a, std::uint16_t endpoint_id) const override;
  const char* Name() const override { return "RMP_HALTED"; }
};

// Lasts only while Initialize runs, since that method ends by raising InitSuccess or InitFailure
// itself.
class RMP_initializing final : public RMP_FSM {
 public:
  void InitFailure(A& a, std::int32_t reason) const override;
  void InitSuccess(A& a) const override;
  const char* Name() const override { return "RMP_initializing"; }
};

// Waits for BAXTI's answer to Register. The owner has heard nothing about its Init yet.
class RMP_Registering final : public RMP_FSM {
 public:
  void AckRegister(A& a) const override;
  void Destroy(A& a) const override { DestroyRegistered(a); }
  void Halt(A& a) const override;
  void NackRegister(A& a, std::int32_t reason) const override;
  const char* Name() const override { return "RMP_Registering"; }
};

// Shared by the five states of a registered gateway; never current itself.
class RMP_READY : public RMP_FSM {
 public:
  void Destroy(A& a) const override { DestroyRegistered(a); }
  const char* Name() const override { return "RMP_READY"; }
  // A PreOpen that comes once opening has begun, or later, is harmless and ignored; RMP_CLOSED
  // overrides this to start the opening.
  void PreOpen(A&) const override {}
};

class RMP_CLOSED final : public RMP_READY {
 public:
  // Nothing is open, so the gateway gets its acknowledgement at once without involving the
  // controller.
  void Close(A& a) const override { a.AckCloseGateway(); }
  void Halt(A& a) const override;
  void Open(A& a, std::uint16_t stream_id) const override;
  void PreOpen(A& a) const override;
  const char* Name() const override { return "RMP_CLOSED"; }
};

// The controller is opening although BAXTI has not asked yet, so results are kept here and not
// sent to the gateway.
class RMP_PreOpening final : public RMP_READY {
 public:
  void AckOpen(A& a, std::uint16_t tn) const override;
  void Halt(A& a) const override;
  void NackOpen(A& a, std::int32_t reason) const override;
  void Open(A& a, std::uint16_t stream_id) const override;
  const char* Name() const override { return "RMP_PreOpening"; }
};

// BAXTI has asked for the gateway and is owed an answer, which the controller's AckOpen or
// NackOpen supplies.
class RMP_Opening final : public RMP_READY {
 public:
  void AckOpen(A& a, std::uint16_t tn) const override;
  void Close(A& a) const override;
  void Halt(A& a) const override;
  void NackOpen(A& a, std::int32_t reason) const override;
  void Open(A& a, std::uint16_t stream_id) const override;
  const char* Name() const override { return "RMP_Opening"; }
};

// The one state that accepts Attach and CreatePath, so paths come into being only here.
class RMP_OPEN final : public RMP_READY {
 public:
  void Attach(A& a) const override { a.AttachAction(); }
  void Close(A& a) const override;
  std::int32_t CreatePath(A& a, std::uint32_t* path_id) const override { return a.CreatePathAction(path_id); }
  void ForwardTn(A& a, std::uint16_t tn) const override {
    // Stored first because GatewayTn sends the stored value, not an argument.
    a.StoreTn(tn);
    a.GatewayTn();
  }
  void Halt(A& a) const override;
  void Open(A& a, std::uint16_t stream_id) const override;
  const char* Name() const override { return "RMP_OPEN"; }
};

// Entered by a BAXTI Close. From RMP_OPEN the paths halt first and the controller is closed on
// PathsHalted; from RMP_Opening the controller is closed directly.
class RMP_Closing final : public RMP_READY {
 public:
  void AckClose(A& a) const override;
  // A repeated Close needs no action: the answer to the close already under way serves both.
  void Close(A&) const override {}
  // The gateway is not told while closing, but the value is kept so that it is current if a
  // refused close leads back to RMP_OPEN.
  void ForwardTn(A& a, std::uint16_t tn) const override { a.StoreTn(tn); }
  void Halt(A& a) const override;
  void NackClose(A& a, std::int32_t reason) const override;
  void PathsHalted(A& a) const override { a.Close(kNormalClose); }
  const char* Name() const override { return "RMP_Closing"; }
};

// The owner's halt waits here for the paths and then the controller's close. New opens are refused
// with kHalting, and a further Halt is ignored so the owner gets one acknowledgement.
class RMP_Halting final : public RMP_FSM {
 public:
  void AckClose(A& a) const override;
  void Close(A& a) const override { a.AckCloseGateway(); }
  void Destroy(A& a) const override { DestroyRegistered(a); }
  void ForwardTn(A&, std::uint16_t) const override {}
  void Halt(A&) const override {}
  void NackClose(A& a, std::int32_t reason) const override;
  void Open(A& a, std::uint16_t) const override { a.NackOpenGateway(kHalting); }
  void PathsHalted(A& a) const override { a.Close(kHalting); }
  const char* Name() const override { return "RMP_Halting"; }
};

// Second and last attempt to close the controller during a halt; either answer ends in RMP_HALTED.
class RMP_ReClosing final : public RMP_FSM {
 public:
  void AckClose(A& a) const override;
  void Close(A& a) const override { a.AckCloseGateway(); }
  void Destroy(A& a) const override { DestroyRegistered(a); }
  void Halt(A&) const override {}
  void NackClose(A& a, std::int32_t reason) const override;
  void Open(A& a, std::uint16_t) const override { a.NackOpenGateway(kHalting); }
  const char* Name() const override { return "RMP_ReClosing"; }
};

namespace {
// The state classes here hold no data of their own; everything that varies lives in the proxy. One
// constant object per state can therefore serve all proxies, and a state is identified by its
// address.
const RMP_HALTED kHalted;
const RMP_initializing kInitializing;
const RMP_Registering kRegistering;
const RMP_CLOSED kClosed;
const RMP_PreOpening kPreOpening;
const RMP_Opening kOpening;
const RMP_OPEN kOpen;
const RMP_Closing kClosing;
const RMP_Halting kHaltingState;
const RMP_ReClosing kReClosing;

// The end of every halt that BAXTI knew of; the owner's answer comes last.
void UnregisterAndAckHalt(A& a) {
  // HALTED is set first so that any event raised by Unregister or by the owner's reaction finds
  // the machine already at rest.
  a.ChangeState(&kHalted);
  a.Unregister(kHalting);
  a.AckMpHalt();
}

// A BAXTI open of another stream than the one being opened.
void RefuseOtherStream(A& a) {
  // The state is left alone, so only the newcomer is refused: with stream 5 open, a request for
  // stream 7 gets kIncompatible and stream 5 carries on.
  a.UnexpectedEvent();
  a.NackOpenGateway(kIncompatible);
}
}  // namespace

// Of the states that can be current, only RMP_initializing inherits this. Register has not been
// called at that point, so there is no Unregister, just the acknowledgement.
void RMP_FSM::Halt(A& a) const {
  a.ChangeState(&kHalted);
  a.UnexpectedEvent();
  a.AckMpHalt();
}

void RMP_HALTED::Init(A& a, std::uint16_t endpoint_id) const {
  // Must precede Initialize, which reports its result through the current state before it returns.
  // In the other order InitSuccess would reach RMP_HALTED and be logged as unexpected, and the
  // registration would never proceed.
  a.ChangeState(&kInitializing);
  a.Initialize(endpoint_id);
}

void RMP_initializing::InitFailure(A& a, std::int32_t reason) const {
  a.ChangeState(&kHalted);
  a.NackMpInit(reason);
}

void RMP_initializing::InitSuccess(A& a) const {
  // Local setup is done, but the owner is not told yet: AckMpInit follows only when BAXTI
  // acknowledges the registration.
  a.ChangeState(&kRegistering);
  a.Register();
}

void RMP_Registering::AckRegister(A& a) const {
  a.ChangeState(&kClosed);
  a.AckMpInit();
}

// Does not wait for the outstanding answer. An AckRegister that still arrives afterwards meets
// RMP_HALTED and is only logged.
void RMP_Registering::Halt(A& a) const { UnregisterAndAckHalt(a); }

void RMP_Registering::NackRegister(A& a, std::int32_t reason) const {
  // BAXTI refused the registration, so there is nothing to unregister.
  a.ChangeState(&kHalted);
  a.NackMpInit(reason);
}

void RMP_CLOSED::Halt(A& a) const { UnregisterAndAckHalt(a); }

void RMP_CLOSED::Open(A& a, std::uint16_t stream_id) const {
  a.ChangeState(&kOpening);
  // Open passes the stored stream id to the controller, so it has to be stored first.
  a.StoreStreamId(stream_id);
  a.Open();
}

void RMP_CLOSED::PreOpen(A& a) const {
  a.ChangeState(&kPreOpening);
  // No stream is known before BAXTI asks, so kNoStream replaces any id left from an earlier
  // opening.
  a.StoreStreamId(ResourceMediaProxy::kNoStream);
  a.Open();
}

void RMP_PreOpening::AckOpen(A& a, std::uint16_t tn) const {
  a.ChangeState(&kOpen);
  // BAXTI has not asked yet, so no acknowledgement goes out. The stored TN is used when a later
  // Open finds the gateway already open.
  a.StoreTn(tn);
}

void RMP_PreOpening::Halt(A& a) const {
  // No HaltPaths is needed, because paths can be created only in RMP_OPEN; the controller can be
  // closed straight away.
  a.ChangeState(&kHaltingState);
  a.Close(kHalting);
}

// Nobody at the gateway is waiting, so the reason is dropped. A later Open starts afresh from
// RMP_CLOSED.
void RMP_PreOpening::NackOpen(A& a, std::int32_t) const { a.ChangeState(&kClosed); }

void RMP_PreOpening::Open(A& a, std::uint16_t stream_id) const {
  if (!a.IsStreamId(stream_id)) return RefuseOtherStream(a);
  // The controller is already opening, so it is not asked twice. The change of state alone makes
  // the coming AckOpen or NackOpen go on to the gateway.
  a.ChangeState(&kOpening);
}

void RMP_Opening::AckOpen(A& a, std::uint16_t tn) const {
  a.ChangeState(&kOpen);
  // Has to come before AckOpenGateway, which sends the stored TN.
  a.StoreTn(tn);
  a.AckOpenGateway();
}

void RMP_Opening::Close(A& a) const {
  // The close overtakes the pending open. If the controller's AckOpen still arrives, RMP_Closing
  // logs it as unexpected and keeps waiting for the close to be answered.
  a.ChangeState(&kClosing);
  a.Close(kNormalClose);
}

void RMP_Opening::Halt(A& a) const {
  a.ChangeState(&kHaltingState);
  a.Close(kHalting);
}

void RMP_Opening::NackOpen(A& a, std::int32_t reason) const {
  a.ChangeState(&kClosed);
  a.NackOpenGateway(reason);
}

void RMP_Opening::Open(A& a, std::uint16_t stream_id) const {
  // A repeat for the same stream gets no separate reply; the pending answer covers it.
  if (!a.IsStreamId(stream_id)) RefuseOtherStream(a);
}

void RMP_OPEN::Close(A& a) const {
  // Set before HaltPaths so that PathsHalted is handled by RMP_Closing, which then closes the
  // controller. RMP_OPEN itself would treat that event as unexpected.
  a.ChangeState(&kClosing);
  a.HaltPaths();
}

void RMP_OPEN::Halt(A& a) const {
  a.ChangeState(&kHaltingState);
  a.HaltPaths();
}

void RMP_OPEN::Open(A& a, std::uint16_t stream_id) const {
  if (!a.IsStreamId(stream_id)) return RefuseOtherStream(a);
  // Already open for this stream, perhaps through PreOpen, so the answer is immediate and carries
  // the stored TN.
  a.AckOpenGateway();
}

void RMP_Closing::AckClose(A& a) const {
  a.ChangeState(&kClosed);
  a.AckCloseGateway();
}

// The halt joins the close in progress instead of starting another. If paths are still halting,
// PathsHalted closes the controller next; if the controller was already asked, its AckClose
// completes the halt.
void RMP_Closing::Halt(A& a) const { a.ChangeState(&kHaltingState); }

void RMP_Closing::NackClose(A& a, std::int32_t reason) const {
  // A refused close leaves the gateway usable, and BAXTI gets the controller's reason.
  a.ChangeState(&kOpen);
  a.NackCloseGateway(reason);
}

void RMP_Halting::AckClose(A& a) const { UnregisterAndAckHalt(a); }

void RMP_Halting::NackClose(A& a, std::int32_t) const {
  // A halt cannot be abandoned as a normal close can, so the close is tried once more. Example:
  // Halt, NackClose, second Close, then AckClose or NackClose, and in both cases the owner
  // receives AckMpHalt.
  a.ChangeState(&kReClosing);
  a.Close(kHalting);
}

void RMP_ReClosing::AckClose(A& a) const { UnregisterAndAckHalt(a); }

// A second refusal gives up the same way as an acknowledgement, with a warning.
void RMP_ReClosing::NackClose(A& a, std::int32_t) const {
  a.ChangeState(&kHalted);
  a.UnexpectedEvent();
  a.Unregister(kHalting);
  a.AckMpHalt();
}

// ---- The proxy ----

class ResourceMediaProxy::Context {
 public:
  // Captures ids, owner, controller and state name on entry, so the log shows the situation before
  // the event changed anything. It is built first in each entry point and lives until that scope
  // ends.
  Context(ResourceMediaProxy& proxy, const char* operation, Incoming from)
      : log_(proxy.logger(), operation, proxy.endpoint_id(), proxy.id(), proxy.owner_, proxy.controller_,
             proxy.StateName()) {
    WriteIncoming(proxy.logger(), from);
  }

 private:
  RmpContextLog log_;
};

ResourceMediaProxy::ResourceMediaProxy(std::int32_t type, ResourceProxyIface* owner,
                                       ResourceMediaControllerIface* controller, BaxtiDispatcherIface* dispatcher,
                                       LoggerIface* logger)
    : CommonMediaProxy(type, owner, controller, dispatcher, logger),
      controller_(controller),
      owner_(owner),
      state_(&kHalted) {}

ResourceMediaProxy::~ResourceMediaProxy() {
  {
    // The inner scope ends the logging context before the members below are cleared. Destroy needs
    // them intact, as it may still unregister.
    Context context(*this, "~ResourceMediaProxy", Incoming::kInternal);
    state_->Destroy(*this);
  }
  controller_ = nullptr;
  owner_ = nullptr;
  gateway_proxy_ = nullptr;
  state_ = nullptr;
  // Works after the pointers are cleared because it relies on the gateway id and the dispatcher
  // alone.
  ForgetGatewayRegistration();
}

// The state is null only once the destructor has cleared it; the empty name covers that case.
const char* ResourceMediaProxy::StateName() const { return state_ != nullptr ? state_->Name() : ""; }

void ResourceMediaProxy::ForgetGatewayRegistration() {
  // A zero id means no gateway is registered. Since the id is reset below, repeated calls
  // deregister just once.
  if (gateway_id_ != 0 && dispatcher() != nullptr) dispatcher()->DeregisterGateway(gateway_id_);
  gateway_id_ = 0;
  gateway_proxy_ = nullptr;
}

void ResourceMediaProxy::Init(std::uint16_t endpoint_id) {
  Context context(*this, "Init", Incoming::kApplication);
  state_->Init(*this, endpoint_id);
}

void ResourceMediaProxy::Halt() {
  Context context(*this, "Halt", Incoming::kApplication);
  state_->Halt(*this);
}

void ResourceMediaProxy::PreOpen() {
  Context context(*this, "PreOpen", Incoming::kApplication);
  state_->PreOpen(*this);
}

void ResourceMediaProxy::ChangeDestination(ResourceMediaControllerIface* controller) {
  Context context(*this, "ChangeDestination", Incoming::kApplication);
  // The base class is updated along with this class's own controller pointer; both must change
  // together, or calls would go to different controllers.
  ChangeCmc(controller);
  WriteLog<GenericStateChangeLog>(logger(), "Changing RMC association");
  controller_ = controller;
}

void ResourceMediaProxy::Attach() {
  Context context(*this, "Attach", Incoming::kApplication);
  state_->Attach(*this);
}

std::int32_t ResourceMediaProxy::GetId(std::uint16_t* endpoint_id) {
  Context context(*this, "GetId", Incoming::kApplication);
  return state_->GetId(*this, endpoint_id);
}

const void* ResourceMediaProxy::OID() {
  Context context(*this, "OID", Incoming::kApplication);
  // Casting to void yields the address of the complete object, so the identity is the same through
  // whichever base interface the call came.
  return dynamic_cast<const void*>(this);
}

void ResourceMediaProxy::ForwardTn(std::uint16_t tn) {
  Context context(*this, "ForwardTn", Incoming::kApplication);
  state_->ForwardTn(*this, tn);
}

void ResourceMediaProxy::Union(CapSet& caps) const {
  // Starts from a cleared set, so old contents do not leak in and a proxy without paths yields the
  // cleared set.
  ClearCapSet(caps);
  for (Path* path : paths()) {
    CapSet required{};
    path->GetRequiredCapabilities(&required);
    MergeCapSet(caps, required);
  }
}

void ResourceMediaProxy::GetMinimumRequiredCapabilities(CapSet* caps) {
  Context context(*this, "GetMinimumRequiredCapabilities", Incoming::kApplication);
  if (caps != nullptr) Union(*caps);
}

void ResourceMediaProxy::AckClose() {
  Context context(*this, "AckClose", Incoming::kApplication);
  state_->AckClose(*this);
}

void ResourceMediaProxy::AckOpen(std::uint16_t tn) {
  Context context(*this, "AckOpen", Incoming::kApplication);
  state_->AckOpen(*this, tn);
}

void ResourceMediaProxy::NackClose(std::int32_t reason) {
  Context context(*this, "NackClose", Incoming::kApplication);
  state_->NackClose(*this, reason);
}

void ResourceMediaProxy::NackOpen(std::int32_t reason) {
  Context context(*this, "NackOpen", Incoming::kApplication);
  state_->NackOpen(*this, reason);
}

void ResourceMediaProxy::AckRegister() {
  Context context(*this, "AckRegister", Incoming::kBaxti);
  state_->AckRegister(*this);
}

std::int32_t ResourceMediaProxy::CreatePath(std::uint32_t* path_id) {
  Context context(*this, "CreatePath", Incoming::kBaxti);
  return state_->CreatePath(*this, path_id);
}

void ResourceMediaProxy::NackRegister(std::int32_t reason) {
  Context context(*this, "NackRegister", Incoming::kBaxti);
  state_->NackRegister(*this, reason);
}

void ResourceMediaProxy::Close() {
  Context context(*this, "Close", Incoming::kBaxti);
  state_->Close(*this);
}

void ResourceMediaProxy::Open(std::uint16_t stream_id) {
  Context context(*this, "Open", Incoming::kBaxti);
  state_->Open(*this, stream_id);
}

void ResourceMediaProxy::GetCapabilities(Path* path) {
  {
    Context context(*this, "GetCapabilities", Incoming::kInternal);
    WriteLog<GenericStateChangeLog>(logger(), "Clearing minSent flag");
    // Clearing the flag forces the next UpdateCapabilities to report even an unchanged union. The
    // scope closes this context before the base class continues.
    min_sent_ = false;
  }
  CommonMediaProxy::GetCapabilities(path);
}

// The RMC hears the union of what the paths require, and only when it changed.
void ResourceMediaProxy::UpdateCapabilities(Path*, CapSet*) {
  Context context(*this, "UpdateCapabilities", Incoming::kInternal);
  CapSet merged{};
  Union(merged);
  // The flag is tested first because the stored set means nothing until one has been sent.
  if (min_sent_ && CapSetsEqual(merged, last_caps_sent_)) return;
  WriteLog<GenericAppCallLog>(logger(), "UpdateCapabilities");
  if (controller_ != nullptr) controller_->UpdateCapabilities(&merged);
  WriteLog<GenericStateChangeLog>(logger(), "Setting minSent flag and storing last caps sent");
  min_sent_ = true;
  last_caps_sent_ = merged;
}

// InitFailure and InitSuccess open no Context, as Initialize raises them inside the one that Init
// already holds.
void ResourceMediaProxy::InitFailure(std::int32_t reason) { state_->InitFailure(*this, reason); }
void ResourceMediaProxy::InitSuccess() { state_->InitSuccess(*this); }
void ResourceMediaProxy::PathsHalted() { state_->PathsHalted(*this); }

// The new state must not be null, since its name is logged before the switch.
void ResourceMediaProxy::ChangeState(const ResourceMediaProxyState* state) {
  WriteLog<FsmStateChangeLog>(logger(), state->Name());
  state_ = state;
}

void ResourceMediaProxy::UnexpectedEvent() { WriteLog<GenericWarningLog>(logger(), "Event unexpected in current state"); }

void ResourceMediaProxy::Initialize(std::uint16_t endpoint_id) {
  // A retry after a failed Init leaves neither of the earlier ids behind.
  ForgetGatewayRegistration();
  std::int32_t result = RegisterEndpointUnderNewId(endpoint_id);
  if (result == kDone) {
    result = dispatcher()->RegisterGateway(id(), this, &gateway_proxy_);
    // Recorded before the null check, so a registration that succeeded without giving a proxy can
    // still be undone. In that case Init fails with kPathCreationFailed, and the next Init or the
    // destructor deregisters the id.
    if (result == kDone) gateway_id_ = id();
    if (result == kDone && gateway_proxy_ == nullptr) {
      WriteLog<GenericErrorLog>(logger(), "RegisterGateway returned null proxy");
      result = kPathCreationFailed;
    }
  }
  if (result == kDone) {
    InitSuccess();
    return;
  }
  WriteLog<GenericErrorLog>(logger(), "Initialization failed");
  InitFailure(result);
}

void ResourceMediaProxy::LogGatewayResult(const char* name, std::int32_t result) {
  // A missing gateway proxy is reported by the callers as kNotAllowed, so it is logged like a
  // BAXTI error and the call is skipped.
  if (result != kDone) WriteLog<BaxtiErrorLog>(logger(), name, result);
}

void ResourceMediaProxy::AckCloseGateway() {
  WriteLog<GenericBaxtiCallLog>(logger(), "AckCloseGateway");
  LogGatewayResult("AckCloseGateway", gateway_proxy_ != nullptr ? gateway_proxy_->AckCloseGateway(id()) : kNotAllowed);
}

void ResourceMediaProxy::AckOpenGateway() {
  WriteLog<GenericBaxtiCallLog>(logger(), "AckOpenGateway");
  LogGatewayResult("AckOpenGateway",
                   gateway_proxy_ != nullptr ? gateway_proxy_->AckOpenGateway(id(), tn_) : kNotAllowed);
}

void ResourceMediaProxy::GatewayTn() {
  WriteLog<GenericBaxtiCallLog>(logger(), "GatewayTn");
  LogGatewayResult("GatewayTn", gateway_proxy_ != nullptr ? gateway_proxy_->GatewayTn(id(), tn_) : kNotAllowed);
}

void ResourceMediaProxy::NackCloseGateway(std::int32_t reason) {
  WriteLog<GenericBaxtiCallLog>(logger(), "NackCloseGateway");
  LogGatewayResult("NackCloseGateway",
                   gateway_proxy_ != nullptr ? gateway_proxy_->NackCloseGateway(id(), reason) : kNotAllowed);
}

void ResourceMediaProxy::NackOpenGateway(std::int32_t reason) {
  WriteLog<GenericBaxtiCallLog>(logger(), "NackOpenGateway");
  LogGatewayResult("NackOpenGateway",
                   gateway_proxy_ != nullptr ? gateway_proxy_->NackOpenGateway(id(), reason) : kNotAllowed);
}

// Outgoing counterpart of the overload without arguments: this one asks the controller to close,
// while Close() is BAXTI's request. Open() and Open(stream_id) divide in the same way, with the
// argument on the incoming one.
void ResourceMediaProxy::Close(std::int32_t reason) {
  WriteLog<GenericAppCallLog>(logger(), "Close");
  if (controller_ != nullptr) controller_->Close(reason);
}

void ResourceMediaProxy::Open() {
  WriteLog<GenericAppCallLog>(logger(), "Open");
  // Sends whatever StoreStreamId last kept, which is kNoStream for an opening started by PreOpen.
  if (controller_ != nullptr) controller_->Open(stream_id_);
}

void ResourceMediaProxy::StoreStreamId(std::uint16_t stream_id) {
  WriteLog<GenericStateChangeLog>(logger(), "Storing stream id");
  stream_id_ = stream_id;
}

void ResourceMediaProxy::StoreTn(std::uint16_t tn) {
  WriteLog<GenericStateChangeLog>(logger(), "Storing TN");
  tn_ = tn;
}

}  // namespace EPF
