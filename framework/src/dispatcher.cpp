/*
 * Connects BAXTI's C-style callbacks to the framework's objects. Objects are registered under ids
 * in one process-wide Registry; the callbacks, handed to BAXTI as three tables, look up the id and
 * call the object, or let the active dispatcher send a default reply when the id is unknown. Each
 * callback runs through Guarded, which takes the global lock and keeps exceptions from reaching
 * BAXTI. Init must succeed before objects can be registered, and one dispatcher at a time can be
 * active. Shutdown stops BAXTI before the framework pointer is cleared.
 */
#include "framework/dispatcher.h"

#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "framework/global_lock.h"
#include "framework/results.h"
#include "objectlayer/exception.h"
#include "platform/fault.h"

namespace EPF {
namespace {

// What BAXTI's callbacks find their objects in. Lives for the whole run, so
// that a later dispatcher finds the same maps and tables.
struct Registry {
  // The maps hold plain pointers and own nothing: an object must be deregistered before it is
  // destroyed, or a late callback would reach a dead object.
  std::map<std::uint32_t, EndpointIfaceForBaxti*> endpoints;
  std::map<std::uint32_t, GatewayIfaceForBaxti*> gateways;
  std::map<std::uint32_t, PathIfaceForBaxti*> paths;
  std::map<std::uint32_t, InboundStreamIfaceForBaxti*> inbound;
  std::map<std::uint32_t, OutboundStreamIfaceForBaxti*> outbound;
  // Where NewId starts looking. It skips 0, which CommonMediaProxy uses to mean that it has no id.
  std::uint32_t next_id = 1;
  // The dispatcher whose Init succeeded and which has not been shut down; null when there is none.
  // It gives the default replies.
  BaxtiDispatcherBase* active = nullptr;
  // Receives ready and offline events and the reports of fatal errors. Set and cleared together
  // with active.
  ServerIfaceForBaxti* framework = nullptr;
  bool tables_filled = false;
  BAXTI_Callback table1[BAXTI_TABLE1_SLOTS] = {};
  BAXTI_Callback table2[BAXTI_TABLE2_SLOTS] = {};
  BAXTI_Callback table3[BAXTI_TABLE3_SLOTS] = {};

