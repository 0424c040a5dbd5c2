/*
 * Stands between a media controller, an owner, BAXTI and a list of paths, and lets one path at a
 * time talk to the controller. A controller request goes through Relay or Query to active_path_,
 * except that plain disconnects and capability answers can reach several paths. Reports from paths
 * go through FromPath, which passes on those of the active path and answers or drops the others.
 * MakeActive and HandleNotifyInactive move paths through one active and one waiting slot. The
 * proxy owns the paths in paths_ and halts them one after another. Outside calls may re-enter the
 * proxy, so the order of state changes around them matters.
 */
#include "framework/common_media_proxy.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "framework/global_lock.h"
#include "framework/log_contexts.h"
#include "framework/log_events.h"
#include "framework/results.h"
#include "objectlayer/exception.h"

namespace EPF {
namespace {

// Shared by the whole process, and atomic so that it can be swapped and read without the EPF lock.
// Null means that no factory is installed.
std::atomic<Path::Factory> g_path_factory{nullptr};


}  // namespace

Path::Factory Path::InstalledFactory() { return g_path_factory.load(); }

// Returns the factory that was installed before, so a caller can put it back afterwards.
Path::Factory Path::InstallFactory(Factory factory) { return g_path_factory.exchange(factory); }

CommonMediaProxy::CommonMediaProxy(std::int32_t type, ProxyIface* owner, CommonMediaControllerIface* controller,
                                   BaxtiDispatcherIface* dispatcher, LoggerIface* logger)
    : logger_(logger), dispatcher_(dispatcher), controller_(controller), owner_(owner), type_(type) {}

namespace {

struct HaltAcknowledgementHold {
  // While this is set, AckMpHalt queues the proxy in held instead of telling its owner.
  bool on = false;
  std::vector<CommonMediaProxy*> held;  // oldest first
  std::vector<CommonMediaProxy*> due;   // being released
};

// Under the EPF lock, like every proxy.
HaltAcknowledgementHold& Hold() {
  // Allocated once and never destroyed, so a proxy that dies during static destruction can still
  // take itself off the lists.
  static HaltAcknowledgementHold* const hold = new HaltAcknowledgementHold;
  return *hold;
}

}  // namespace

CommonMediaProxy::~CommonMediaProxy() {
  CmpContextLog context(logger_, "~CommonMediaProxy", endpoint_id_, id_, controller_);
  WriteLog<GenericIntEventLog>(logger_);
  // Both lists hold plain pointers. A proxy destroyed while its acknowledgement is held or due
  // must leave them, or ReleaseHaltAcknowledgements would call through a dead object.
  std::erase(Hold().held, this);
  std::erase(Hold().due, this);
  while (!paths_.empty()) DestroyPath(paths_.front());
  ForgetEndpointRegistration();
  active_path_ = waiting_path_ = nullptr;
  // Cleared after the paths are gone, because destroying the active path goes through
  // HandleNotifyInactive, which still tells the controller Disconnected.
  controller_ = nullptr;
  owner_ = nullptr;
}

void CommonMediaProxy::ForgetEndpointRegistration() {
  // An id of 0 means that nothing was registered. Deregistering comes before the id is cleared,
  // since the id is the key BAXTI's events are looked up by.
  if (id_ != 0 && dispatcher_ != nullptr) dispatcher_->DeregisterEndpoint(id_);
  id_ = 0;
  baxti_endpoint_ = nullptr;
}

std::int32_t CommonMediaProxy::RegisterEndpointUnderNewId(std::uint16_t endpoint_id) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing endpoint id");
  endpoint_id_ = endpoint_id;
  // The old id is given up before a new one is drawn, so the proxy is never reachable under two
  // ids. If a later step fails, baxti_endpoint_ stays null and AttachAction, Register and
  // Unregister treat the call as kNotAllowed.
  ForgetEndpointRegistration();
  if (dispatcher_ == nullptr) return kNotAllowed;
  id_ = dispatcher_->NewId();
  BaxtiEndpointProxyIface* proxy = nullptr;
  const std::int32_t result = dispatcher_->RegisterEndpoint(id_, this, &proxy);
  if (result != kDone) return result;
  // A successful result with no proxy would leave nothing to call BAXTI through, so it counts as a
  // failure. The id stays registered until ForgetEndpointRegistration runs.
  if (proxy == nullptr) {
    WriteLog<GenericErrorLog>(logger_, "RegisterEndpoint returned null proxy");
    return kPathCreationFailed;
  }
  baxti_endpoint_ = proxy;
  return kDone;
}

