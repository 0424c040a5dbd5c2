/*
 * Splits the proxy into events, decisions and effects. The owner, the controller, BAXTI and the
 * paths call the proxy's overrides; the state object in state_ stands for the current step of the
 * machine and acts back on the proxy through ResourceMediaProxyActions, ChangeState included. What
 * must outlast one event, such as the stream id and the TN, is kept in the proxy and not in the
 * state, so it has to be stored through the actions before a later step can use it.
 */
#pragma once
// The resource media proxy: a gateway resource (a media resource with a TN)
// as a BAXTI endpoint and, under the same id, a BAXTI gateway. BAXTI asks
// the gateway to open and close its stream; the proxy passes that to the
// application's resource media controller (RMC) and reports its answers,
// with the TN, back to BAXTI. The RMP machine decides every step.

#include <cstdint>

#include "framework/common_media_proxy.h"
#include "framework/interfaces.h"

namespace EPF {

class ResourceMediaProxyActions;

// Each event is const and takes the proxy's actions as an argument, so a state object needs no
// data for a particular proxy. Data that belongs to one proxy goes behind the actions, not into a
// state.
class ResourceMediaProxyState {
 public:
  using A = ResourceMediaProxyActions;
  virtual void AckClose(A& a) const = 0;
  virtual void AckOpen(A& a, std::uint16_t tn) const = 0;
  virtual void AckRegister(A& a) const = 0;
  virtual void Attach(A& a) const = 0;
  virtual void Close(A& a) const = 0;
  // Hands back a result code beside its output pointer, as GetId does. The other events are void,
  // so a refusal there has to go out through an action such as NackOpenGateway.
  virtual std::int32_t CreatePath(A& a, std::uint32_t* path_id) const = 0;
  virtual void Destroy(A& a) const = 0;
  virtual void ForwardTn(A& a, std::uint16_t tn) const = 0;
  virtual std::int32_t GetId(A& a, std::uint16_t* endpoint_id) const = 0;
  virtual void Halt(A& a) const = 0;
  virtual void Init(A& a, std::uint16_t endpoint_id) const = 0;
  virtual void InitFailure(A& a, std::int32_t reason) const = 0;
  virtual void InitSuccess(A& a) const = 0;
  virtual void NackClose(A& a, std::int32_t reason) const = 0;
  virtual void NackOpen(A& a, std::int32_t reason) const = 0;
  virtual void NackRegister(A& a, std::int32_t reason) const = 0;
  virtual const char* Name() const = 0;
  virtual void Open(A& a, std::uint16_t stream_id) const = 0;
  virtual void PathsHalted(A& a) const = 0;
  virtual void PreOpen(A& a) const = 0;

 protected:
  // Protected, so a state cannot be deleted through a pointer of this type; holding one confers no
  // ownership.
  virtual ~ResourceMediaProxyState() = default;
};

// The base is virtual so that a class which also reaches CommonMediaProxyActions through another
// virtual path has a single copy of it, and one override serves both.
class ResourceMediaProxyActions : public virtual CommonMediaProxyActions {
 public:
  virtual void ChangeState(const ResourceMediaProxyState* state) = 0;
  virtual bool IsStreamId(std::uint16_t stream_id) = 0;
  virtual void AckCloseGateway() = 0;
  virtual void AckOpenGateway() = 0;
  // The RMC's Close and Open.
  virtual void Close(std::int32_t reason) = 0;
  // Takes no number, as AckOpenGateway takes none: the TN to report must already be in the proxy,
  // put there by StoreTn.
  virtual void GatewayTn() = 0;
  virtual void NackCloseGateway(std::int32_t reason) = 0;
  virtual void NackOpenGateway(std::int32_t reason) = 0;
  virtual void Open() = 0;
  virtual void StoreStreamId(std::uint16_t stream_id) = 0;
  virtual void StoreTn(std::uint16_t tn) = 0;
};

class ResourceMediaProxy final : public ResourceMediaProxyIface,
                                 public RmpIfaceForResourceMediaController,
                                 public CommonMediaProxy,
                                 public GatewayIfaceForBaxti,
                                 public ResourceMediaProxyActions {
 public:
  // Reserved as "no stream", so it cannot serve as a real stream id. While stream_id_ holds it,
  // IsStreamId(5) is false but IsStreamId(0xFFFF) is true.
  static constexpr std::uint16_t kNoStream = 0xFFFF;

  ResourceMediaProxy(std::int32_t type, ResourceProxyIface* owner, ResourceMediaControllerIface* controller,
                     BaxtiDispatcherIface* dispatcher, LoggerIface* logger);
  ~ResourceMediaProxy() override;

  // The owner's operations.
  void Init(std::uint16_t endpoint_id) override;
  void Halt() override;
  void ChangeDestination(ResourceMediaControllerIface* controller) override;
  void PreOpen() override;

  // The RMC's operations.
  void Attach() override;
  // This overload would hide the GetId inherited from CommonMediaProxy; the using declaration
  // further down brings that one back.
  std::int32_t GetId(std::uint16_t* endpoint_id) override;
  const void* OID() override;
  void ForwardTn(std::uint16_t tn) override;
  void GetMinimumRequiredCapabilities(CapSet* caps) override;
  void AckClose() override;
  void AckOpen(std::uint16_t tn) override;
  void NackClose(std::int32_t reason) override;
  void NackOpen(std::int32_t reason) override;

  // BAXTI's endpoint and gateway events.
  void AckRegister() override;
  std::int32_t CreatePath(std::uint32_t* path_id) override;
  void NackRegister(std::int32_t reason) override;
  void Close() override;
  // The argument list tells the direction, and it is reversed between the pairs: Open(stream_id)
  // and Close() come from BAXTI, while Open() and Close(reason) go to the RMC. Dropping or adding
  // an argument still compiles but calls the other side.
  void Open(std::uint16_t stream_id) override;

  // The paths.
  void GetCapabilities(Path* path) override;
  void UpdateCapabilities(Path* path, CapSet* caps) override;

  void InitFailure(std::int32_t reason) override;
  void InitSuccess() override;
  void PathsHalted() override;

  // Actions of its own.
  void ChangeState(const ResourceMediaProxyState* state) override;
  void Initialize(std::uint16_t endpoint_id) override;
  void UnexpectedEvent() override;
  bool IsStreamId(std::uint16_t stream_id) override { return stream_id == stream_id_; }
  void AckCloseGateway() override;
  void AckOpenGateway() override;
  void Close(std::int32_t reason) override;
  void GatewayTn() override;
  void NackCloseGateway(std::int32_t reason) override;
  void NackOpenGateway(std::int32_t reason) override;
  void Open() override;
  void StoreStreamId(std::uint16_t stream_id) override;
  void StoreTn(std::uint16_t tn) override;

  using CommonMediaProxy::GetId;
  const char* StateName() const;

 private:
  class Context;
  void Union(CapSet& caps) const;
  void ForgetGatewayRegistration();
  void LogGatewayResult(const char* name, std::int32_t result);

  ResourceMediaControllerIface* controller_;
  ResourceProxyIface* owner_;
  BaxtiGatewayProxyIface* gateway_proxy_ = nullptr;
  // Has no initialiser here, so the constructor must set it before the first event arrives.
  const ResourceMediaProxyState* state_;
  CapSet last_caps_sent_{};
  bool min_sent_ = false;
  std::uint16_t tn_ = 0xFFFF;
  std::uint16_t stream_id_ = kNoStream;
  std::uint32_t gateway_id_ = 0;  // the id registered as gateway, 0 for none
};

}  // namespace EPF