  // Looks in all five maps, which keeps an id unique across the kinds of object and not merely
  // within one kind.
  bool Holds(std::uint32_t id) const {
    return endpoints.count(id) != 0 || gateways.count(id) != 0 || paths.count(id) != 0 || inbound.count(id) != 0 ||
           outbound.count(id) != 0;
  }
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry;  // never destroyed: BAXTI may call back at exit
  return *registry;
}

// What a callback reports for an exception that is no std::exception.
class UnknownCallbackException final : public std::exception {
 public:
  const char* what() const noexcept override { return "unknown exception"; }
};

template <typename Object, typename Proxy>
std::int32_t Register(bool initialised, std::map<std::uint32_t, Object*>& map, std::uint32_t id, Object* object,
                      Proxy* given, Proxy** proxy) {
  // Before Init the out pointer is left as it was, so a caller sets it to null beforehand, as
  // CommonMediaProxy does.
  if (!initialised) return kNotAllowed;
  try {
    QOL::ScopedNewHandler new_handler;
    // Registering an id that is already held replaces the earlier object. If a new entry cannot be
    // allocated, the map stays unchanged.
    map[id] = object;
  } catch (const std::bad_alloc&) {
    if (proxy != nullptr) *proxy = nullptr;
    return kMemoryExhausted;
  }
  if (proxy != nullptr) *proxy = given;
  return kDone;
}

// The frame of every callback: the global lock and the fault translator for
// the whole call, the object's operation inside a guard, and whatever leaves
// it reported as the framework's fatal error. Returns false when an exception
// was caught.
// Setting a thread up for fault translation (its stack bounds, an alternate
// signal stack) costs far more than a callback; it is done once per thread
// that calls back, by a translator that lets every fault outside a callback
// take its default course. The callback's own translator nests inside it.
void KeepThreadReadyForTranslation() {
  // Built when a thread first gets here and kept until that thread ends; later callbacks on the
  // same thread pass straight over it.
  thread_local const kvt::fault::ScopedTranslator resident([](const kvt::fault::Record&) {});
}

template <typename Body>
bool Guarded(Body&& body) {
  // Declared outside the try block, so the lock is still held while a handler below reports the
  // exception. Locals are destroyed in reverse order, so the translator is gone before the lock is
  // released.
  QOL::ScopedCriticalSectionLock lock(GetLock());
  KeepThreadReadyForTranslation();
  QOL::ScopedSeTranslator translator;
  try {
    body();
    return true;
  } catch (const std::exception& caught) {
    ReportCallbackException(caught);
  } catch (...) {
    ReportCallbackException(UnknownCallbackException());
  }
  // Also reached when the report itself failed, since ReportCallbackException lets nothing out. No
  // exception crosses into BAXTI's code.
  return false;
}

// A callback that names an object: its operation when the id is held, the
// active dispatcher's default reply otherwise.
template <typename Object, typename Call, typename Reply>
void Dispatch(std::map<std::uint32_t, Object*>& map, std::uint32_t key, Call&& call, Reply&& reply) {
  Guarded([&] {
    // Uses find and not the index operator, which would add a null entry for each unknown id.
    auto it = map.find(key);
    if (it != map.end()) {
      // The pointer is copied out of the map first, because the operation may deregister its own
      // object and so invalidate the iterator.
      Object* object = it->second;
      QOL::GuardedCall([&] { call(*object); });
    } else if (BaxtiDispatcherBase* active = TheRegistry().active) {
      // Reached for an id that is not held, for instance when an object was deregistered while
      // BAXTI still had an event for it. With no active dispatcher either, the event is dropped.
      reply(*active);
    }
  });
}

// The two create callbacks: 0 in the out id and result 1 to start with, 13
// for an unknown id or a missing out pointer, 1 after an exception.
template <typename Object, typename Call, typename Reply>
std::int32_t DispatchCreate(std::map<std::uint32_t, Object*>& map, std::uint32_t key, std::uint32_t* out,
                            Call&& call, Reply&& reply) {
  std::int32_t result = kPathCreationFailed;
  const bool returned = Guarded([&] {
    // Cleared before the lookup, so BAXTI reads 0 and no stale id if the object is unknown or
    // fails before it writes one.
    if (out != nullptr) *out = 0;
    auto it = map.find(key);
    if (it != map.end() && out != nullptr) {
      Object* object = it->second;
      // The object writes the new id through the pointer captured by the call; its own result goes
      // back to BAXTI unchanged.
      result = QOL::GuardedCall([&] { return call(*object); });
    } else {
      if (BaxtiDispatcherBase* active = TheRegistry().active) reply(*active);
      // A missing out pointer is refused even when the id is held, as the object would have
      // nowhere to put the new id.
      result = kNotAllowed;
    }
  });
  return returned ? result : kPathCreationFailed;
}

template <typename Call, typename Reply>
void DispatchFramework(Call&& call, Reply&& reply) {
  Guarded([&] {
    Registry& r = TheRegistry();
    if (r.framework != nullptr) {
      // Copied before the call, since the framework's reaction may change the registry.
      ServerIfaceForBaxti* framework = r.framework;
      QOL::GuardedCall([&] { call(*framework); });
    } else if (r.active != nullptr) {
      // Reached when Init was given a null framework: the dispatcher is active and answers the
      // event by itself.
      reply(*r.active);
    }
  });
}

template <typename Fn>
BAXTI_Callback Slot(Fn* fn) {
  // Erases the function's type so that different signatures fit one table. Calling through the
  // wrong type is undefined, so a slot must hold a function with exactly the signature BAXTI uses
  // for that slot.
  return reinterpret_cast<BAXTI_Callback>(fn);
}

}  // namespace

// Called from the handlers in Guarded, with the global lock still held. Without a framework the
// report is dropped.
void ReportCallbackException(const std::exception& caught) {
  try {
    if (ServerIfaceForBaxti* framework = TheRegistry().framework) framework->FatalError(caught);
  } catch (...) {
    // BAXTI's thread must get control back whatever the report did.
  }
}

// The call is qualified because a derived part is already destroyed here. BaxtiDispatcher has run
// its own Shutdown by then, and this one returns at once because initialised_ is false.
BaxtiDispatcherBase::~BaxtiDispatcherBase() { BaxtiDispatcherBase::Shutdown(); }

std::uint32_t BaxtiDispatcherBase::NewId() {
  Registry& r = TheRegistry();
  std::uint32_t id = r.next_id;
  while (id == 0 || r.Holds(id)) ++id;
  // Moves on even though the id is not reserved yet, so two calls in a row give different ids
  // before either is registered. After 0xFFFFFFFF the counter wraps to 0; the next search skips 0
  // and tries 1.
  r.next_id = id + 1;
  return id;
}

void BaxtiDispatcherBase::SetNextIdForTesting(std::uint32_t next) { TheRegistry().next_id = next; }
bool BaxtiDispatcherBase::HoldsForTesting(std::uint32_t id) { return TheRegistry().Holds(id); }

// The five register functions differ in the map they fill and the proxy they hand out; the checks
// and the failure results come from the shared Register.
std::int32_t BaxtiDispatcherBase::RegisterEndpoint(std::uint32_t id, EndpointIfaceForBaxti* object,
                                                   BaxtiEndpointProxyIface** proxy) {
  return Register(initialised_, TheRegistry().endpoints, id, object, GetEndpointProxy(), proxy);
}
std::int32_t BaxtiDispatcherBase::RegisterGateway(std::uint32_t id, GatewayIfaceForBaxti* object,
                                                  BaxtiGatewayProxyIface** proxy) {
  return Register(initialised_, TheRegistry().gateways, id, object, GetGatewayProxy(), proxy);
}
std::int32_t BaxtiDispatcherBase::RegisterInboundStream(std::uint32_t id, InboundStreamIfaceForBaxti* object,
                                                        BaxtiInboundStreamProxyIface** proxy) {
  return Register(initialised_, TheRegistry().inbound, id, object, GetInboundStreamProxy(), proxy);
}
std::int32_t BaxtiDispatcherBase::RegisterOutboundStream(std::uint32_t id, OutboundStreamIfaceForBaxti* object,
                                                         BaxtiOutboundStreamProxyIface** proxy) {
  return Register(initialised_, TheRegistry().outbound, id, object, GetOutboundStreamProxy(), proxy);
}
std::int32_t BaxtiDispatcherBase::RegisterPath(std::uint32_t id, PathIfaceForBaxti* object,
                                               BaxtiPathProxyIface** proxy) {
  return Register(initialised_, TheRegistry().paths, id, object, GetPathProxy(), proxy);
}

// Erasing an id that is not held does nothing, and initialised_ is not consulted, so objects may
// still deregister after Shutdown.
void BaxtiDispatcherBase::DeregisterEndpoint(std::uint32_t id) { TheRegistry().endpoints.erase(id); }
void BaxtiDispatcherBase::DeregisterGateway(std::uint32_t id) { TheRegistry().gateways.erase(id); }
void BaxtiDispatcherBase::DeregisterInboundStream(std::uint32_t id) { TheRegistry().inbound.erase(id); }
void BaxtiDispatcherBase::DeregisterOutboundStream(std::uint32_t id) { TheRegistry().outbound.erase(id); }
void BaxtiDispatcherBase::DeregisterPath(std::uint32_t id) { TheRegistry().paths.erase(id); }

std::int32_t BaxtiDispatcherBase::Init(ServerIfaceForBaxti* framework) {
  Registry& r = TheRegistry();
  // Refuses a second Init on this dispatcher and an Init while another one is active, because the
  // registry has room for one active dispatcher and one framework.
  if (initialised_ || r.active != nullptr || r.framework != nullptr) return kNotAllowed;
  const std::int32_t result = RegisterCallbacks();
  if (result != kDone) return result;
  // Set after the callbacks are registered, so a failed attempt leaves the registry as it was and
  // Init can be tried again.
  r.active = this;
  r.framework = framework;
  initialised_ = true;
  return kDone;
}

void BaxtiDispatcherBase::Shutdown() {
  // Makes repeated calls harmless, which matters because both destructors call Shutdown.
  if (!initialised_) return;
  initialised_ = false;
  Registry& r = TheRegistry();
  // Only the dispatcher that is active may clear the shared pointers. The maps are left alone;
  // objects remove themselves through the Deregister functions.
  if (r.active == this) {
    r.active = nullptr;
    r.framework = nullptr;
  }
}

BaxtiDispatcher::BaxtiDispatcher(std::string name) : name_(std::move(name)) {}

// Must do this itself: once the base destructor runs, the override that stops BAXTI can no longer
// be reached, and the proxies used by the default replies are gone.
BaxtiDispatcher::~BaxtiDispatcher() { BaxtiDispatcher::Shutdown(); }

void BaxtiDispatcher::Shutdown() {
  // BAXTI first: once it returns no callback runs, so none can find the
  // framework half gone.
  if (initialised()) BAXTI_Terminate();
  // Clears initialised_ as well, so the next Shutdown does not terminate BAXTI a second time.
  BaxtiDispatcherBase::Shutdown();
}

std::int32_t BaxtiDispatcher::RegisterCallbacks() {
  Registry& r = TheRegistry();
  // The tables belong to the registry and their contents do not depend on the dispatcher, so a
  // later one reuses them as they are.
  if (!r.tables_filled) {
    // A slot must match the event it is named for in both position and signature; Slot removes the
    // type, so the compiler cannot catch two entries that are swapped.
    r.table1[BAXTI_T1_READY] = Slot(&OnBaxtiReady);
    r.table1[BAXTI_T1_OFFLINE] = Slot(&OnBaxtiOffline);
    r.table1[BAXTI_T1_ENDPOINT_ACK_REGISTER] = Slot(&OnEndpointAckRegister);
    r.table1[BAXTI_T1_ENDPOINT_NACK_REGISTER] = Slot(&OnEndpointNackRegister);
    r.table1[BAXTI_T1_ENDPOINT_ACK_ATTACH] = Slot(&OnEndpointAckAttach);
    r.table1[BAXTI_T1_ENDPOINT_NACK_ATTACH] = Slot(&OnEndpointNackAttach);
    r.table1[BAXTI_T1_GATEWAY_OPEN] = Slot(&OnGatewayOpen);
    r.table1[BAXTI_T1_GATEWAY_CLOSE] = Slot(&OnGatewayClose);
    r.table2[BAXTI_T2_ENDPOINT_CREATE_PATH] = Slot(&OnEndpointCreatePath);
    r.table2[BAXTI_T2_PATH_OPEN] = Slot(&OnPathOpen);
    r.table2[BAXTI_T2_PATH_SET_CAPABILITIES] = Slot(&OnPathSetCapabilities);
    r.table2[BAXTI_T2_PATH_RESET_CAPABILITIES] = Slot(&OnPathResetCapabilities);
    // Stays null on purpose; slots that are not named in this function are null too, from the
    // table's initialiser.
    r.table2[BAXTI_T2_EMPTY] = nullptr;
    r.table2[BAXTI_T2_PATH_CONNECT] = Slot(&OnPathConnect);
    r.table2[BAXTI_T2_PATH_DISCONNECT] = Slot(&OnPathDisconnect);
    r.table2[BAXTI_T2_PATH_CLOSE] = Slot(&OnPathClose);
    r.table2[BAXTI_T2_PATH_INDICATION] = Slot(&OnPathIndication);
    r.table2[BAXTI_T2_PATH_SUSPEND_OUTBOUND_STREAM] = Slot(&OnPathSuspendOutboundStream);
    r.table2[BAXTI_T2_PATH_RESUME_OUTBOUND_STREAM] = Slot(&OnPathResumeOutboundStream);
    r.table2[BAXTI_T2_PATH_CODEC_REQUEST] = Slot(&OnPathCodecRequest);
    r.table2[BAXTI_T2_PATH_ACK_CODEC_REQUEST] = Slot(&OnPathAckCodecRequest);
    r.table2[BAXTI_T2_PATH_NACK_CODEC_REQUEST] = Slot(&OnPathNackCodecRequest);
    r.table3[BAXTI_T3_OUTBOUND_ACK_OPEN] = Slot(&OnOutboundStreamAckOpen);
    r.table3[BAXTI_T3_OUTBOUND_NACK_OPEN] = Slot(&OnOutboundStreamNackOpen);
    r.table3[BAXTI_T3_OUTBOUND_ACK_CLOSE] = Slot(&OnOutboundStreamAckClose);
    r.table3[BAXTI_T3_PATH_CREATE_INBOUND_STREAM] = Slot(&OnPathCreateInboundStream);
    r.table3[BAXTI_T3_INBOUND_OPEN] = Slot(&OnInboundStreamOpen);
    r.table3[BAXTI_T3_INBOUND_CLOSE] = Slot(&OnInboundStreamClose);
    r.tables_filled = true;
  }
  // The arrays are passed as pointers into the registry, which is never destroyed, so they outlive
  // this dispatcher. The result decides whether Init goes on.
  return BAXTI_Initialize(name_.c_str(), "BXV", r.table1, r.table2, r.table3);
}

// The default replies give BAXTI an answer for an object that is not held: a close is
// acknowledged, while an open, a connect or a codec request is refused with kNotAllowed.
void BaxtiDispatcher::DefaultGatewayClose(std::uint32_t gw) { gateway_.AckCloseGateway(gw); }
void BaxtiDispatcher::DefaultInboundClose(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) {
  inbound_.AckCloseInboundStream(ep, path, stream);
}
void BaxtiDispatcher::DefaultPathClose(std::uint32_t ep, std::uint32_t path) { path_.AckClosePath(ep, path); }
void BaxtiDispatcher::DefaultPathCodecRequest(std::uint32_t ep, std::uint32_t path) {
  path_.NackCodecRequest(ep, path, kNotAllowed);
}
void BaxtiDispatcher::DefaultPathConnect(std::uint32_t ep, std::uint32_t path) {
  path_.NotifyDisconnect(ep, path, kNotAllowed);
}
void BaxtiDispatcher::DefaultGatewayOpen(std::uint32_t gw) { gateway_.NackOpenGateway(gw, kNotAllowed); }
void BaxtiDispatcher::DefaultInboundOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) {
  inbound_.NackOpenInboundStream(ep, path, stream, kNotAllowed);
}
void BaxtiDispatcher::DefaultPathOpen(std::uint32_t ep, std::uint32_t path) {
  path_.NackOpenPath(ep, path, kNotAllowed);
}
void BaxtiDispatcher::DefaultPathResetCapabilities(std::uint32_t ep, std::uint32_t path) {
  // With no object to ask, a reset is answered with a set of zero entries.
  const CapSet empty{};
  path_.SetPathCapabilities(ep, path, &empty);
}