void CommonMediaProxy::ChangeCmc(CommonMediaControllerIface* controller) {
  CmpContextLog context(logger_, "ChangeCmc", endpoint_id_, id_, controller_);
  WriteLog<GenericIntEventLog>(logger_);
  WriteLog<GenericStateChangeLog>(logger_, "Changing CMC association");
  // Only the pointer changes: the paths are not told and the active path stays active, so its next
  // report goes to the new controller. Null is accepted, as each call on controller_ checks for it
  // first.
  controller_ = controller;
}

// ---- BAXTI's endpoint events answered here ----

void CommonMediaProxy::AckAttach() {
  CmpContextLog context(logger_, "AckAttach", endpoint_id_, id_, controller_);
  WriteLog<GenericBaxtiEventLog>(logger_);
  WriteLog<GenericAppCallLog>(logger_, "AckAttach");
  if (controller_ != nullptr) controller_->AckAttach();
}

void CommonMediaProxy::NackAttach(std::int32_t reason) {
  CmpContextLog context(logger_, "NackAttach", endpoint_id_, id_, controller_);
  WriteLog<GenericBaxtiEventLog>(logger_);
  WriteLog<GenericAppCallLog>(logger_, "NackAttach");
  if (controller_ != nullptr) controller_->NackAttach(reason);
}

// ---- The controller's requests, relayed to the active path ----

template <typename Call>
void CommonMediaProxy::Relay(const char* operation, Call&& call) {
  CmpContextLog context(logger_, operation, endpoint_id_, id_, controller_);
  WriteLog<GenericAppEventLog>(logger_);
  CheckGlobalLockHeld(logger_);
  // With no active path the request is logged and dropped. Relay returns nothing, so a caller that
  // must know uses Query.
  if (active_path_ == nullptr) {
    WriteLog<GenericWarningLog>(logger_, "Unexpected event: no active path");
    return;
  }
  call(*active_path_);
}

// Starts from kNotAllowed and changes to kDone inside the lambda that Relay runs for an active
// path. The result therefore says whether a path was asked, not what the path made of it; without
// one the out parameters are left as they were.
template <typename Call>
std::int32_t CommonMediaProxy::Query(const char* operation, Call&& call) {
  std::int32_t result = kNotAllowed;
  Relay(operation, [&](Path& path) {
    call(path);
    result = kDone;
  });
  return result;
}

void CommonMediaProxy::ForwardCapabilities(CapSet* caps) {
  Relay("ForwardCapabilities", [&](Path& p) { p.ForwardCapabilities(caps); });
}

std::int32_t CommonMediaProxy::GetNegotiatedParameters(std::int32_t* status, std::int32_t* codec,
                                                       std::int32_t* desired_frames, std::int32_t* jitter,
                                                       std::int32_t* maximum_frames, StreamAddress* address) {
  return Query("GetNegotiatedParameters", [&](Path& p) {
    p.GetNegotiatedParameters(status, codec, desired_frames, jitter, maximum_frames, address);
  });
}

std::int32_t CommonMediaProxy::GetNegotiationStatus(std::int32_t* status) {
  return Query("GetNegotiationStatus", [&](Path& p) { p.GetNegotiationStatus(status); });
}

std::int32_t CommonMediaProxy::GetOtherEndCapabilities(CapSet* caps) {
  return Query("GetOtherEndCapabilities", [&](Path& p) { p.GetOtherEndCapabilities(caps); });
}

std::int32_t CommonMediaProxy::GetThisEndCapabilities(CapSet* caps) {
  return Query("GetThisEndCapabilities", [&](Path& p) { p.GetThisEndCapabilities(caps); });
}

void CommonMediaProxy::NotifyDisconnect(std::int32_t reason) {
  // A plain disconnect goes to all the paths held, active or not. Any other reason concerns the
  // active path alone and takes the usual relay.
  if (reason != kPlainDisconnect) {
    Relay("NotifyDisconnect", [&](Path& p) { p.NotifyDisconnect(reason); });
    return;
  }
  CmpContextLog context(logger_, "NotifyDisconnect", endpoint_id_, id_, controller_);
  WriteLog<GenericAppEventLog>(logger_);
  CheckGlobalLockHeld(logger_);
  // A path may go away while it hears the notice; only those still held hear it.
  const std::vector<Path*> all(paths_.begin(), paths_.end());
  for (Path* path : all) {
    // The search compares pointers without following them, so an entry whose path was destroyed by
    // an earlier notice is skipped and not touched.
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) path->NotifyDisconnect(kPlainDisconnect);
  }
}

