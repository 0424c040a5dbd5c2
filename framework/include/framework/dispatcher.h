/*
 * Routes BAXTI's events, which name their target by number, to the endpoint, gateway, path and
 * stream objects behind those numbers, and hands these objects the proxies for calls in the other
 * direction. An object takes an id from NewId, registers under it and gets its proxy; from then on
 * the On... functions can reach its ...IfaceForBaxti methods, until the id is deregistered. The
 * maps and the id counter belong to the process, while proxies and default replies come from one
 * dispatcher, which is why Init refuses a second active one. BaxtiDispatcherBase keeps the
 * bookkeeping; a derived class supplies the callback registration, the proxies and the default
 * replies.
 */
#pragma once
// The one place where BAXTI's callbacks enter the framework. Objects that
// BAXTI knows register under ids the dispatcher hands out; each callback
// takes the global lock, finds its object by id and calls it inside a guard
// that turns any exception or processor fault into the framework's fatal
// error. A callback for an id that nobody holds gets the active dispatcher's
// default reply, so that BAXTI is never left waiting for an answer.

#include <cstdint>
#include <exception>
#include <string>

#include "framework/baxti_proxies.h"
#include "framework/interfaces.h"
#include "outside/baxti.h"

namespace EPF {

// The framework as BAXTI's callbacks reach it.
class ServerIfaceForBaxti {
 public:
  // The exception belongs to the handler that caught it, so the reference is good only during this
  // call. An implementation that needs the text later has to copy it.
  virtual void FatalError(const std::exception& caught) = 0;
  virtual void BaxtiOffline() = 0;
  virtual void BaxtiReady() = 0;

 protected:
  virtual ~ServerIfaceForBaxti() = default;
};

// The events of one endpoint. CommonMediaProxy implements AckAttach and NackAttach itself; the
// other three fall to the class derived from it. EndpointMediaProxy has a slot for each of those
// three in its state objects, so their effect can differ from state to state.
class EndpointIfaceForBaxti {
 public:
  virtual void AckAttach() = 0;
  // BAXTI's answer to the endpoint's request to register with it. This is a different step from
  // RegisterEndpoint, which only enters the object in the dispatcher's map. The map entry has to
  // exist first: an answer for an unknown id goes to the default reply, which does nothing in
  // BaxtiDispatcher, and the endpoint would wait on.
  virtual void AckRegister() = 0;
  // Unlike the other endpoint events this one is answered on the spot, through the result and the
  // id written to *path_id. The new path therefore needs its id before this call returns.
  virtual std::int32_t CreatePath(std::uint32_t* path_id) = 0;
  virtual void NackAttach(std::int32_t reason) = 0;
  virtual void NackRegister(std::int32_t reason) = 0;

 protected:
  // Protected, so that code holding only this interface cannot delete the object. Registration
  // lends the object to the dispatcher and leaves ownership where it was; the other callback
  // interfaces here follow the same rule.
  virtual ~EndpointIfaceForBaxti() = default;
};

class GatewayIfaceForBaxti {
 public:
  virtual void Close() = 0;
  // The stream id has 16 bits here but arrives as 32 bits in OnGatewayOpen, so only 0 to 65535
  // pass through unchanged.
  virtual void Open(std::uint16_t stream_id) = 0;

 protected:
  virtual ~GatewayIfaceForBaxti() = default;
};

// The events of one path. No method takes an endpoint or path id, because the lookup has already
// chosen the object; an implementation that needs its ids must keep them itself.
class PathIfaceForBaxti {
 public:
  // The set comes by value, so the path has a copy of its own. The media proxy interfaces pass
  // CapSet by pointer instead, and a path that forwards this one must keep the copy alive for as
  // long as the pointer is used.
  virtual void AckCodecRequest(CapSet caps) = 0;
  virtual void Close(std::int32_t reason) = 0;
  virtual void CodecRequest(CapSet caps) = 0;
  virtual void Connect(std::int32_t direction) = 0;
  // Answered at once, like the endpoint's CreatePath: the result and *stream_id are the reply, so
  // the stream's id must be known on return.
  virtual std::int32_t CreateInboundStream(std::uint32_t* stream_id) = 0;
  virtual void Disconnect() = 0;
  virtual void Indication(UserIndication indication) = 0;
  virtual void NackCodecRequest(std::int32_t reason) = 0;
  virtual void Open(std::int32_t value) = 0;
  virtual void ResetCapabilities() = 0;
  virtual void ResumeOutboundStream() = 0;
  virtual void SetCapabilities(CapSet caps) = 0;
  virtual void SuspendOutboundStream() = 0;