// ---- The callbacks ----

void OnBaxtiReady() {
  DispatchFramework([](ServerIfaceForBaxti& f) { f.BaxtiReady(); }, [](BaxtiDispatcherBase& d) { d.DefaultReady(); });
}

void OnBaxtiOffline() {
  DispatchFramework([](ServerIfaceForBaxti& f) { f.BaxtiOffline(); },
                    [](BaxtiDispatcherBase& d) { d.DefaultOffline(); });
}

void OnEndpointAckRegister(std::uint32_t ep) {
  Dispatch(TheRegistry().endpoints, ep, [](EndpointIfaceForBaxti& o) { o.AckRegister(); },
           [&](BaxtiDispatcherBase& d) { d.DefaultEndpointAckRegister(ep); });
}

// The reason reaches a registered object; the default reply receives just the endpoint id.
void OnEndpointNackRegister(std::uint32_t ep, std::int32_t reason) {
  Dispatch(TheRegistry().endpoints, ep, [&](EndpointIfaceForBaxti& o) { o.NackRegister(reason); },
           [&](BaxtiDispatcherBase& d) { d.DefaultEndpointNackRegister(ep); });
}

void OnEndpointAckAttach(std::uint32_t ep) {
  Dispatch(TheRegistry().endpoints, ep, [](EndpointIfaceForBaxti& o) { o.AckAttach(); },
           [&](BaxtiDispatcherBase& d) { d.DefaultEndpointAckAttach(ep); });
}

