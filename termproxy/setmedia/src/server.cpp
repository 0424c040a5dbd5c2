// The terminal proxy server object: start and stop of the media objects,
// the framework's server slots, the physical-set table and the deferred
// destruction of media proxies.

#include "termproxy/setmedia/server.h"

#include <arpa/inet.h>

#include <new>
#include <utility>

#include "framework/framework.h"
#include "termproxy/diag/log.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/setmedia/physical_set.h"
#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/setmedia/set_side_log.h"

namespace kvt::vorx {

// Runs the media side of the terminal proxy: one set proxy per client index, a parallel table of
// physical set pointers, the framework, and a lock wrapped around the caller's section. Initialize
// builds them and opens registration; Teardown closes it again and takes the parts down in the
// order the framework needs. Set proxies list their finished media proxies here, and the lock
// destroys those on its outermost release, once nested holders have finished. Framework failures
// clear the ready flag and end VORX.
SetTableCriticalSection::SetTableCriticalSection(sync::RecursiveLock* section,
                                                 std::function<void()> on_outermost_release)
    : wrapped_(section), on_outermost_release_(std::move(on_outermost_release)) {}

// The depth changes only while the wrapped lock is held, so it needs no protection of its own. It
// counts holds taken through this object: locking the underlying section directly neither raises
// it nor sets off the deferred work.
void SetTableCriticalSection::Lock() {
  wrapped_.Lock();
  ++depth_;
}

void SetTableCriticalSection::Unlock() {
  // Still held while the deferred work runs; its own holds are nested.
  if (depth_ == 1 && on_outermost_release_) on_outermost_release_();
  // Lowered only after the callback. A Lock and Unlock inside it take the depth from 1 to 2 and
  // back, so the test for 1 fails there; lowered first, the depth would go from 0 to 1 and the
  // callback would start again.
  --depth_;
  wrapped_.Unlock();
}

namespace {

// The failure callbacks end VORX through their fatal line; where that line
// cannot end it (LoggingLevel 0, or no log yet) the server ends it itself: a
// VORX without its media library would take calls that never get a voice.
void EndUnlessFatalLineDid() {
  if (LoggingLevel < 1 || !LogRegistered()) EndVorxForMediaFailure();
}

}  // namespace

tPelivoxTerminalProxyServer::tPelivoxTerminalProxyServer() = default;

tPelivoxTerminalProxyServer::~tPelivoxTerminalProxyServer() {
  if (framework_ != nullptr || lock_ != nullptr) Teardown();
  // Teardown leaves the set proxies in place. They go here, while the server's other members still
  // exist for anything that reaches back through the server pointer.
  for (auto& proxy : set_proxies_) proxy.reset();
}

void tPelivoxTerminalProxyServer::FatalError() {
  ready_ = false;
  SetSideLog(1, kSevFatal, "EPF fatal error: shutting down\r\n");
  EndUnlessFatalLineDid();
}

void tPelivoxTerminalProxyServer::BaxtiOffline() {
  SetSideLog(1, kSevFatal, "BAXTI Offline -> Shutting Down\r\n");
  ready_ = false;
  EndUnlessFatalLineDid();
}

void tPelivoxTerminalProxyServer::BaxtiReady() {
  // Ignored until Initialize has finished and again once Teardown has begun.
  if (!initialised_) return;
  SetSideLog(5, kSevInfo, "BAXTI ready notification from EPF received\r\n");
  for (auto& proxy : set_proxies_) {
    if (proxy) proxy->ReadyNotification();
  }
  ready_ = true;
}

void tPelivoxTerminalProxyServer::InitializationFailed(std::int32_t result) {
  ready_ = false;
  SetSideLog(1, kSevFatal, "EPF Initialization failed: shutting down %08x\r\n", static_cast<unsigned>(result));
  EndUnlessFatalLineDid();
}

// Returns 0 once Init has been called. A failure inside Init is dealt with by InitializationFailed
// and does not show in this result.
int tPelivoxTerminalProxyServer::Initialize(sync::RecursiveLock* section, std::uint32_t count) {
  if (section == nullptr || count == 0) return err::kInvalidParameter;
  // A second start would leak the first framework; stop it first.
  if (initialised_ || framework_ != nullptr) return err::kInvalidData;
  SetSideLog(1, kSevInfo, "VORX Media object initialized for %d clients\r\n", static_cast<int>(count));
  // A teardown or a start that ran out of memory leaves old set proxies behind; they are dropped
  // so that each index begins with a fresh one.
  set_proxies_.clear();
  physical_sets_.clear();
  pending_destructions_.clear();
  client_count_ = count;
  set_proxies_.resize(count);
  physical_sets_.assign(count, nullptr);
  for (std::uint32_t i = 0; i < count; ++i) {
    physical_sets_[i] = nullptr;
    set_proxies_[i].reset(new (std::nothrow) tPelivoxSetProxy(this, static_cast<int>(i)));
    if (!set_proxies_[i]) {
      SetSideLog(1, kSevFatal, "VORX Media object ran out of memory for client %d\r\n", static_cast<int>(i));
      return err::kNotEnoughMemory;
    }
  }
  // Made before the framework, which is given a pointer to it. The callback may capture this
  // because the server owns the lock.
  lock_.reset(new (std::nothrow) SetTableCriticalSection(section, [this] { RunPendingDestructions(); }));
  if (!lock_) return err::kNotEnoughMemory;
  const std::int32_t created = EPF::CreateEndpointProxyFramework("VORX", this, lock_.get(), &framework_);
  if (created != 0) {
    SetSideLog(1, kSevFatal, "VORX Media object failed to instantiate EPF: %08x\r\n", static_cast<unsigned>(created));
    return created;
  }
  {
    // Init expects the lock it was given held; a failure arrives through
    // InitializationFailed before Init returns.
    QOL::ScopedCriticalSectionLock hold(lock_.get());
    framework_->Init();
  }
  initialised_ = true;
  return 0;
}

int tPelivoxTerminalProxyServer::Teardown() {
  SetSideLog(1, kSevInfo, "VORX Media object teardown\r\n");
  // Cleared first, so that RegisterSet, DeregisterSet and GetSetProxy refuse work while the parts
  // go away.
  initialised_ = false;
  if (framework_ != nullptr && lock_ != nullptr) {
    // Every media proxy still held goes before the framework, which
    // counts them; each one that BAXTI still knows unregisters itself.
    QOL::ScopedCriticalSectionLock hold(lock_.get());
    for (auto& proxy : set_proxies_) {
      if (!proxy) continue;
      // This only lists the proxy. If the hold is the outermost one, its release at the end of the
      // block runs the destructions, while framework_ is still set.
      if (EPF::EndpointMediaProxyIface* emp = proxy->ReleaseMediaProxy()) DestroyEndpointMediaProxyLater(emp);
    }
  }
  if (framework_ != nullptr) {
    // Without the lock: the framework stops BAXTI, whose thread may be
    // waiting for it.
    EPF::DestroyEndpointProxyFramework(framework_);
    framework_ = nullptr;
  }
  // Without a framework nothing can destroy what is still listed, so the pointers are just
  // forgotten.
  pending_destructions_.clear();
  // The lock goes after the framework that was using it.
  lock_.reset();
  return 0;
}

int tPelivoxTerminalProxyServer::RegisterSet(int index, std::uint16_t stnx, std::int32_t set_type,
                                             const StreamAddress& first, const StreamAddress& second,
                                             const std::uint8_t* hwid, std::int32_t local, const sockaddr_in& netmask,
                                             const char* pre_nat_local_address) {
  if (!initialised_ || index < 0 || static_cast<std::uint32_t>(index) >= client_count_) return 1;
  // Register takes set_type before stnx, the reverse of this method's order. Both are integers, so
  // a mix-up would still compile.
  return set_proxies_[static_cast<std::size_t>(index)]->Register(set_type, stnx, first, second, index, hwid, local,
                                                                 netmask, pre_nat_local_address);
}

int tPelivoxTerminalProxyServer::DeregisterSet(int index) {
  if (!initialised_) {
    SetSideLog(5, kSevInfo, "MPM Set Deregistration attempt while not initialized\r\n");
    return 1;
  }
  if (index < 0 || static_cast<std::uint32_t>(index) >= client_count_) return 1;
  SetSideLog(1, kSevInfo, "MPM Deregistering set %d\r\n", index);
  // A result of 0 does not mean the media proxy is gone: it may still be halting, and AckMpHalt
  // finishes the work later.
  const int result = set_proxies_[static_cast<std::size_t>(index)]->Deregister();
  SetSideLog(5, kSevInfo, "MPM DONE Deregistering set %d\r\n", index);
  return result;
}

tPelivoxSetProxy* tPelivoxTerminalProxyServer::GetSetProxy(int index) const {
  if (!initialised_ || index < 0 || static_cast<std::size_t>(index) >= set_proxies_.size()) return nullptr;
  return set_proxies_[static_cast<std::size_t>(index)].get();
}

// The table only borrows its pointers; the set proxy holding a physical set owns and deletes it.
tPhysicalSet* tPelivoxTerminalProxyServer::GetPhysicalSet(int index) const {
  if (!initialised_ || index < 0 || static_cast<std::size_t>(index) >= physical_sets_.size()) return nullptr;
  return physical_sets_[static_cast<std::size_t>(index)];
}

int tPelivoxTerminalProxyServer::PhysicalSetCreated(int index, tPhysicalSet* physical_set) {
  if (index < 0 || static_cast<std::size_t>(index) >= physical_sets_.size()) return err::kInvalidParameter;
  tPhysicalSet*& entry = physical_sets_[static_cast<std::size_t>(index)];
  // An occupied entry keeps its first pointer, so a replacement must be preceded by
  // PhysicalSetDeleted.
  if (entry != nullptr) {
    SetSideLog(1, kSevInfo, "Physical set %d already created\r\n", index);
    return err::kInvalidData;
  }
  SetSideLog(1, kSevInfo, "Physical set %d created\r\n", index);
  entry = physical_set;
  return 0;
}

// Works without initialised_, so a set deleted during Teardown can still clear its entry.
int tPelivoxTerminalProxyServer::PhysicalSetDeleted(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= physical_sets_.size()) return err::kInvalidParameter;
  tPhysicalSet*& entry = physical_sets_[static_cast<std::size_t>(index)];
  if (entry == nullptr) {
    SetSideLog(1, kSevInfo, "Physical set %d already deleted\r\n", index);
    return err::kInvalidData;
  }
  SetSideLog(1, kSevInfo, "Physical set %d deleted\r\n", index);
  entry = nullptr;
  return 0;
}