 protected:
  virtual ~PathIfaceForBaxti() = default;
};

class InboundStreamIfaceForBaxti {
 public:
  virtual void Open(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress address) = 0;
  virtual void Close(std::int32_t reason) = 0;

 protected:
  virtual ~InboundStreamIfaceForBaxti() = default;
};

// The answers to what an outbound stream asked of BAXTI: an open ends in AckOpen or NackOpen, a
// close in AckClose. They come as separate callbacks, so the stream must stay registered until the
// one it waits for has arrived.
class OutboundStreamIfaceForBaxti {
 public:
  virtual void AckOpen(std::uint32_t value1, std::uint32_t value2) = 0;
  virtual void NackOpen(std::int32_t reason) = 0;
  virtual void AckClose() = 0;

 protected:
  virtual ~OutboundStreamIfaceForBaxti() = default;
};

// What framework objects use of the dispatcher: ids, registration, and the
// proxy through which each then calls BAXTI.
class BaxtiDispatcherIface {
 public:
  // Taking an id does not reserve it; only registration puts it into a map. An id left
  // unregistered can be handed out again once the counter has wrapped.
  virtual std::uint32_t NewId() = 0;
  // Returns 0 on success and a refusal code otherwise. The id is the one from NewId, not the
  // 16-bit endpoint id that a media proxy gets in Init. The map keeps the bare pointer, so the
  // object must outlive its registration.
  virtual std::int32_t RegisterEndpoint(std::uint32_t id, EndpointIfaceForBaxti* object,
                                        BaxtiEndpointProxyIface** proxy) = 0;
  virtual std::int32_t RegisterGateway(std::uint32_t id, GatewayIfaceForBaxti* object,
                                       BaxtiGatewayProxyIface** proxy) = 0;
  virtual std::int32_t RegisterInboundStream(std::uint32_t id, InboundStreamIfaceForBaxti* object,
                                             BaxtiInboundStreamProxyIface** proxy) = 0;
  virtual std::int32_t RegisterOutboundStream(std::uint32_t id, OutboundStreamIfaceForBaxti* object,
                                              BaxtiOutboundStreamProxyIface** proxy) = 0;
  virtual std::int32_t RegisterPath(std::uint32_t id, PathIfaceForBaxti* object, BaxtiPathProxyIface** proxy) = 0;
  // Has to come before the object is destroyed, or a late callback would be sent to a dead object.
  // Afterwards callbacks for the id get the default reply, and the id is free for reuse after a
  // wrap.
  virtual void DeregisterEndpoint(std::uint32_t id) = 0;
  virtual void DeregisterGateway(std::uint32_t id) = 0;
  virtual void DeregisterInboundStream(std::uint32_t id) = 0;
  virtual void DeregisterOutboundStream(std::uint32_t id) = 0;
  virtual void DeregisterPath(std::uint32_t id) = 0;

 protected:
  virtual ~BaxtiDispatcherIface() = default;
};

// The maps, the id counter and initialisation, shared by every dispatcher
// of the process. Everything here is touched only under the global lock.
class BaxtiDispatcherBase : public BaxtiDispatcherIface {
 public:
  // The derived part is already gone when this destructor runs, so a virtual call from here
  // reaches the base version and cannot reach a derived proxy or reply. Work that needs those
  // belongs in the derived destructor.
  ~BaxtiDispatcherBase() override;