void OnEndpointNackAttach(std::uint32_t ep, std::int32_t reason) {
  Dispatch(TheRegistry().endpoints, ep, [&](EndpointIfaceForBaxti& o) { o.NackAttach(reason); },
           [&](BaxtiDispatcherBase& d) { d.DefaultEndpointNackAttach(ep); });
}

// The object takes a 16-bit stream number, so the upper half of the value is cut off: 0x00012345
// arrives as 0x2345.
void OnGatewayOpen(std::uint32_t gw, std::uint32_t stream) {
  Dispatch(TheRegistry().gateways, gw, [&](GatewayIfaceForBaxti& o) { o.Open(static_cast<std::uint16_t>(stream)); },
           [&](BaxtiDispatcherBase& d) { d.DefaultGatewayOpen(gw); });
}

void OnGatewayClose(std::uint32_t gw) {
  Dispatch(TheRegistry().gateways, gw, [](GatewayIfaceForBaxti& o) { o.Close(); },
           [&](BaxtiDispatcherBase& d) { d.DefaultGatewayClose(gw); });
}

// Looks up the endpoint that is to create the path. The path's own id does not exist yet and comes
// back through the out pointer.
std::int32_t OnEndpointCreatePath(std::uint32_t ep, std::uint32_t* path) {
  return DispatchCreate(
      TheRegistry().endpoints, ep, path, [&](EndpointIfaceForBaxti& o) { return o.CreatePath(path); },
      [&](BaxtiDispatcherBase& d) { d.DefaultEndpointCreatePath(ep); });
}

