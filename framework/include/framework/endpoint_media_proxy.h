#pragma once
// The endpoint media proxy: one IP set as a media endpoint of BAXTI. Its
// machine (EMP) initialises, registers with BAXTI, serves paths and halts;
// the common part does the paths and the calls.

#include <cstdint>

#include "framework/common_media_proxy.h"
#include "framework/interfaces.h"

namespace EPF {

class EndpointMediaProxyActions;

// One event per slot; every slot takes the proxy's actions first. The state
// objects hold no data: one instance of each serves every proxy.
class EndpointMediaProxyState {
 public:
  virtual void AckRegister(EndpointMediaProxyActions& a) const = 0;
  virtual void Attach(EndpointMediaProxyActions& a) const = 0;
  virtual std::int32_t CreatePath(EndpointMediaProxyActions& a, std::uint32_t* path_id) const = 0;
  virtual void Destroy(EndpointMediaProxyActions& a) const = 0;
  virtual std::int32_t GetId(EndpointMediaProxyActions& a, std::uint16_t* endpoint_id) const = 0;
  virtual void Halt(EndpointMediaProxyActions& a) const = 0;
  virtual void Init(EndpointMediaProxyActions& a, std::uint16_t endpoint_id) const = 0;
  virtual void InitFailure(EndpointMediaProxyActions& a, std::int32_t reason) const = 0;
  virtual void InitSuccess(EndpointMediaProxyActions& a) const = 0;
  virtual void NackRegister(EndpointMediaProxyActions& a, std::int32_t reason) const = 0;
  virtual const char* Name() const = 0;
  virtual void PathsHalted(EndpointMediaProxyActions& a) const = 0;

 protected:
  virtual ~EndpointMediaProxyState() = default;
};

class EndpointMediaProxyActions : public virtual CommonMediaProxyActions {
 public:
  // Logs the change, then stores the state; a handler calls it first.
  virtual void ChangeState(const EndpointMediaProxyState* state) = 0;
};

class EndpointMediaProxy final : public EndpointMediaProxyActions,
                                 public EndpointMediaProxyIface,
                                 public CommonMediaProxy,
                                 public EmpIfaceForEndpointMediaController {
 public:
  // Halted; nothing is logged and BAXTI is not called until Init.
  EndpointMediaProxy(std::int32_t type, EndpointProxyIface* owner, EndpointMediaControllerIface* controller,
                     BaxtiDispatcherIface* dispatcher, LoggerIface* logger);
  ~EndpointMediaProxy() override;

  // The owner's operations.
  void Init(std::uint16_t endpoint_id) override;
  void Halt() override;
  void ChangeDestination(EndpointMediaControllerIface* controller) override;
  void Start() override;

  // The controller's operations of its own.
  void Attach() override;
  std::int32_t GetId(std::uint16_t* endpoint_id) override;
  const void* OID() override;

  // BAXTI's endpoint events.
  void AckRegister() override;
  std::int32_t CreatePath(std::uint32_t* path_id) override;
  void NackRegister(std::int32_t reason) override;

  // A path's required capabilities mean nothing to an IP set.
  void UpdateCapabilities(Path*, CapSet*) override {}

  void InitFailure(std::int32_t reason) override;
  void InitSuccess() override;
  void PathsHalted() override;

  // Actions of its own.
  void ChangeState(const EndpointMediaProxyState* state) override;
  void Initialize(std::uint16_t endpoint_id) override;
  void UnexpectedEvent() override;

  using CommonMediaProxy::GetId;
  const char* StateName() const;

 private:
  // Opens the operation's context and writes its event line; application
  // calls also check the global lock.
  class Context;

  EndpointMediaControllerIface* controller_;
  EndpointProxyIface* owner_;
  const EndpointMediaProxyState* state_;
};

}  // namespace EPF