void CommonMediaProxy::OfferOutboundStream(std::int32_t codec, std::int32_t frames_per_packet,
                                           StreamAddress* address) {
  Relay("OfferOutboundStream", [&](Path& p) { p.OfferOutboundStream(codec, frames_per_packet, address); });
}

void CommonMediaProxy::OutboundCodecRequest(CapSet* caps) {
  Relay("OutboundCodecRequest", [&](Path& p) { p.OutboundCodecRequest(caps); });
}

void CommonMediaProxy::OutboundUserIndication(UserIndication* indication) {
  Relay("OutboundUserIndication", [&](Path& p) { p.OutboundUserIndication(indication); });
}

void CommonMediaProxy::ResumeInboundStream() {
  Relay("ResumeInboundStream", [](Path& p) { p.ResumeInboundStream(); });
}

void CommonMediaProxy::SuspendInboundStream() {
  Relay("SuspendInboundStream", [](Path& p) { p.SuspendInboundStream(); });
}

void CommonMediaProxy::WithdrawOutboundStream(std::int32_t value) {
  Relay("WithdrawOutboundStream", [&](Path& p) { p.WithdrawOutboundStream(value); });
}

void CommonMediaProxy::AckDisableOutboundStream() {
  Relay("AckDisableOutboundStream", [](Path& p) { p.AckDisableOutboundStream(); });
}

void CommonMediaProxy::AckInboundCodecRequest(CapSet* caps) {
  Relay("AckInboundCodecRequest", [&](Path& p) { p.AckInboundCodecRequest(caps); });
}

void CommonMediaProxy::AckStartInboundStream(StreamAddress* address) {
  Relay("AckStartInboundStream", [&](Path& p) { p.AckStartInboundStream(address); });
}

void CommonMediaProxy::AckStopInboundStream() {
  Relay("AckStopInboundStream", [](Path& p) { p.AckStopInboundStream(); });
}

void CommonMediaProxy::NackInboundCodecRequest(std::int32_t reason) {
  Relay("NackInboundCodecRequest", [&](Path& p) { p.NackInboundCodecRequest(reason); });
}

void CommonMediaProxy::NackStartInboundStream(std::int32_t reason) {
  Relay("NackStartInboundStream", [&](Path& p) { p.NackStartInboundStream(reason); });
}

// The controller's answer to GetCapabilities serves every path that waits.
template <typename Answer>
void CommonMediaProxy::AnswerPathsAwaitingCaps(const char* operation, Answer&& answer) {
  CmpContextLog context(logger_, operation, endpoint_id_, id_, controller_);
  WriteLog<GenericAppEventLog>(logger_);
  CheckGlobalLockHeld(logger_);
  if (paths_awaiting_caps_.empty()) {
    WriteLog<GenericWarningLog>(logger_, "Event unexpected in current state");
    return;
  }
  // Taken out first: a path that asks again while it is answered waits anew.
  std::list<Path*> waiting;
  // The swap leaves the member list empty. A path that calls GetCapabilities from inside its
  // answer is then the first in a new list, and the controller is asked again.
  waiting.swap(paths_awaiting_caps_);
  for (Path* path : waiting) {
    // DestroyPath cleans paths_awaiting_caps_ but cannot see this local list, so each path is
    // looked up in paths_ before it is called.
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) answer(*path);
  }
  WriteLog<GenericStateChangeLog>(logger_, "Clearing list of paths awaiting caps");
}

void CommonMediaProxy::AckCapabilities(CapSet* caps) {
  AnswerPathsAwaitingCaps("AckCapabilities", [&](Path& p) { p.AckCapabilities(caps); });
}

void CommonMediaProxy::NackCapabilities(std::int32_t reason) {
  AnswerPathsAwaitingCaps("NackCapabilities", [&](Path& p) { p.NackCapabilities(reason); });
}

// ---- The paths' reports ----