// The path id alone finds the object, as ids are unique across all kinds. The endpoint id is
// passed on just for the default reply, which has to name both to BAXTI.
void OnPathOpen(std::uint32_t ep, std::uint32_t path, std::int32_t value) {
  Dispatch(TheRegistry().paths, path, [&](PathIfaceForBaxti& o) { o.Open(value); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathOpen(ep, path); });
}

// The whole record is taken by value. That is part of the signature behind the table slot, so
// changing it to a reference or pointer would break the call from BAXTI.
void OnPathSetCapabilities(std::uint32_t ep, std::uint32_t path, CapSet caps) {
  Dispatch(TheRegistry().paths, path, [&](PathIfaceForBaxti& o) { o.SetCapabilities(caps); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathSetCapabilities(ep, path); });
}

void OnPathResetCapabilities(std::uint32_t ep, std::uint32_t path) {
  Dispatch(TheRegistry().paths, path, [](PathIfaceForBaxti& o) { o.ResetCapabilities(); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathResetCapabilities(ep, path); });
}

void OnPathConnect(std::uint32_t ep, std::uint32_t path, std::int32_t direction) {
  Dispatch(TheRegistry().paths, path, [&](PathIfaceForBaxti& o) { o.Connect(direction); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathConnect(ep, path); });
}

