// The set proxy's registration machine and the elements' accessors.
//
// Each handler stores its next state before any call that can come back
// into it (the framework answers some calls at once, from inside them), and
// a media proxy that is done with is listed with the server, never destroyed
// inside its own upcall.

#include "termproxy/setmedia/set_proxy.h"

#include <cstring>

#include "framework/results.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/setmedia/physical_set.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/setmedia/set_side_log.h"

namespace kvt::vorx {

// ---- The elements' accessors ---------------------------------------------------

tPelivoxTerminalProxyServer* tSetProxyElement::GetServer() const { return set_proxy_->GetServer(); }
// The accessors ask the set proxy on each call and keep no copy, so after a swap the elements work
// with the new physical set at once. They need a non-null set_proxy_.
tPhysicalSet* tSetProxyElement::GetPhysicalSet() const { return set_proxy_->GetPhysicalSet(); }
// Null until a physical set has been made and again after it is deleted, so callers must check;
// the two address accessors behave the same way.
CapSet* tSetProxyElement::GetCapabilities() const {
  tPhysicalSet* set = GetPhysicalSet();
  return set != nullptr ? set->GetCapabilities() : nullptr;
}
// The result points at what the physical set returns by reference, so it must not be kept beyond
// the life of that set.
const StreamAddress* tSetProxyElement::GetFirstAddress() const {
  tPhysicalSet* set = GetPhysicalSet();
  return set != nullptr ? &set->GetFirstAddress() : nullptr;
}
const StreamAddress* tSetProxyElement::GetSecondAddress() const {
  tPhysicalSet* set = GetPhysicalSet();
  return set != nullptr ? &set->GetSecondAddress() : nullptr;
}
tPelivoxSetMediaController* tSetProxyElement::GetController() const { return set_proxy_->GetController(); }
tOutboundStream* tSetProxyElement::GetOutboundStream() const { return set_proxy_->GetOutboundStream(); }
tInboundStream* tSetProxyElement::GetInboundStream() const { return set_proxy_->GetInboundStream(); }
tOutboundStreamArbitrator* tSetProxyElement::GetArbitrator() const { return set_proxy_->GetArbitrator(); }
tAudioStreamReporter* tSetProxyElement::GetReporter() const { return set_proxy_->GetReporter(); }

// ---- The set proxy -------------------------------------------------------------

namespace {

// Indexed by the state value, so the order must follow the state constants. Unexpected does no
// range check: its callers first establish a known state, by a switch case or KnownState.
const char* const kStateNames[] = {"NoEmp", "Psp_CreatingEmp", "Psp_EmpCreated", "Psp_DestroyingEmp"};

// A line of this proxy: its format's one conversion is the set index.
#define KVT_SET_PROXY_LINE(format) SetSideLog(1, kSevInfo, format, set_index_)

// "[tPelivoxSetProxy::<operation>:<index>] Unexpected reception of <operation> in <state> state".
void Unexpected(const char* operation, int index, std::int32_t state) {
  SetSideLog(1, kSevInfo, "[tPelivoxSetProxy::%s:%d] Unexpected reception of %s in %s state\r\n", operation, index,
             operation, kStateNames[state]);
}

void UnknownState(const char* operation, int index, std::int32_t state) {
  SetSideLog(1, kSevInfo, "[tPelivoxSetProxy::%s:%d] Set Registration unknown state %d\r\n", operation, index,
             static_cast<int>(state));
}

// The bounds match the four entries of kStateNames; a new state needs both changed.
bool KnownState(std::int32_t state) { return state >= 0 && state <= 3; }

}  // namespace

tPelivoxSetProxy::tPelivoxSetProxy(tPelivoxTerminalProxyServer* server, int set_index)
    : server_(server),
      set_index_(set_index),
      controller_(this),
      outbound_(this),
      inbound_(this),
      arbitrator_(this),
      reporter_(this) {}

// The media proxy is not destroyed here; Teardown takes it out beforehand with ReleaseMediaProxy.
tPelivoxSetProxy::~tPelivoxSetProxy() { delete physical_set_; }

void tPelivoxSetProxy::DisconnectOwnSet() {
  // Initialize does not limit its count to kMaxSets, so a larger index can occur and is skipped.
  if (set_index_ >= 0 && set_index_ < kMaxSets) DisconnectSet(&SetTable[static_cast<std::size_t>(set_index_)]);
}

void tPelivoxSetProxy::DeletePhysicalSet(const char* operation) {
  if (physical_set_ == nullptr) {
    SetSideLog(1, kSevInfo, "[tPelivoxSetProxy::%s:%d] Physical set NULL for set id %d\r\n", operation, set_index_,
               set_index_);
    return;
  }
  // After a swap the set held is another index's: the server's entry of
  // the index it was created for is the one that points at it.
  const int created_for = physical_set_->GetOwnSetIndex();
  delete physical_set_;
  physical_set_ = nullptr;
  // If proxies 3 and 5 were swapped, proxy 3 deletes the set made for 5 and entry 5 is cleared.
  // Using set_index_ would clear entry 3, whose set is still alive in proxy 5.
  server_->PhysicalSetDeleted(created_for);
}

// Hands the media proxy to the caller, who must list it for destruction. A second call returns
// null.
EPF::EndpointMediaProxyIface* tPelivoxSetProxy::ReleaseMediaProxy() {
  EPF::EndpointMediaProxyIface* proxy = media_proxy_;
  media_proxy_ = nullptr;
  controller_side_ = nullptr;
  // The controller must not reach a media proxy that is about to go.
  if (proxy != nullptr) controller_.SetEmpIface(nullptr);
  return proxy;
}

// Returns 1 for a duplicate and leaves the stored values alone. A result of 0 means the request
// was taken, not that media is ready; that comes with AckMpInit.
int tPelivoxSetProxy::Register(std::int32_t set_type, std::uint16_t stnx, const StreamAddress& first,
                               const StreamAddress& second, int registered_index, const std::uint8_t* hwid,
                               std::int32_t local, const sockaddr_in& netmask, const char* pre_nat_local_address) {
  if (registered_) {
    KVT_SET_PROXY_LINE("[tPelivoxSetProxy::Register:%d] set already registered\r\n");
    return 1;
  }
  // The values are stored before the state is looked at because a Register that arrives during a
  // halt is carried out later, by AckMpHalt, from these fields.
  registered_ = true;
  stnx_ = stnx;
  set_type_ = set_type;
  first_address_ = first;
  second_address_ = second;
  registered_index_ = registered_index;
  std::memset(hwid_, 0, sizeof hwid_);
  // Reads sizeof hwid_ bytes, so a non-null hwid must point to at least that many.
  if (hwid != nullptr) std::memcpy(hwid_, hwid, sizeof hwid_);
  local_ = local;
  netmask_ = netmask;
  std::memset(pre_nat_local_address_, 0, sizeof pre_nat_local_address_);
  // Copies exactly 8 bytes whatever they hold, so the source must be at least that long.
  if (pre_nat_local_address != nullptr) std::memcpy(pre_nat_local_address_, pre_nat_local_address, 8);
  KVT_SET_PROXY_LINE("[tPelivoxSetProxy::Register:%d]\r\n");
  switch (state_) {
    case kNoEmp: {
      // A deregistration that waited for an earlier creation is over.
      destroy_pending_ = false;
      state_ = kCreatingEmp;
      // On a 0 result the state is left alone: AckMpInit or NackMpInit may already have run inside
      // this call and moved it on.
      const int result = CreateEndpointMediaProxy();
      if (result != 0) {
        state_ = kNoEmp;
        registered_ = false;
        DisconnectOwnSet();
      }
      return result;
    }
    case kEmpCreated:
      KVT_SET_PROXY_LINE("[tPelivoxSetProxy::Register:%d] Unexpected reception of Register while in EmpCreated state\r\n");
      return 0;
    default:
      // Creating or halting: the flag stays set, so a halt under way ends
      // in a new media proxy.
      UnknownState("Register", set_index_, state_);
      return 0;
  }
}

// Returns 0 in every state, including those where there is nothing to deregister.
int tPelivoxSetProxy::Deregister() {
  KVT_SET_PROXY_LINE("[tPelivoxSetProxy::Deregister:%d]\r\n");
  switch (state_) {
    case kNoEmp: Unexpected("Deregister", set_index_, state_); break;
    case kCreatingEmp:
      registered_ = false;
      // A creation under way is left to finish, and AckMpInit then halts it. If Register comes in
      // between, this flag stays set: the first proxy is still halted, AckMpHalt finds registered_
      // true and creates another with the newer values.
      destroy_pending_ = true;
      break;
    case kEmpCreated:
      registered_ = false;
      state_ = kDestroyingEmp;
      DestroyEndpointMediaProxy();
      break;
    // Cancels the new creation that a Register during the halt had asked for.
    case kDestroyingEmp: registered_ = false; break;
    default: UnknownState("Deregister", set_index_, state_); break;
  }
  return 0;
}

void tPelivoxSetProxy::AckMpInit() {
  KVT_SET_PROXY_LINE("[tPelivoxSetProxy::AckMpInit:%d]\r\n");
  switch (state_) {
    case kCreatingEmp:
      if (destroy_pending_) {
        destroy_pending_ = false;
        state_ = kDestroyingEmp;
        DestroyEndpointMediaProxy();
      } else {
        state_ = kEmpCreated;
        // The elements go back to their starting states before the controller gets its interface,
        // so nothing from an earlier registration is left when it begins to use it.
        ResetElements();
        controller_.SetEmpIface(controller_side_);
      }
      break;
    case kNoEmp:
    case kEmpCreated:
    case kDestroyingEmp: Unexpected("AckMpInit", set_index_, state_); break;
    default: UnknownState("AckMpInit", set_index_, state_); break;
  }
}

void tPelivoxSetProxy::NackMpInit(std::int32_t reason) {
  KVT_SET_PROXY_LINE("[tPelivoxSetProxy::NackMpInit:%d]\r\n");
  if (!KnownState(state_)) return UnknownState("NackMpInit", set_index_, state_);
  if (state_ != kCreatingEmp) return Unexpected("NackMpInit", set_index_, state_);
  SetSideLog(1, kSevInfo, "[tPelivoxSetProxy::NackMpInit:%d] Failed to create EMP with cause: %d\r\n", set_index_,
             static_cast<int>(reason));
  // A Register accepted while this creation was running is dropped as well; nothing retries it
  // from here.
  registered_ = false;
  destroy_pending_ = false;
  state_ = kNoEmp;
  // The physical set was made before Init, so a refused Init has one to remove. The test avoids
  // the log line DeletePhysicalSet writes for a missing set.
  if (physical_set_ != nullptr) DeletePhysicalSet("NackMpInit");
  server_->DestroyEndpointMediaProxyLater(ReleaseMediaProxy());
  DisconnectOwnSet();
}

void tPelivoxSetProxy::AckMpHalt() {
  KVT_SET_PROXY_LINE("[tPelivoxSetProxy::AckMpHalt:%d]\r\n");
  if (!KnownState(state_)) return UnknownState("AckMpHalt", set_index_, state_);
  if (state_ != kDestroyingEmp) return Unexpected("AckMpHalt", set_index_, state_);
  destroy_pending_ = false;
  // Goes even when a registration is waiting, since the next physical set is built from the newly
  // stored values.
  DeletePhysicalSet("AckMpHalt");
  // The halted proxy goes once its upcall is over.
  server_->DestroyEndpointMediaProxyLater(ReleaseMediaProxy());
  // True here when Register arrived during the halt.
  if (registered_) {
    state_ = kCreatingEmp;
    // ReleaseMediaProxy has to come earlier, because this call overwrites media_proxy_ and would
    // lose the old pointer.
    if (CreateEndpointMediaProxy() != 0) {
      state_ = kNoEmp;
      registered_ = false;
      DisconnectOwnSet();
    }
  } else {
    state_ = kNoEmp;
  }
}

// Builds the media proxy, then the physical set, then calls Init. A failure before Init returns
// nonzero with the media proxy already listed for destruction, so callers only have to restore the
// state and flags.
int tPelivoxSetProxy::CreateEndpointMediaProxy() {
  EPF::EndpointProxyFrameworkIface* framework = server_->GetFramework();
  if (framework == nullptr) return 1;
  const std::int32_t created =
      framework->CreateEndpointMediaProxy(1, this, &controller_, &media_proxy_, &controller_side_);
  if (created != 0) return created;
  std::unique_ptr<tPhysicalSet> made = MakePhysicalSet(set_type_, first_address_, second_address_, registered_index_,
                                                       set_index_, hwid_, local_, netmask_, pre_nat_local_address_);
  if (!made) {
    // Tells lack of memory from an unsupported type, since MakePhysicalSet returns null in both
    // cases. A type added there must be added here too, or running out of memory for it is
    // reported as an invalid type.
    const bool known = set_type_ == 2 || set_type_ == 3 || set_type_ == 4 || set_type_ == 7 || set_type_ == 32;
    if (known) {
      server_->DestroyEndpointMediaProxyLater(ReleaseMediaProxy());
      return err::kNotEnoughMemory;
    }
    SetSideLog(1, kSevInfo, "[tPelivoxSetProxy::CreateEndpointMediaProxy] Invalid set type %d\r\n",
               static_cast<int>(set_type_));
    // Never initialised, so BAXTI does not know it: it goes at once the
    // call is over.
    server_->DestroyEndpointMediaProxyLater(ReleaseMediaProxy());
    return 1;
  }
  // The old set goes only once the new one exists, and before PhysicalSetCreated, which refuses an
  // occupied entry.
  if (physical_set_ != nullptr) DeletePhysicalSet("CreateEndpointMediaProxy");
  physical_set_ = made.release();
  // Must precede Init: a refusal can arrive inside it, and NackMpInit then deletes the set and
  // clears its entry.
  server_->PhysicalSetCreated(set_index_, physical_set_);
  // The framework may answer at once, from inside Init.
  media_proxy_->Init(stnx_);
  return 0;
}

void tPelivoxSetProxy::DestroyEndpointMediaProxy() {
  if (media_proxy_ == nullptr) {
    KVT_SET_PROXY_LINE("[tPelivoxSetProxy::DestroyEndpointMediaProxy:%d] pEmpIfaceForEndpointProxy is NULL\r\n");
    return;
  }
  // Only starts the halt; the proxy stays held until AckMpHalt releases it.
  media_proxy_->Halt();
}

void tPelivoxSetProxy::ResetElements() {
  controller_.Reset();
  outbound_.Reset();
  inbound_.Reset();
  arbitrator_.Reset();
  reporter_.Reset();
}

// The previous set is not deleted, because in a swap the other proxy takes it over. Any other
// caller must first find an owner for it.
int tPelivoxSetProxy::SetPhysicalSet(tPhysicalSet* physical_set) {
  if (physical_set == nullptr) {
    KVT_SET_PROXY_LINE("[tPelivoxSetProxy::SetPhysicalSet:%d] New physical set is NULL\r\n");
    return err::kInvalidParameter;
  }
  physical_set_ = physical_set;
  return 0;
}

int tPelivoxSetProxy::IsMediaConnected() const { return controller_.IsConnected(); }

int tPelivoxSetProxy::GetNegotiatedParameters(tMediaParameters* parameters) const {
  if (parameters == nullptr) return err::kInvalidParameter;
  *parameters = controller_.GetNegotiatedMediaParameters();
  return 0;
}

int tPelivoxSetProxy::GetWideband(std::int32_t* wideband) const {
  if (wideband == nullptr) return err::kInvalidParameter;
  *wideband = controller_.GetWideband();
  return 0;
}

int tPelivoxSetProxy::TransducerChange(char code) {
  // The controller gets its interface only in AckMpInit, so earlier changes are dropped, still
  // with result 0.
  if (state_ != kEmpCreated) return 0;
  // 'E' disconnects all transducers at once; other codes go to the controller unchecked.
  if (code == 'E') {
    controller_.DisconnectAllTransducers();
  } else {
    controller_.TransducerChange(code);
  }
  return 0;
}

}  // namespace kvt::vorx