  // Ids run 1, 2, ... and wrap; 0 and an id still held in any map are skipped.
  std::uint32_t NewId() override;
  // All five kinds of object draw on one id sequence, and NewId looks for a held id in every map.
  // With the counter at 1, a path holding 1 and an endpoint holding 2, the next id is 3, whatever
  // it is meant for.
  std::int32_t RegisterEndpoint(std::uint32_t id, EndpointIfaceForBaxti* object,
                                BaxtiEndpointProxyIface** proxy) override;
  std::int32_t RegisterGateway(std::uint32_t id, GatewayIfaceForBaxti* object,
                               BaxtiGatewayProxyIface** proxy) override;
  std::int32_t RegisterInboundStream(std::uint32_t id, InboundStreamIfaceForBaxti* object,
                                     BaxtiInboundStreamProxyIface** proxy) override;
  std::int32_t RegisterOutboundStream(std::uint32_t id, OutboundStreamIfaceForBaxti* object,
                                      BaxtiOutboundStreamProxyIface** proxy) override;
  std::int32_t RegisterPath(std::uint32_t id, PathIfaceForBaxti* object, BaxtiPathProxyIface** proxy) override;
  void DeregisterEndpoint(std::uint32_t id) override;
  void DeregisterGateway(std::uint32_t id) override;
  void DeregisterInboundStream(std::uint32_t id) override;
  void DeregisterOutboundStream(std::uint32_t id) override;
  void DeregisterPath(std::uint32_t id) override;

  // 13 when this or another dispatcher is active; otherwise the result of
  // registering the callbacks with BAXTI.
  virtual std::int32_t Init(ServerIfaceForBaxti* framework);
  // Ends what Init began: no callback reaches this dispatcher's framework
  // afterwards. Call it without holding the global lock, since BAXTI waits
  // for a running callback, which holds it.
  virtual void Shutdown();
  bool initialised() const { return initialised_; }

  // The result becomes that of Init, so a failure here must be returned as a code other than 0.
  virtual std::int32_t RegisterCallbacks() = 0;
  // The five getters supply what the Register functions hand out. The caller gets a borrowed
  // pointer and must not delete it.
  virtual BaxtiEndpointProxyIface* GetEndpointProxy() = 0;
  virtual BaxtiGatewayProxyIface* GetGatewayProxy() = 0;
  virtual BaxtiInboundStreamProxyIface* GetInboundStreamProxy() = 0;
  virtual BaxtiOutboundStreamProxyIface* GetOutboundStreamProxy() = 0;
  virtual BaxtiPathProxyIface* GetPathProxy() = 0;

