/*
 * Connects an application to BAXTI and makes the media proxies through which it works. The
 * application creates the framework, calls Init to install the lock, open the log and start the
 * dispatcher, and can create proxies only after that has succeeded. Its calls must be made holding
 * the lock it supplied; the framework checks this and warns but never takes the lock. Events
 * travel the other way, from the dispatcher through ReadinessEvent or FatalError to the server,
 * and are held back until initialised_ is set. outstanding_ counts the proxies alive, which the
 * application should destroy before the framework, since they were given its dispatcher and
 * logger.
 */
#include "framework/framework.h"

#include <new>
#include <utility>

#include "framework/endpoint_media_proxy.h"
#include "framework/global_lock.h"
#include "framework/log_contexts.h"
#include "framework/log_events.h"
#include "framework/resource_media_proxy.h"
#include "framework/results.h"
#include "objectlayer/exception.h"
#include "objectlayer/registry.h"

namespace EPF {

// The opening of every application call: its context, the event line and
// the check that the caller holds the framework's lock, which the framework
// never takes itself.
class EndpointProxyFramework::Prologue {
 public:
  // The context is a member so that it exists before the event line is written and lasts until the
  // calling method returns. A caller without the lock gets a warning in the log and its call is
  // still carried out.
  Prologue(EndpointProxyFramework& f, const char* operation)
      : context_(f.logger_in_use_, operation, f.server_, f.initialised_) {
    WriteLog<GenericAppEventLog>(f.logger_in_use_);
    CheckLockHeld(f.logger_in_use_, f.lock_);
  }