// Exchanges only what the two proxies hold; physical_sets_ stays ordered by the index each set was
// created for. After swapping 3 and 5, proxy 3 holds the set made for 5, yet GetPhysicalSet(5)
// still returns that set. If either proxy lacks a set, nothing changes.
int tPelivoxTerminalProxyServer::SwapPhysicalSets(int a, int b) {
  if (!initialised_) return err::kInvalidData;
  SetSideLog(2, kSevInfo, "Swapping physical sets for Set Proxies %d and %d\r\n", a, b);
  tPelivoxSetProxy* proxy_a = GetSetProxy(a);
  tPelivoxSetProxy* proxy_b = GetSetProxy(b);
  tPhysicalSet* set_a = proxy_a != nullptr ? proxy_a->GetPhysicalSet() : nullptr;
  tPhysicalSet* set_b = proxy_b != nullptr ? proxy_b->GetPhysicalSet() : nullptr;
  if (set_a != nullptr && set_b != nullptr) {
    proxy_a->SetPhysicalSet(set_b);
    proxy_b->SetPhysicalSet(set_a);
    return 0;
  }
  SetSideLog(1, kSevInfo, "Failed to swap physical sets: %08lx %08lx\r\n",
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(set_a)),
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(set_b)));
  return err::kInvalidParameter;
}