template <typename Call, typename Otherwise>
void CommonMediaProxy::FromPath(const char* operation, Path* path, Call&& call, Otherwise&& otherwise, bool warn) {
  CmpContextLog context(logger_, operation, endpoint_id_, id_, controller_);
  WriteLog<GenericIntEventLog>(logger_);
  // Reports reach the controller from the active path alone. For another path the otherwise step
  // gives the reply the controller would have given, so that a path expecting an answer gets one;
  // a null path gets nothing.
  if (path != nullptr && path == active_path_) {
    WriteLog<GenericAppCallLog>(logger_, operation);
    if (controller_ != nullptr) call(*controller_);
    return;
  }
  // Callers pass warn as false for user indications, negotiated parameters and received
  // capabilities, which are dropped from other paths without a warning.
  if (warn) WriteLog<GenericWarningLog>(logger_, "Unexpected event: not from active path");
  if (path != nullptr) otherwise(*path);
}

namespace {
// For reports that call for no reply when they come from a path that is not active.
constexpr auto kNoAnswer = [](Path&) {};
}  // namespace

void CommonMediaProxy::AckOfferOutboundStream(Path* path, StreamAddress* address) {
  FromPath("AckOfferOutboundStream", path, [&](CommonMediaControllerIface& c) { c.AckOfferOutboundStream(address); },
           kNoAnswer);
}

void CommonMediaProxy::AckOutboundCodecRequest(Path* path, CapSet* caps) {
  FromPath("AckOutboundCodecRequest", path, [&](CommonMediaControllerIface& c) { c.AckOutboundCodecRequest(caps); },
           kNoAnswer);
}

void CommonMediaProxy::AckWithdrawOutboundStream(Path* path) {
  FromPath("AckWithdrawOutboundStream", path, [](CommonMediaControllerIface& c) { c.AckWithdrawOutboundStream(); },
           kNoAnswer);
}

// A path that is not active has its connect refused: it hears NotifyDisconnect with kNotAllowed,
// and the controller never learns of the attempt.
void CommonMediaProxy::Connect(Path* path, std::int32_t direction, std::int32_t status) {
  FromPath("Connect", path, [&](CommonMediaControllerIface& c) { c.Connect(direction, status); },
           [](Path& p) { p.NotifyDisconnect(kNotAllowed); });
}

// The controller has no stream on a path that is not active, so the proxy acknowledges in its
// place and the path can go on with its shutdown.
void CommonMediaProxy::DisableOutboundStream(Path* path, std::int32_t value) {
  FromPath("DisableOutboundStream", path, [&](CommonMediaControllerIface& c) { c.DisableOutboundStream(value); },
           [](Path& p) { p.AckDisableOutboundStream(); });
}

void CommonMediaProxy::Disconnect(Path* path) {
  FromPath("Disconnect", path, [](CommonMediaControllerIface& c) { c.Disconnect(); }, kNoAnswer);
}

void CommonMediaProxy::EnableOutboundStream(Path* path, std::int32_t status) {
  FromPath("EnableOutboundStream", path, [&](CommonMediaControllerIface& c) { c.EnableOutboundStream(status); },
           kNoAnswer);
}

void CommonMediaProxy::InboundCodecRequest(Path* path, CapSet* caps) {
  FromPath("InboundCodecRequest", path, [&](CommonMediaControllerIface& c) { c.InboundCodecRequest(caps); },
           kNoAnswer);
}

void CommonMediaProxy::InboundUserIndication(Path* path, UserIndication* indication) {
  FromPath("InboundUserIndication", path,
           [&](CommonMediaControllerIface& c) { c.InboundUserIndication(indication); }, kNoAnswer, false);
}

void CommonMediaProxy::NackOfferOutboundStream(Path* path, std::int32_t reason) {
  FromPath("NackOfferOutboundStream", path, [&](CommonMediaControllerIface& c) { c.NackOfferOutboundStream(reason); },
           kNoAnswer);
}

void CommonMediaProxy::NackOutboundCodecRequest(Path* path, std::int32_t reason) {
  FromPath("NackOutboundCodecRequest", path,
           [&](CommonMediaControllerIface& c) { c.NackOutboundCodecRequest(reason); }, kNoAnswer);
}

void CommonMediaProxy::NegotiatedParameters(Path* path, std::int32_t status, std::int32_t codec,
                                            std::int32_t desired_frames, std::int32_t jitter,
                                            std::int32_t maximum_frames, StreamAddress* address) {
  FromPath(
      "NegotiatedParameters", path,
      [&](CommonMediaControllerIface& c) {
        c.NegotiatedParameters(status, codec, desired_frames, jitter, maximum_frames, address);
      },
      kNoAnswer, false);
}