 private:
  EpfContextLog context_;
};

// Only builds the parts: the lock is not installed and no log is opened before Init. logger_ and
// dispatcher_ are built from name_, so name_ has to be declared ahead of them.
EndpointProxyFramework::EndpointProxyFramework(std::string name, ServerIface* server, QOL::CriticalSection* lock)
    : server_(server),
      lock_(lock),
      name_(std::move(name)),
      logger_(name_),
      dispatcher_(name_),
      logger_in_use_(&logger_),
      dispatcher_in_use_(&dispatcher_) {}

// Lets a caller supply its own dispatcher or logger; null for either keeps the built-in one. The
// built-in objects exist in both cases, and the rest of the code goes through the two in_use_
// pointers.
EndpointProxyFramework::EndpointProxyFramework(std::string name, ServerIface* server, QOL::CriticalSection* lock,
                                               BaxtiDispatcherBase* dispatcher, LoggerIface* logger)
    : EndpointProxyFramework(std::move(name), server, lock) {
  if (dispatcher != nullptr) dispatcher_in_use_ = dispatcher;
  if (logger != nullptr) logger_in_use_ = logger;
}

EndpointProxyFramework::~EndpointProxyFramework() {
  // Proxies left over are reported but not deleted; they remain the application's to destroy.
  if (outstanding_ != 0) {
    EpfContextLog context(logger_in_use_, "~EndpointProxyFramework", server_, initialised_);
    WriteLog<GenericErrorLog>(logger_in_use_, "EPF destroyed with outstanding MP instances");
  }
  // BAXTI stops before the lock goes back to the null lock, so that no
  // callback runs unserialised meanwhile.
  dispatcher_in_use_->Shutdown();
  // The built-in dispatcher is stopped too when another was in use. When both are the same object
  // this is a second Shutdown, which does not terminate BAXTI again.
  dispatcher_.Shutdown();
  ResetLock();
  server_ = nullptr;
  logger_in_use_ = nullptr;
  dispatcher_in_use_ = nullptr;
}

// Shared by both kinds of proxy; wanted is the one endpoint type that the kind accepts, and a
// different type is an invalid argument. Either out pointer may be null if the caller does not
// need that side.
template <typename Proxy, typename Owner, typename Controller, typename Iface, typename Side>
std::int32_t EndpointProxyFramework::Create(const char* operation, std::int32_t type, std::int32_t wanted,
                                            Owner* owner, Controller* controller, Iface** proxy, Side** side) {
  Prologue prologue(*this, operation);
  // Cleared before any check, so that a caller never keeps a stale pointer after a refusal.
  if (proxy != nullptr) *proxy = nullptr;
  if (side != nullptr) *side = nullptr;
  if (!initialised_) {
    WriteLog<GenericWarningLog>(logger_in_use_, "Event unexpected in current state");
    return kNotAllowed;
  }
  if (type != wanted) {
    WriteLog<GenericErrorLog>(logger_in_use_, "Received invalid endpoint type");
    return kInvalidArgument;
  }
  Proxy* made = nullptr;
  // Only running out of memory is turned into a result code here. Nothing has been counted or
  // handed out at that point.
  try {
    QOL::ScopedNewHandler new_handler;
    made = new Proxy(type, owner, controller, dispatcher_in_use_, logger_in_use_);
  } catch (const std::bad_alloc&) {
    WriteLog<GenericErrorLog>(logger_in_use_, "Memory allocation failure");
    return kMemoryExhausted;
  }
  // Both out pointers lead to the same object, each through its own interface, so destroying the
  // proxy ends both.
  if (proxy != nullptr) *proxy = made;
  if (side != nullptr) *side = made;
  ++outstanding_;
  return kDone;
}

std::int32_t EndpointProxyFramework::CreateEndpointMediaProxy(std::int32_t type, EndpointProxyIface* owner,
                                                              EndpointMediaControllerIface* controller,
                                                              EndpointMediaProxyIface** proxy,
                                                              EmpIfaceForEndpointMediaController** controller_side) {
  return Create<EndpointMediaProxy>("CreateEndpointMediaProxy", type, 1, owner, controller, proxy, controller_side);
}

std::int32_t EndpointProxyFramework::CreateResourceMediaProxy(std::int32_t type, ResourceProxyIface* owner,
                                                              ResourceMediaControllerIface* controller,
                                                              ResourceMediaProxyIface** proxy,
                                                              RmpIfaceForResourceMediaController** controller_side) {
  return Create<ResourceMediaProxy>("CreateResourceMediaProxy", type, 0, owner, controller, proxy, controller_side);
}

void EndpointProxyFramework::DestroyEndpointMediaProxy(EndpointMediaProxyIface* proxy) {
  Prologue prologue(*this, "DestroyEndpointMediaProxy");
  // Counted down only for a proxy that was really ours and is gone.
  if (auto* emp = dynamic_cast<EndpointMediaProxy*>(proxy)) {
    delete emp;
    --outstanding_;
  }
}

// Same rule as for endpoint proxies: the cast gives null for a null pointer or for an object of
// another class, and then nothing is deleted or counted.
void EndpointProxyFramework::DestroyResourceMediaProxy(ResourceMediaProxyIface* proxy) {
  Prologue prologue(*this, "DestroyResourceMediaProxy");
  if (auto* rmp = dynamic_cast<ResourceMediaProxy*>(proxy)) {
    delete rmp;
    --outstanding_;
  }
}

void EndpointProxyFramework::Init() {
  // Only a successful Init blocks another one. After a failure initialised_ is still false, so the
  // application may try again.
  if (initialised_) {
    EpfContextLog context(logger_in_use_, "Init", server_, initialised_);
    WriteLog<GenericAppEventLog>(logger_in_use_);
    WriteLog<GenericWarningLog>(logger_in_use_, "Event unexpected in current state");
    return;
  }
  // The lock goes in before anything that could bring callbacks, and it stays installed even if a
  // later step fails; the destructor puts the null lock back.
  SetLock(lock_);
  // No log is open yet, so an empty name is reported to the server alone.
  if (name_.empty()) {
    if (server_ != nullptr) server_->InitializationFailed(kInvalidArgument);
    return;
  }
  QOL::Registry& registry = QOL::Registry::Instance();
  // The registry is shared, so lock and component name are filled in only where nobody has set
  // them before.
  if (!registry.HasLock()) registry.SetLock(lock_);
  if (registry.Component().empty()) registry.SetComponent(name_);
  if (const std::int32_t opened = logger_.Open(); opened != kDone) {
    if (server_ != nullptr) server_->InitializationFailed(opened);
    return;
  }
  // The prologue writes log lines and therefore has to wait until the log is open.
  Prologue prologue(*this, "Init");
  WriteLog<GenericBaxtiCallLog>(logger_in_use_, "Init");
  const std::int32_t result = dispatcher_in_use_->Init(this);
  if (result != kDone) {
    WriteLog<GenericErrorLog>(logger_in_use_, "Initialization failed");
    if (server_ != nullptr) server_->InitializationFailed(result);
    return;
  }
  // Set last, because creations and readiness events are let through on this flag alone.
  initialised_ = true;
  WriteLog<VersionInfoLog>(logger_in_use_, kVersion);
}

// The fault is logged in any case, but the server hears of it only once Init has succeeded.
void EndpointProxyFramework::FatalError(const std::exception& caught) {
  EpfContextLog context(logger_in_use_, "FatalError", server_, initialised_);
  WriteLog<GenericBaxtiEventLog>(logger_in_use_);
  WriteLog<ExceptionFatalLog>(logger_in_use_, caught);
  if (!initialised_) return;
  WriteLog<GenericAppCallLog>(logger_in_use_, "FatalError");
  if (server_ != nullptr) server_->FatalError();
}

// Common path of the two readiness events, with the server's method passed as a member pointer. An
// event that comes before Init has succeeded ends in a warning and does not reach the server.
void EndpointProxyFramework::ReadinessEvent(const char* context_name, const char* upcall,
                                            void (ServerIface::*call)()) {
  EpfContextLog context(logger_in_use_, context_name, server_, initialised_);
  WriteLog<GenericBaxtiEventLog>(logger_in_use_);
  if (!initialised_) {
    WriteLog<GenericWarningLog>(logger_in_use_, "Event unexpected in current state");
    return;
  }
  WriteLog<GenericAppCallLog>(logger_in_use_, upcall);
  if (server_ != nullptr) (server_->*call)();
}

void EndpointProxyFramework::BaxtiOffline() { ReadinessEvent("Offline", "BaxtiOffline", &ServerIface::BaxtiOffline); }

void EndpointProxyFramework::BaxtiReady() { ReadinessEvent("Ready", "BaxtiReady", &ServerIface::BaxtiReady); }

// A null name becomes an empty one, which creation accepts and Init later refuses with
// kInvalidArgument. Success here therefore says nothing yet about BAXTI or the log.
std::int32_t CreateEndpointProxyFramework(const char* name, ServerIface* server, QOL::CriticalSection* lock,
                                          EndpointProxyFrameworkIface** framework) {
  if (framework == nullptr) return kInvalidArgument;
  *framework = nullptr;
  try {
    QOL::ScopedNewHandler new_handler;
    *framework = new EndpointProxyFramework(name != nullptr ? name : "", server, lock);
  } catch (const std::bad_alloc&) {
    *framework = nullptr;
    return kMemoryExhausted;
  }
  return kDone;
}

// A null pointer or a foreign implementation casts to null, and deleting null does nothing.
void DestroyEndpointProxyFramework(EndpointProxyFrameworkIface* framework) {
  delete dynamic_cast<EndpointProxyFramework*>(framework);
}

}  // namespace EPF