tPhysicalSet* tPelivoxTerminalProxyServer::FindSetByMediaAddress(const StreamAddress& address,
                                                                 int excluded_index) const {
  // The address is put in host order for this line only. The match below compares raw values, so
  // the caller must pass the same byte order the sets store.
  SetSideLog(3, kSevInfo, "Finding set by media address and port %08x:%d excluding %d\r\n",
             static_cast<unsigned>(ntohl(address.ipAddress)), address.dataPort, excluded_index);
  for (std::size_t i = 0; i < physical_sets_.size(); ++i) {
    tPhysicalSet* candidate = physical_sets_[i];
    if (candidate == nullptr) continue;
    // An index beyond SetTable counts as free and is therefore skipped.
    const std::int16_t state = i < SetTable.size() ? SetTable[i].state : set_state::kFree;
    if (state != set_state::kOnLine && state != set_state::kInCall) continue;
    // The exclusion goes by the set's own index, so a caller can leave itself out of the search.
    if (candidate->GetOwnSetIndex() == excluded_index) continue;
    const StreamAddress& own = candidate->GetSecondAddress();
    if (own.ipAddress != address.ipAddress || own.dataPort != address.dataPort) continue;
    SetSideLog(3, kSevInfo, "Found matching set: %d\r\n", static_cast<int>(i));
    return candidate;
  }
  return nullptr;
}

// Takes over the proxy, which then waits for the next outermost release of the lock. Null is
// accepted so that the result of ReleaseMediaProxy can be passed straight in.
void tPelivoxTerminalProxyServer::DestroyEndpointMediaProxyLater(EPF::EndpointMediaProxyIface* proxy) {
  if (proxy != nullptr) pending_destructions_.push_back(proxy);
}

void tPelivoxTerminalProxyServer::RunPendingDestructions() {
  // A call made from inside a destruction returns here; whatever it listed is picked up by the
  // loop already running.
  if (destroying_ || framework_ == nullptr) return;
  destroying_ = true;
  while (!pending_destructions_.empty()) {
    EPF::EndpointMediaProxyIface* proxy = pending_destructions_.back();
    // Removed before it is destroyed, so the list is consistent if the destruction adds entries.
    pending_destructions_.pop_back();
    framework_->DestroyEndpointMediaProxy(proxy);
  }
  destroying_ = false;
}

tPelivoxTerminalProxyServer& TerminalProxyServer() {
  // Never destroyed: BAXTI's thread and the emulator may outlive any static
  // order at exit; shutdown stops everything through MpmShutdown first.
  static tPelivoxTerminalProxyServer* const server = new tPelivoxTerminalProxyServer();
  return *server;
}

}  // namespace kvt::vorx