void OnPathDisconnect(std::uint32_t ep, std::uint32_t path) {
  Dispatch(TheRegistry().paths, path, [](PathIfaceForBaxti& o) { o.Disconnect(); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathDisconnect(ep, path); });
}

void OnPathClose(std::uint32_t ep, std::uint32_t path, std::int32_t reason) {
  Dispatch(TheRegistry().paths, path, [&](PathIfaceForBaxti& o) { o.Close(reason); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathClose(ep, path); });
}

// The two words are put together again into one user indication, in the order in which they
// arrive.
void OnPathIndication(std::uint32_t ep, std::uint32_t path, std::uint32_t word1, std::uint32_t word2) {
  Dispatch(TheRegistry().paths, path, [&](PathIfaceForBaxti& o) { o.Indication({word1, word2}); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathIndication(ep, path); });
}

void OnPathSuspendOutboundStream(std::uint32_t ep, std::uint32_t path) {
  Dispatch(TheRegistry().paths, path, [](PathIfaceForBaxti& o) { o.SuspendOutboundStream(); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathSuspendOutboundStream(ep, path); });
}

void OnPathResumeOutboundStream(std::uint32_t ep, std::uint32_t path) {
  Dispatch(TheRegistry().paths, path, [](PathIfaceForBaxti& o) { o.ResumeOutboundStream(); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathResumeOutboundStream(ep, path); });
}

