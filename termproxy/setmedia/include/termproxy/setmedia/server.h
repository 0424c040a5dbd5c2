#pragma once
// The terminal proxy server object: the set side's root. It creates and owns
// the media-proxy framework around the set-table lock, answers the
// framework's server slots, owns one set proxy per set index and keeps, per
// index, the physical set created for it. The core reaches it only through
// the MPM functions (termproxy/pelivox/mpm.h).
//
// Media proxies whose halt was acknowledged, whose creation was refused or
// that were made for an invalid set type are never destroyed inside the
// proxy's own upcall: they are listed here and destroyed when the outermost
// hold of the set-table lock taken through the server's lock object (an MPM
// call or a framework callback) ends.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/interfaces.h"
#include "objectlayer/lock.h"
#include "outside/baxti.h"
#include "platform/sync.h"

namespace kvt::vorx {

class tPelivoxSetProxy;
class tPhysicalSet;

// The framework's lock: the set-table lock, counting its holds so that the
// outermost release can first run the deferred destructions.
class SetTableCriticalSection final : public QOL::CriticalSection, private QOL::NonCopyable {
 public:
  SetTableCriticalSection(sync::RecursiveLock* section, std::function<void()> on_outermost_release);
  void Lock() override;
  std::uint32_t OwnerThread() override { return wrapped_.OwnerThread(); }
  void Unlock() override;

 private:
  QOL::WindowsCriticalSection wrapped_;
  std::function<void()> on_outermost_release_;
  int depth_ = 0;  // holds through this object, by the owning thread
};

class tPelivoxTerminalProxyServer final : public EPF::ServerIface {
 public:
  tPelivoxTerminalProxyServer();
  ~tPelivoxTerminalProxyServer() override;

  // The framework's slots.
  void FatalError() override;
  void BaxtiOffline() override;
  void BaxtiReady() override;
  void InitializationFailed(std::int32_t result) override;

  // Everything below is called with the set-table lock held.
  // 0, 8, 87 or the framework's creation result.
  int Initialize(sync::RecursiveLock* section, std::uint32_t count);
  // Destroys every media proxy still held, then the framework (called
  // without the lock: the framework stops BAXTI first). 0.
  int Teardown();
  int RegisterSet(int index, std::uint16_t stnx, std::int32_t set_type, const StreamAddress& first,
                  const StreamAddress& second, const std::uint8_t* hwid, std::int32_t local,
                  const sockaddr_in& netmask, const char* pre_nat_local_address);
  int DeregisterSet(int index);

  EPF::EndpointProxyFrameworkIface* GetFramework() const { return framework_; }
  // Null while not initialised; callers pass indices below 92.
  tPelivoxSetProxy* GetSetProxy(int index) const;
  tPhysicalSet* GetPhysicalSet(int index) const;
  // 0, or 13 when the entry is already in the wanted state.
  int PhysicalSetCreated(int index, tPhysicalSet* physical_set);
  int PhysicalSetDeleted(int index);
  // 0, 13 when not initialised, 87 when either set proxy has no physical set.
  int SwapPhysicalSets(int a, int b);
  // The other set of this server (on line or in a call) whose media address
  // is `address`; null when none.
  tPhysicalSet* FindSetByMediaAddress(const StreamAddress& address, int excluded_index) const;

  // The lock object (null while not initialised): hold it, not the bare
  // set-table lock, so that deferred destructions run when it is released.
  QOL::CriticalSection* GetLock() const { return lock_.get(); }
  bool IsInitialised() const { return initialised_; }
  bool IsReady() const { return ready_; }
  std::uint32_t GetClientCount() const { return client_count_; }

  // Lists a media proxy for destruction once the outermost hold ends.
  void DestroyEndpointMediaProxyLater(EPF::EndpointMediaProxyIface* proxy);
  std::size_t PendingDestructions() const { return pending_destructions_.size(); }
  // Destroys what is listed (under the lock); a nested call does nothing.
  void RunPendingDestructions();

 private:
  std::unique_ptr<SetTableCriticalSection> lock_;
  EPF::EndpointProxyFrameworkIface* framework_ = nullptr;
  std::uint32_t client_count_ = 0;
  bool initialised_ = false;
  bool ready_ = false;
  std::vector<std::unique_ptr<tPelivoxSetProxy>> set_proxies_;
  std::vector<tPhysicalSet*> physical_sets_;
  std::vector<EPF::EndpointMediaProxyIface*> pending_destructions_;
  bool destroying_ = false;
};

// The one server of the process.
tPelivoxTerminalProxyServer& TerminalProxyServer();

}  // namespace kvt::vorx
