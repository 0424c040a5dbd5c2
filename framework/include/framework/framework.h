#pragma once
// The framework object: the one media-proxy framework of the program. The
// server creates it through CreateEndpointProxyFramework, initialises it,
// asks it for media proxies and destroys it at shutdown. It owns the BAXTI
// dispatcher and the logger, counts the media proxies it handed out, and
// passes BAXTI's readiness, loss and fatal errors up to the server.

#include <cstdint>
#include <exception>
#include <string>

#include "framework/dispatcher.h"
#include "framework/interfaces.h"
#include "framework/logger.h"
#include "objectlayer/lock.h"

namespace EPF {

inline constexpr char kVersion[] = "36.30.0.5";

class EndpointProxyFramework final : public ServerIfaceForBaxti,
                                     public EndpointProxyFrameworkIface,
                                     private QOL::NonCopyable {
 public:
  // The lock is the server's (in VORX the set-table lock, wrapped); it
  // becomes the global lock at Init. Server and lock are borrowed.
  EndpointProxyFramework(std::string name, ServerIface* server, QOL::CriticalSection* lock);
  // The same, with a dispatcher and a logger of the caller's in use; the
  // owned ones are still built.
  EndpointProxyFramework(std::string name, ServerIface* server, QOL::CriticalSection* lock,
                         BaxtiDispatcherBase* dispatcher, LoggerIface* logger);
  // Call it without holding the lock: BAXTI is stopped first, and it waits
  // for a callback that may be waiting for the lock.
  ~EndpointProxyFramework() override;

  std::int32_t CreateEndpointMediaProxy(std::int32_t type, EndpointProxyIface* owner,
                                        EndpointMediaControllerIface* controller, EndpointMediaProxyIface** proxy,
                                        EmpIfaceForEndpointMediaController** controller_side) override;
  std::int32_t CreateResourceMediaProxy(std::int32_t type, ResourceProxyIface* owner,
                                        ResourceMediaControllerIface* controller, ResourceMediaProxyIface** proxy,
                                        RmpIfaceForResourceMediaController** controller_side) override;
  void DestroyEndpointMediaProxy(EndpointMediaProxyIface* proxy) override;
  void DestroyResourceMediaProxy(ResourceMediaProxyIface* proxy) override;
  void Init() override;

  void FatalError(const std::exception& caught) override;
  void BaxtiOffline() override;
  void BaxtiReady() override;

  bool initialised() const { return initialised_; }
  std::int32_t outstanding() const { return outstanding_; }

 private:
  class Prologue;
  template <typename Proxy, typename Owner, typename Controller, typename Iface, typename Side>
  std::int32_t Create(const char* operation, std::int32_t type, std::int32_t wanted, Owner* owner,
                      Controller* controller, Iface** proxy, Side** side);
  void ReadinessEvent(const char* context, const char* upcall, void (ServerIface::*call)());

  bool initialised_ = false;
  ServerIface* server_;
  std::int32_t outstanding_ = 0;
  QOL::CriticalSection* lock_;
  std::string name_;
  Logger logger_;
  BaxtiDispatcher dispatcher_;
  LoggerIface* logger_in_use_;
  BaxtiDispatcherBase* dispatcher_in_use_;
};

// 0 and the framework in *framework; 8 when memory ran out (null then).
std::int32_t CreateEndpointProxyFramework(const char* name, ServerIface* server, QOL::CriticalSection* lock,
                                          EndpointProxyFrameworkIface** framework);
// Destroys a framework made by CreateEndpointProxyFramework; anything else,
// null included, is left alone.
void DestroyEndpointProxyFramework(EndpointProxyFrameworkIface* framework);

}  // namespace EPF
