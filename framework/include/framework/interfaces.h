#pragma once
// The framework's contracts with the set side: what the server implements,
// what the framework offers, what a media proxy's owner implements, what a
// media proxy offers its owner and its media controller, and what a media
// controller implements. The set side binds by slot, so the order of the
// operations within each interface is part of the contract.

#include <cstdint>

#include "outside/baxti.h"

namespace EPF {

// A user indication as BAXTI and the controller exchange it: two words
// passed on unchanged.
struct UserIndication {
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
};

// Implemented by the server object. The framework ignores every result.
class ServerIface {
 public:
  virtual void FatalError() = 0;
  virtual void BaxtiOffline() = 0;
  virtual void BaxtiReady() = 0;
  virtual void InitializationFailed(std::int32_t result) = 0;

 protected:
  virtual ~ServerIface() = default;
};

// Implemented by the owner of a media proxy.
class ProxyIface {
 public:
  virtual void AckMpHalt() = 0;
  virtual void AckMpInit() = 0;
  virtual void NackMpInit(std::int32_t reason) = 0;

 protected:
  virtual ~ProxyIface() = default;
};

class EndpointProxyIface : public virtual ProxyIface {};
class ResourceProxyIface : public virtual ProxyIface {};

// Offered by every media proxy to its owner.
class CommonMediaProxyIface {
 public:
  virtual void Halt() = 0;
  virtual void Init(std::uint16_t endpoint_id) = 0;

 protected:
  virtual ~CommonMediaProxyIface() = default;
};

// The operations a media controller calls on its media proxy.
class MpIfaceForMediaController {
 public:
  virtual void Attach() = 0;
  virtual void ForwardCapabilities(CapSet* caps) = 0;
  virtual std::int32_t GetId(std::uint16_t* endpoint_id) = 0;
  virtual std::int32_t GetNegotiatedParameters(std::int32_t* status, std::int32_t* codec,
                                               std::int32_t* desired_frames, std::int32_t* jitter,
                                               std::int32_t* maximum_frames, StreamAddress* address) = 0;
  virtual std::int32_t GetNegotiationStatus(std::int32_t* status) = 0;
  virtual std::int32_t GetOtherEndCapabilities(CapSet* caps) = 0;
  virtual std::int32_t GetThisEndCapabilities(CapSet* caps) = 0;
  virtual bool HasActivePath() = 0;
  virtual void NotifyDisconnect(std::int32_t reason) = 0;
  virtual void OfferOutboundStream(std::int32_t codec, std::int32_t frames_per_packet,
                                   StreamAddress* address) = 0;
  virtual const void* OID() = 0;
  virtual void OutboundCodecRequest(CapSet* caps) = 0;
  virtual void OutboundUserIndication(UserIndication* indication) = 0;
  virtual void ResumeInboundStream() = 0;
  virtual void SuspendInboundStream() = 0;
  virtual void WithdrawOutboundStream(std::int32_t value) = 0;
  virtual void AckCapabilities(CapSet* caps) = 0;
  virtual void AckDisableOutboundStream() = 0;
  virtual void AckInboundCodecRequest(CapSet* caps) = 0;
  virtual void AckStartInboundStream(StreamAddress* address) = 0;
  virtual void AckStopInboundStream() = 0;
  virtual void NackCapabilities(std::int32_t reason) = 0;
  virtual void NackInboundCodecRequest(std::int32_t reason) = 0;
  virtual void NackStartInboundStream(std::int32_t reason) = 0;