  // The replies for ids that nobody holds, one per callback.
  virtual void DefaultEndpointAckAttach(std::uint32_t ep) = 0;
  // A default reply is given the ids alone, without capabilities, direction or reason, so it
  // cannot depend on what the event carried. The ids are all it needs to address an answer to
  // BAXTI.
  virtual void DefaultPathAckCodecRequest(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultEndpointAckRegister(std::uint32_t ep) = 0;
  virtual void DefaultOutboundAckClose(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) = 0;
  virtual void DefaultOutboundAckOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) = 0;
  virtual void DefaultGatewayClose(std::uint32_t gw) = 0;
  virtual void DefaultInboundClose(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) = 0;
  virtual void DefaultPathClose(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultPathCodecRequest(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultPathConnect(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultPathCreateInboundStream(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultEndpointCreatePath(std::uint32_t ep) = 0;
  virtual void DefaultPathDisconnect(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultPathIndication(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultEndpointNackAttach(std::uint32_t ep) = 0;
  virtual void DefaultPathNackCodecRequest(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultOutboundNackOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) = 0;
  virtual void DefaultEndpointNackRegister(std::uint32_t ep) = 0;
  virtual void DefaultOffline() = 0;
  virtual void DefaultGatewayOpen(std::uint32_t gw) = 0;
  virtual void DefaultInboundOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) = 0;
  virtual void DefaultPathOpen(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultReady() = 0;
  virtual void DefaultPathResetCapabilities(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultPathResumeOutboundStream(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultPathSetCapabilities(std::uint32_t ep, std::uint32_t path) = 0;
  virtual void DefaultPathSuspendOutboundStream(std::uint32_t ep, std::uint32_t path) = 0;

  // For tests and the benchmark: the counter's next value.
  static void SetNextIdForTesting(std::uint32_t next);
  // For the fuzzing harness: whether an id names an object of ours.
  static bool HoldsForTesting(std::uint32_t id);

 private:
  // Kept per dispatcher, unlike the maps and the counter, which all dispatchers share. False here
  // does not mean that no other dispatcher is active.
  bool initialised_ = false;
};

// The dispatcher that EndpointProxyFramework owns. It overrides each default reply: those with an
// empty body leave the event without an answer, the others are defined outside the class.
class BaxtiDispatcher final : public BaxtiDispatcherBase {
 public:
  explicit BaxtiDispatcher(std::string name);
  ~BaxtiDispatcher() override;

  void Shutdown() override;
  std::int32_t RegisterCallbacks() override;
  // Returns the address of a member, the same on each call, so endpoints share one proxy and it
  // holds nothing that belongs to a single endpoint. The pointer dies with the dispatcher; objects
  // that keep it must be gone, or stop using it, before then. The same goes for the four getters
  // below.
  BaxtiEndpointProxyIface* GetEndpointProxy() override { return &endpoint_; }
  BaxtiGatewayProxyIface* GetGatewayProxy() override { return &gateway_; }
  BaxtiInboundStreamProxyIface* GetInboundStreamProxy() override { return &inbound_; }
  BaxtiOutboundStreamProxyIface* GetOutboundStreamProxy() override { return &outbound_; }
  BaxtiPathProxyIface* GetPathProxy() override { return &path_; }

  // Acks and nacks already are answers, so one that finds no object needs no reply and is dropped.
  void DefaultEndpointAckAttach(std::uint32_t) override {}
  void DefaultPathAckCodecRequest(std::uint32_t, std::uint32_t) override {}
  void DefaultEndpointAckRegister(std::uint32_t) override {}
  void DefaultOutboundAckClose(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void DefaultOutboundAckOpen(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void DefaultGatewayClose(std::uint32_t gw) override;
  void DefaultInboundClose(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) override;
  void DefaultPathClose(std::uint32_t ep, std::uint32_t path) override;
  void DefaultPathCodecRequest(std::uint32_t ep, std::uint32_t path) override;
  void DefaultPathConnect(std::uint32_t ep, std::uint32_t path) override;
  // Nothing to send: BAXTI gets its answer from the result of OnPathCreateInboundStream.
  // DefaultEndpointCreatePath is empty for the same reason, with OnEndpointCreatePath giving the
  // result.
  void DefaultPathCreateInboundStream(std::uint32_t, std::uint32_t) override {}
  void DefaultEndpointCreatePath(std::uint32_t) override {}
  void DefaultPathDisconnect(std::uint32_t, std::uint32_t) override {}
  void DefaultPathIndication(std::uint32_t, std::uint32_t) override {}
  void DefaultEndpointNackAttach(std::uint32_t) override {}
  void DefaultPathNackCodecRequest(std::uint32_t, std::uint32_t) override {}
  void DefaultOutboundNackOpen(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void DefaultEndpointNackRegister(std::uint32_t) override {}
  void DefaultOffline() override {}
  void DefaultGatewayOpen(std::uint32_t gw) override;
  void DefaultInboundOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) override;
  void DefaultPathOpen(std::uint32_t ep, std::uint32_t path) override;
  void DefaultReady() override {}
  // Has a body, while the reply for setting capabilities is empty; the two events are not treated
  // alike when the path is unknown.
  void DefaultPathResetCapabilities(std::uint32_t ep, std::uint32_t path) override;
  void DefaultPathResumeOutboundStream(std::uint32_t, std::uint32_t) override {}
  void DefaultPathSetCapabilities(std::uint32_t, std::uint32_t) override {}
  void DefaultPathSuspendOutboundStream(std::uint32_t, std::uint32_t) override {}

 private:
  // Members are built in this order and destroyed in reverse, so the name exists before the
  // proxies and outlasts them.
  std::string name_;
  BaxtiEndpointProxy endpoint_;
  BaxtiGatewayProxy gateway_;
  BaxtiPathProxy path_;
  BaxtiInboundStreamProxy inbound_;
  BaxtiOutboundStreamProxy outbound_;
};

// Passes an exception caught at a callback to the framework's fatal error,
// when a framework is set. Never throws.
void ReportCallbackException(const std::exception& caught);

// BAXTI's callbacks, as the three tables hold them.
void OnBaxtiReady();
// A free function like the rest, since an entry in a callback table carries no object pointer.
// That is why the active dispatcher and its framework have to be found through state shared by the
// process.
void OnBaxtiOffline();
// Here and below, ep is the dispatcher's id under which the media proxy registered, not its 16-bit
// endpoint id.
void OnEndpointAckRegister(std::uint32_t ep);
void OnEndpointNackRegister(std::uint32_t ep, std::int32_t reason);
void OnEndpointAckAttach(std::uint32_t ep);
void OnEndpointNackAttach(std::uint32_t ep, std::int32_t reason);
void OnGatewayOpen(std::uint32_t gw, std::uint32_t stream);
void OnGatewayClose(std::uint32_t gw);

// The only endpoint callback with a result. An exception must not escape into BAXTI, so the result
// has to be set on the failing way out as well as on the normal one.
std::int32_t OnEndpointCreatePath(std::uint32_t ep, std::uint32_t* path);
void OnPathOpen(std::uint32_t ep, std::uint32_t path, std::int32_t value);
void OnPathSetCapabilities(std::uint32_t ep, std::uint32_t path, CapSet caps);
void OnPathResetCapabilities(std::uint32_t ep, std::uint32_t path);
void OnPathConnect(std::uint32_t ep, std::uint32_t path, std::int32_t direction);
void OnPathDisconnect(std::uint32_t ep, std::uint32_t path);
void OnPathClose(std::uint32_t ep, std::uint32_t path, std::int32_t reason);
// The two words arrive separately and reach the path as one UserIndication. OnInboundStreamOpen
// likewise takes two words where the stream's Open takes a StreamAddress.
void OnPathIndication(std::uint32_t ep, std::uint32_t path, std::uint32_t word1, std::uint32_t word2);
void OnPathSuspendOutboundStream(std::uint32_t ep, std::uint32_t path);
void OnPathResumeOutboundStream(std::uint32_t ep, std::uint32_t path);
void OnPathCodecRequest(std::uint32_t ep, std::uint32_t path, CapSet caps);
void OnPathAckCodecRequest(std::uint32_t ep, std::uint32_t path, CapSet caps);
void OnPathNackCodecRequest(std::uint32_t ep, std::uint32_t path, std::int32_t reason);

// Stream callbacks carry all three ids, although the stream's own method takes none of them. The
// default replies for streams take the full triple, so an answer can be addressed even when the
// stream is unknown.
void OnOutboundStreamAckOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::uint32_t value1,
                             std::uint32_t value2);
void OnOutboundStreamNackOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::int32_t reason);
void OnOutboundStreamAckClose(std::uint32_t ep, std::uint32_t path, std::uint32_t stream);
std::int32_t OnPathCreateInboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t* stream);
void OnInboundStreamOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::int32_t codec,
                         std::int32_t frames_per_packet, std::uint32_t word1, std::uint32_t word2);
void OnInboundStreamClose(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::int32_t reason);

}  // namespace EPF