void OnPathCodecRequest(std::uint32_t ep, std::uint32_t path, CapSet caps) {
  Dispatch(TheRegistry().paths, path, [&](PathIfaceForBaxti& o) { o.CodecRequest(caps); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathCodecRequest(ep, path); });
}

void OnPathAckCodecRequest(std::uint32_t ep, std::uint32_t path, CapSet caps) {
  Dispatch(TheRegistry().paths, path, [&](PathIfaceForBaxti& o) { o.AckCodecRequest(caps); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathAckCodecRequest(ep, path); });
}

void OnPathNackCodecRequest(std::uint32_t ep, std::uint32_t path, std::int32_t reason) {
  Dispatch(TheRegistry().paths, path, [&](PathIfaceForBaxti& o) { o.NackCodecRequest(reason); },
           [&](BaxtiDispatcherBase& d) { d.DefaultPathNackCodecRequest(ep, path); });
}

// Found by the stream id; endpoint and path ids serve the default reply. The two values go to the
// stream as they came.
void OnOutboundStreamAckOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::uint32_t value1,
                             std::uint32_t value2) {
  Dispatch(TheRegistry().outbound, stream, [&](OutboundStreamIfaceForBaxti& o) { o.AckOpen(value1, value2); },
           [&](BaxtiDispatcherBase& d) { d.DefaultOutboundAckOpen(ep, path, stream); });
}

void OnOutboundStreamNackOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::int32_t reason) {
  Dispatch(TheRegistry().outbound, stream, [&](OutboundStreamIfaceForBaxti& o) { o.NackOpen(reason); },
           [&](BaxtiDispatcherBase& d) { d.DefaultOutboundNackOpen(ep, path, stream); });
}

void OnOutboundStreamAckClose(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) {
  Dispatch(TheRegistry().outbound, stream, [](OutboundStreamIfaceForBaxti& o) { o.AckClose(); },
           [&](BaxtiDispatcherBase& d) { d.DefaultOutboundAckClose(ep, path, stream); });
}

// The lookup uses the path, since the stream is still to be created; its id is returned through
// the out pointer.
std::int32_t OnPathCreateInboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t* stream) {
  return DispatchCreate(
      TheRegistry().paths, path, stream, [&](PathIfaceForBaxti& o) { return o.CreateInboundStream(stream); },
      [&](BaxtiDispatcherBase& d) { d.DefaultPathCreateInboundStream(ep, path); });
}

void OnInboundStreamOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::int32_t codec,
                         std::int32_t frames_per_packet, std::uint32_t word1, std::uint32_t word2) {
  StreamAddress address{};
  const std::uint32_t words[2] = {word1, word2};
  // Stops the build if the address record changes size, since the copy would then read past the
  // two words or leave some of them out.
  static_assert(sizeof words == sizeof address);
  std::memcpy(&address, words, sizeof address);
  Dispatch(TheRegistry().inbound, stream,
           [&](InboundStreamIfaceForBaxti& o) { o.Open(codec, frames_per_packet, address); },
           [&](BaxtiDispatcherBase& d) { d.DefaultInboundOpen(ep, path, stream); });
}

// If the stream is no longer held, the active dispatcher acknowledges the close in its place,
// naming all three ids.
void OnInboundStreamClose(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::int32_t reason) {
  Dispatch(TheRegistry().inbound, stream, [&](InboundStreamIfaceForBaxti& o) { o.Close(reason); },
           [&](BaxtiDispatcherBase& d) { d.DefaultInboundClose(ep, path, stream); });
}

}  // namespace EPF