 protected:
  virtual ~MpIfaceForMediaController() = default;
};

// The operations a media proxy calls on its media controller. The framework
// reads no result from any of them.
class CommonMediaControllerIface {
 public:
  virtual void DisableOutboundStream(std::int32_t value) = 0;
  virtual void GetCapabilities() = 0;
  virtual void InboundCodecRequest(CapSet* caps) = 0;
  virtual const void* OID() = 0;
  virtual void StartInboundStream(std::int32_t codec, std::int32_t frames_per_packet, std::int32_t jitter,
                                  StreamAddress* address) = 0;
  virtual void StopInboundStream(std::int32_t value) = 0;
  virtual void Connect(std::int32_t direction, std::int32_t status) = 0;
  virtual void Disconnect() = 0;
  virtual void Disconnected() = 0;
  virtual void EnableOutboundStream(std::int32_t status) = 0;
  virtual void InboundUserIndication(UserIndication* indication) = 0;
  virtual void NegotiatedParameters(std::int32_t status, std::int32_t codec, std::int32_t desired_frames,
                                    std::int32_t jitter, std::int32_t maximum_frames, StreamAddress* address) = 0;
  virtual void ReceivedCapabilities(std::int32_t status, CapSet* caps) = 0;
  virtual void AckAttach() = 0;
  virtual void AckOfferOutboundStream(StreamAddress* address) = 0;
  virtual void AckOutboundCodecRequest(CapSet* caps) = 0;
  virtual void AckWithdrawOutboundStream() = 0;
  virtual void NackAttach(std::int32_t reason) = 0;
  virtual void NackOfferOutboundStream(std::int32_t reason) = 0;
  virtual void NackOutboundCodecRequest(std::int32_t reason) = 0;

 protected:
  virtual ~CommonMediaControllerIface() = default;
};

class EmpIfaceForEndpointMediaController : public virtual MpIfaceForMediaController {};

// Implemented by a set's media controller.
class EndpointMediaControllerIface : public virtual CommonMediaControllerIface {
 public:
  virtual void SetEmpIface(EmpIfaceForEndpointMediaController* emp) = 0;
};

class EndpointMediaProxyIface : public virtual CommonMediaProxyIface {
 public:
  virtual void ChangeDestination(EndpointMediaControllerIface* controller) = 0;
  virtual void Start() = 0;
};

}  // namespace EPF

// Implemented by the application's resource media controller (RMC).
class ResourceMediaControllerIface : public virtual EPF::CommonMediaControllerIface {
 public:
  virtual void Close(std::int32_t reason) = 0;
  virtual void Open(std::uint16_t stream_id) = 0;
  // Held for the application's own use; the framework never calls it.
  virtual void Reserved() {}
  virtual void UpdateCapabilities(CapSet* caps) = 0;
};

namespace EPF {

class ResourceMediaProxyIface : public virtual CommonMediaProxyIface {
 public:
  virtual void ChangeDestination(ResourceMediaControllerIface* controller) = 0;
  virtual void PreOpen() = 0;
  // The framework deletes the proxy through this interface.
  ~ResourceMediaProxyIface() override = default;
};

class RmpIfaceForResourceMediaController : public virtual MpIfaceForMediaController {
 public:
  virtual void ForwardTn(std::uint16_t tn) = 0;
  virtual void GetMinimumRequiredCapabilities(CapSet* caps) = 0;
  virtual void AckClose() = 0;
  virtual void AckOpen(std::uint16_t tn) = 0;
  virtual void NackClose(std::int32_t reason) = 0;
  virtual void NackOpen(std::int32_t reason) = 0;
};

// Offered by the framework to the server.
class EndpointProxyFrameworkIface {
 public:
  virtual std::int32_t CreateEndpointMediaProxy(std::int32_t type, EndpointProxyIface* owner,
                                                EndpointMediaControllerIface* controller,
                                                EndpointMediaProxyIface** proxy,
                                                EmpIfaceForEndpointMediaController** controller_side) = 0;
  virtual std::int32_t CreateResourceMediaProxy(std::int32_t type, ResourceProxyIface* owner,
                                                ResourceMediaControllerIface* controller,
                                                ResourceMediaProxyIface** proxy,
                                                RmpIfaceForResourceMediaController** controller_side) = 0;
  virtual void DestroyEndpointMediaProxy(EndpointMediaProxyIface* proxy) = 0;
  virtual void DestroyResourceMediaProxy(ResourceMediaProxyIface* proxy) = 0;
  virtual void Init() = 0;

 protected:
  virtual ~EndpointProxyFrameworkIface() = default;
};

}  // namespace EPF