void CommonMediaProxy::ReceivedCapabilities(Path* path, std::int32_t status, CapSet* caps) {
  FromPath("ReceivedCapabilities", path, [&](CommonMediaControllerIface& c) { c.ReceivedCapabilities(status, caps); },
           kNoAnswer, false);
}

// A path that is not active gets the refusal at once, in the same form as a refusal from the
// controller.
void CommonMediaProxy::StartInboundStream(Path* path, std::int32_t codec, std::int32_t frames_per_packet,
                                          std::int32_t jitter, StreamAddress* address) {
  FromPath(
      "StartInboundStream", path,
      [&](CommonMediaControllerIface& c) { c.StartInboundStream(codec, frames_per_packet, jitter, address); },
      [](Path& p) { p.NackStartInboundStream(kNotAllowed); });
}

// As with DisableOutboundStream, a path that is not active is acknowledged here without troubling
// the controller.
void CommonMediaProxy::StopInboundStream(Path* path, std::int32_t value) {
  FromPath("StopInboundStream", path, [&](CommonMediaControllerIface& c) { c.StopInboundStream(value); },
           [](Path& p) { p.AckStopInboundStream(); });
}

// ---- The paths' bookkeeping ----

void CommonMediaProxy::MakeActive(Path* path) {
  CmpContextLog context(logger_, "MakeActive", endpoint_id_, id_, controller_);
  WriteLog<GenericIntEventLog>(logger_);
  // The first path to ask becomes active and the next one waits. With A active and B waiting, a
  // request from C, or a repeat from A or B, changes nothing and is just logged.
  if (active_path_ == nullptr) {
    WriteLog<GenericStateChangeLog>(logger_, "Registering path as active path");
    // Set before the acknowledgement, so that anything the path reports from inside AckMakeActive
    // already passes the test in FromPath.
    active_path_ = path;
    path->AckMakeActive();
    return;
  }
  if (waiting_path_ == nullptr && path != active_path_) {
    WriteLog<GenericStateChangeLog>(logger_, "Registering path as awaiting active status");
    waiting_path_ = path;
    return;
  }
  WriteLog<GenericWarningLog>(logger_, "Event unexpected in current state");
}

void CommonMediaProxy::NotifyInactive(Path* path) {
  CmpContextLog context(logger_, "NotifyInactive", endpoint_id_, id_, controller_);
  WriteLog<GenericIntEventLog>(logger_);
  HandleNotifyInactive(path);
}

// Shared by NotifyInactive and DestroyPath, so a path that is destroyed without giving up its slot
// first still frees it in the same way.
void CommonMediaProxy::HandleNotifyInactive(Path* path) {
  if (active_path_ == nullptr) {
    WriteLog<GenericWarningLog>(logger_, "Event unexpected in current state");
    return;
  }
  if (path == active_path_) {
    WriteLog<GenericStateChangeLog>(logger_, "Clearing active path");
    // Cleared before the controller is told, so that a request it makes from inside Disconnected
    // is not relayed to the path that is leaving.
    active_path_ = nullptr;
    WriteLog<GenericAppCallLog>(logger_, "Disconnected");
    if (controller_ != nullptr) controller_->Disconnected();
    // The controller hears Disconnected for the old path before the waiting one takes over. With A
    // active and B waiting, the order is: A cleared, Disconnected, B active, then AckMakeActive to
    // B.
    if (waiting_path_ != nullptr) {
      WriteLog<GenericStateChangeLog>(logger_, "Registering waiting path as active path");
      active_path_ = waiting_path_;
      // The waiting slot is emptied before the acknowledgement, so another path may queue up while
      // the new active one reacts.
      waiting_path_ = nullptr;
      active_path_->AckMakeActive();
    }
    return;
  }
  if (path == waiting_path_) {
    WriteLog<GenericStateChangeLog>(logger_, "Clearing pending path");
    // The controller is not told, because a waiting path was never visible to it.
    waiting_path_ = nullptr;
    return;
  }
  WriteLog<GenericWarningLog>(logger_, waiting_path_ == nullptr
                                        ? "Unexpected event: not from active path"
                                        : "Unexpected event: not from active path or waiting path");
}

void CommonMediaProxy::GetCapabilities(Path* path) {
  CmpContextLog context(logger_, "GetCapabilities", endpoint_id_, id_, controller_);
  WriteLog<GenericIntEventLog>(logger_);
  WriteLog<GenericStateChangeLog>(logger_, "Adding path to list of paths awaiting caps");
  try {
    QOL::ScopedNewHandler new_handler;
    paths_awaiting_caps_.push_back(path);
  } catch (const std::bad_alloc&) {
    WriteLog<GenericErrorLog>(logger_, "Memory allocation failure");
    // The path never got into the list, so no later answer would reach it; it is refused here
    // instead.
    path->NackCapabilities(kMemoryExhausted);
    return;
  }
  // Just the first waiting path causes a request. If A and B both ask, the size is 1 and then 2,
  // the controller is asked once, and its single answer serves both.
  if (paths_awaiting_caps_.size() == 1) {
    WriteLog<GenericAppCallLog>(logger_, "GetCapabilities");
    if (controller_ != nullptr) controller_->GetCapabilities();
  }
}

void CommonMediaProxy::DestroyPath(Path* path) {
  CmpContextLog context(logger_, "DestroyPath", endpoint_id_, id_, controller_);
  WriteLog<GenericIntEventLog>(logger_);
  if (path != nullptr && (path == active_path_ || path == waiting_path_)) {
    WriteLog<GenericWarningLog>(logger_, "Unexpected event: from active path or waiting path");
    // Frees the slot while the path still exists. For the active path this tells the controller
    // and may promote the waiting path before the destruction goes on.
    HandleNotifyInactive(path);
  }
  WriteLog<GenericStateChangeLog>(logger_, "Removing path from list of paths awaiting caps");
  // Removes each occurrence, in case the path asked more than once. A pointer left behind could
  // later match a new path placed at the same address.
  paths_awaiting_caps_.remove(path);
  WriteLog<GenericStateChangeLog>(logger_, "Removing path from list of paths");
  const auto held = std::find(paths_.begin(), paths_.end(), path);
  if (held == paths_.end()) return;  // not ours: never delete what we do not own
  // Taken off the list before it is destroyed, so that calls made during destruction no longer
  // find it among the held paths.
  paths_.erase(held);
  Path::Destroy(path);
}

std::int32_t CommonMediaProxy::CreatePathAction(std::uint32_t* path_id) {
  // The id reads 0 on every failure below and is filled in at the very end.
  if (path_id != nullptr) *path_id = 0;
  Path* path = nullptr;
  const std::int32_t created = Path::Create(this, dispatcher_, logger_, &path);
  if (created != kDone) return created;
  if (path == nullptr) {
    WriteLog<GenericErrorLog>(logger_, "Path::Create returned null path");
    return kPathCreationFailed;
  }
  const std::int32_t initialised = path->Init(id_);
  if (initialised != kDone) {
    // The path is not in paths_ yet, so it is destroyed directly; DestroyPath would not find it
    // and would leave it alive.
    Path::Destroy(path);
    return initialised;
  }
  WriteLog<GenericStateChangeLog>(logger_, "Adding path to list of paths");
  try {
    QOL::ScopedNewHandler new_handler;
    paths_.push_back(path);
  } catch (const std::bad_alloc&) {
    WriteLog<GenericErrorLog>(logger_, "Memory allocation failure");
    // A path that cannot be listed has no owner, so it must be destroyed here or it would leak.
    Path::Destroy(path);
    return kMemoryExhausted;
  }
  if (path_id != nullptr) *path_id = path->GetId();
  return kDone;
}

// Halts one path at a time: the front path's Halt leads to AckHalt, which destroys that path and
// calls HaltPaths again for the next. When the list is empty, at the start or after the last path,
// PathsHalted finishes the sequence.
void CommonMediaProxy::HaltPaths() {
  if (paths_.empty()) {
    PathsHalted();
    return;
  }
  paths_.front()->Halt();
}

void CommonMediaProxy::AckHalt(Path* path) {
  CmpContextLog context(logger_, "AckHalt", endpoint_id_, id_, controller_);
  WriteLog<GenericIntEventLog>(logger_);
  // Just the front path has been told to halt, so an acknowledgement from another one must not
  // destroy it or move the sequence on.
  if (paths_.empty() || path != paths_.front()) {
    WriteLog<GenericWarningLog>(logger_, "Unexpected event: not from active path");
    return;
  }
  DestroyPath(path);
  // Comes after DestroyPath, since the front of the list must be the next path by then. If Halt
  // answers within the call, these steps nest once for each path.
  HaltPaths();
}

// ---- Owner and BAXTI actions ----

void CommonMediaProxy::HoldHaltAcknowledgements(bool hold) { Hold().on = hold; }

// Counts those still in held; proxies already moved to due by a running release are not included.
int CommonMediaProxy::HeldHaltAcknowledgements() { return static_cast<int>(Hold().held.size()); }

int CommonMediaProxy::ReleaseHaltAcknowledgements() {
  HaltAcknowledgementHold& hold = Hold();
  // Appended and not assigned, because an owner's answer may start a release inside this one, and
  // the entries still due must be kept.
  hold.due.insert(hold.due.end(), hold.held.begin(), hold.held.end());
  // Acknowledgements that arrive during the release while holding is still on collect in held
  // again and wait for the next release, so they do not prolong this loop.
  hold.held.clear();
  // An owner's answer may destroy a proxy still due, which leaves the list.
  int released = 0;
  while (!hold.due.empty()) {
    CommonMediaProxy* proxy = hold.due.front();
    // Removed before the owner is called, as the owner may destroy the proxy. Nothing in the loop
    // touches the proxy after that call.
    hold.due.erase(hold.due.begin());
    // Counts proxies taken off the list, including one that has no owner to tell.
    ++released;
    WriteLog<GenericAppCallLog>(proxy->logger_, "AckMpHalt");
    if (proxy->owner_ != nullptr) proxy->owner_->AckMpHalt();
  }
  return released;
}

void CommonMediaProxy::AckMpHalt() {
  if (Hold().on) {
    WriteLog<GenericStateChangeLog>(logger_, "Holding halt acknowledgement");
    // Keeps a plain pointer, which the destructor removes again if the proxy goes away before the
    // release.
    Hold().held.push_back(this);
    return;
  }
  WriteLog<GenericAppCallLog>(logger_, "AckMpHalt");
  // The owner may destroy this proxy from inside the call: nothing after it.
  if (owner_ != nullptr) owner_->AckMpHalt();
}

void CommonMediaProxy::AckMpInit() {
  WriteLog<GenericAppCallLog>(logger_, "AckMpInit");
  if (owner_ != nullptr) owner_->AckMpInit();
}

void CommonMediaProxy::NackMpInit(std::int32_t reason) {
  WriteLog<GenericAppCallLog>(logger_, "NackMpInit");
  if (owner_ != nullptr) owner_->NackMpInit(reason);
}

void CommonMediaProxy::NackAttachAction(std::int32_t reason) {
  WriteLog<GenericAppCallLog>(logger_, "NackAttach");
  if (controller_ != nullptr) controller_->NackAttach(reason);
}

void CommonMediaProxy::LogBaxtiCall(const char* name) { WriteLog<GenericBaxtiCallLog>(logger_, name); }

void CommonMediaProxy::AttachAction() {
  LogBaxtiCall("Attach");
  // A proxy without a registered endpoint is handled as if BAXTI had refused the call, so both
  // cases share the reporting below.
  const std::int32_t result = baxti_endpoint_ != nullptr ? baxti_endpoint_->Attach(id_) : kNotAllowed;
  if (result == kDone) return;
  WriteLog<BaxtiErrorLog>(logger_, "Attach", result);
  // Passes a failed call through the handler that also serves BAXTI's own refusal, so the
  // controller sees one kind of answer for both.
  NackAttach(result);
}

void CommonMediaProxy::Register() {
  LogBaxtiCall("Register");
  const std::int32_t result =
      baxti_endpoint_ != nullptr ? baxti_endpoint_->Register(id_, type_, endpoint_id_) : kNotAllowed;
  if (result == kDone) return;
  WriteLog<BaxtiErrorLog>(logger_, "Register", result);
  // A failed call ends in the same handler as a refusal that BAXTI sends later through
  // OnEndpointNackRegister.
  NackRegister(result);
}

void CommonMediaProxy::Unregister(std::int32_t reason) {
  LogBaxtiCall("Unregister");
  const std::int32_t result = baxti_endpoint_ != nullptr ? baxti_endpoint_->Unregister(id_, reason) : kNotAllowed;
  // A failure is logged and goes no further; neither owner nor controller is told from here.
  if (result != kDone) WriteLog<BaxtiErrorLog>(logger_, "Unregister", result);
}

}  // namespace EPF
