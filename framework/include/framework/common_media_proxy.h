#pragma once
// The part shared by the endpoint and the resource media proxy: the paths
// BAXTI opens toward the endpoint, the relays between the media controller
// and the active path, the BAXTI endpoint calls and the answers to the
// owner. It has no machine of its own; the subclass's machine decides when
// its actions run.

#include <cstdint>
#include <list>

#include "framework/dispatcher.h"
#include "framework/interfaces.h"
#include "framework/logger.h"
#include "objectlayer/lock.h"

namespace EPF {

class Path;

// What a path calls on its media proxy; every operation takes the path first.
class MediaProxyIfaceForPath {
 public:
  virtual void AckHalt(Path* path) = 0;
  virtual void AckOfferOutboundStream(Path* path, StreamAddress* address) = 0;
  virtual void AckOutboundCodecRequest(Path* path, CapSet* caps) = 0;
  virtual void AckWithdrawOutboundStream(Path* path) = 0;
  virtual void Connect(Path* path, std::int32_t direction, std::int32_t status) = 0;
  virtual void DestroyPath(Path* path) = 0;
  virtual void DisableOutboundStream(Path* path, std::int32_t value) = 0;
  virtual void Disconnect(Path* path) = 0;
  virtual void EnableOutboundStream(Path* path, std::int32_t status) = 0;
  virtual void GetCapabilities(Path* path) = 0;
  virtual void InboundCodecRequest(Path* path, CapSet* caps) = 0;
  virtual void InboundUserIndication(Path* path, UserIndication* indication) = 0;
  virtual void MakeActive(Path* path) = 0;
  virtual void NackOfferOutboundStream(Path* path, std::int32_t reason) = 0;
  virtual void NackOutboundCodecRequest(Path* path, std::int32_t reason) = 0;
  virtual void NegotiatedParameters(Path* path, std::int32_t status, std::int32_t codec, std::int32_t desired_frames,
                                    std::int32_t jitter, std::int32_t maximum_frames, StreamAddress* address) = 0;
  virtual void NotifyInactive(Path* path) = 0;
  virtual void ReceivedCapabilities(Path* path, std::int32_t status, CapSet* caps) = 0;
  virtual void StartInboundStream(Path* path, std::int32_t codec, std::int32_t frames_per_packet,
                                  std::int32_t jitter, StreamAddress* address) = 0;
  virtual void StopInboundStream(Path* path, std::int32_t value) = 0;
  virtual void UpdateCapabilities(Path* path, CapSet* caps) = 0;

 protected:
  virtual ~MediaProxyIfaceForPath() = default;
};

// What a media proxy uses of a path. Create makes the framework's own path
// (MediaPath), or, while tests have installed a factory, what it makes.
class Path {
 public:
  using Factory = std::int32_t (*)(MediaProxyIfaceForPath* media_proxy, BaxtiDispatcherIface* dispatcher,
                                   LoggerIface* logger, Path** path);

  // Sets *path to null first; 8 when memory runs out.
  static std::int32_t Create(MediaProxyIfaceForPath* media_proxy, BaxtiDispatcherIface* dispatcher,
                             LoggerIface* logger, Path** path);
  // Returns the factory it replaces (null for none).
  static Factory InstallFactory(Factory factory);
  static Factory InstalledFactory();
  static void Destroy(Path* path) { delete path; }

  virtual ~Path() = default;

  virtual std::int32_t Init(std::uint32_t endpoint_id) = 0;
  virtual void Halt() = 0;
  virtual std::uint32_t GetId() = 0;
  virtual void GetRequiredCapabilities(CapSet* caps) = 0;

  virtual void AckMakeActive() = 0;
  virtual void Start() = 0;
  virtual void NotifyDisconnect(std::int32_t reason) = 0;
  virtual void AckCapabilities(CapSet* caps) = 0;
  virtual void ForwardCapabilities(CapSet* caps) = 0;
  virtual void NackCapabilities(std::int32_t reason) = 0;
  virtual void GetNegotiationStatus(std::int32_t* status) = 0;
  virtual void GetNegotiatedParameters(std::int32_t* status, std::int32_t* codec, std::int32_t* desired_frames,
                                       std::int32_t* jitter, std::int32_t* maximum_frames,
                                       StreamAddress* address) = 0;
  virtual void GetThisEndCapabilities(CapSet* caps) = 0;
  virtual void GetOtherEndCapabilities(CapSet* caps) = 0;
  virtual void AckInboundCodecRequest(CapSet* caps) = 0;
  virtual void NackInboundCodecRequest(std::int32_t reason) = 0;
  virtual void OutboundCodecRequest(CapSet* caps) = 0;
  virtual void AckStartInboundStream(StreamAddress* address) = 0;
  virtual void NackStartInboundStream(std::int32_t reason) = 0;
  virtual void AckStopInboundStream() = 0;
  virtual void OfferOutboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) = 0;
  virtual void WithdrawOutboundStream(std::int32_t value) = 0;
  virtual void AckDisableOutboundStream() = 0;
  virtual void ResumeInboundStream() = 0;
  virtual void SuspendInboundStream() = 0;
  virtual void OutboundUserIndication(UserIndication* indication) = 0;
};

// The actions a media proxy's state objects call. Three carry "Action" in
// their names because an interface of the same object has an operation of
// the same name and arguments: BAXTI's CreatePath and NackAttach events, and
// the controller's Attach.
class CommonMediaProxyActions {
 public:
  virtual std::int32_t CreatePathAction(std::uint32_t* path_id) = 0;
  virtual std::uint16_t GetId() = 0;
  virtual void Initialize(std::uint16_t endpoint_id) = 0;
  virtual void HaltPaths() = 0;
  virtual void UnexpectedEvent() = 0;
  virtual void AckMpHalt() = 0;
  virtual void AckMpInit() = 0;
  virtual void AttachAction() = 0;
  virtual void NackAttachAction(std::int32_t reason) = 0;
  virtual void NackMpInit(std::int32_t reason) = 0;
  virtual void Register() = 0;
  virtual void Unregister(std::int32_t reason) = 0;

 protected:
  virtual ~CommonMediaProxyActions() = default;
};

class CommonMediaProxy : public virtual MpIfaceForMediaController,
                         public EndpointIfaceForBaxti,
                         public virtual CommonMediaProxyActions,
                         public MediaProxyIfaceForPath,
                         private QOL::NonCopyable,
                         public virtual CommonMediaProxyIface {
 public:
  CommonMediaProxy(std::int32_t type, ProxyIface* owner, CommonMediaControllerIface* controller,
                   BaxtiDispatcherIface* dispatcher, LoggerIface* logger);
  ~CommonMediaProxy() override;

  void ChangeCmc(CommonMediaControllerIface* controller);

  // Internal events, fed to the subclass's machine.
  virtual void InitFailure(std::int32_t reason) = 0;
  virtual void InitSuccess() = 0;
  virtual void PathsHalted() = 0;

  // EndpointIfaceForBaxti: the two the common part answers.
  void AckAttach() override;
  void NackAttach(std::int32_t reason) override;

  // MpIfaceForMediaController: relays to the active path.
  void ForwardCapabilities(CapSet* caps) override;
  std::int32_t GetNegotiatedParameters(std::int32_t* status, std::int32_t* codec, std::int32_t* desired_frames,
                                       std::int32_t* jitter, std::int32_t* maximum_frames,
                                       StreamAddress* address) override;
  std::int32_t GetNegotiationStatus(std::int32_t* status) override;
  std::int32_t GetOtherEndCapabilities(CapSet* caps) override;
  std::int32_t GetThisEndCapabilities(CapSet* caps) override;
  bool HasActivePath() override { return active_path_ != nullptr; }
  void NotifyDisconnect(std::int32_t reason) override;
  void OfferOutboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) override;
  void OutboundCodecRequest(CapSet* caps) override;
  void OutboundUserIndication(UserIndication* indication) override;
  void ResumeInboundStream() override;
  void SuspendInboundStream() override;
  void WithdrawOutboundStream(std::int32_t value) override;
  void AckCapabilities(CapSet* caps) override;
  void AckDisableOutboundStream() override;
  void AckInboundCodecRequest(CapSet* caps) override;
  void AckStartInboundStream(StreamAddress* address) override;
  void AckStopInboundStream() override;
  void NackCapabilities(std::int32_t reason) override;
  void NackInboundCodecRequest(std::int32_t reason) override;
  void NackStartInboundStream(std::int32_t reason) override;

  // MediaProxyIfaceForPath (UpdateCapabilities is the subclass's).
  void AckHalt(Path* path) override;
  void AckOfferOutboundStream(Path* path, StreamAddress* address) override;
  void AckOutboundCodecRequest(Path* path, CapSet* caps) override;
  void AckWithdrawOutboundStream(Path* path) override;
  void Connect(Path* path, std::int32_t direction, std::int32_t status) override;
  void DestroyPath(Path* path) override;
  void DisableOutboundStream(Path* path, std::int32_t value) override;
  void Disconnect(Path* path) override;
  void EnableOutboundStream(Path* path, std::int32_t status) override;
  void GetCapabilities(Path* path) override;
  void InboundCodecRequest(Path* path, CapSet* caps) override;
  void InboundUserIndication(Path* path, UserIndication* indication) override;
  void MakeActive(Path* path) override;
  void NackOfferOutboundStream(Path* path, std::int32_t reason) override;
  void NackOutboundCodecRequest(Path* path, std::int32_t reason) override;
  void NegotiatedParameters(Path* path, std::int32_t status, std::int32_t codec, std::int32_t desired_frames,
                            std::int32_t jitter, std::int32_t maximum_frames, StreamAddress* address) override;
  void NotifyInactive(Path* path) override;
  void ReceivedCapabilities(Path* path, std::int32_t status, CapSet* caps) override;
  void StartInboundStream(Path* path, std::int32_t codec, std::int32_t frames_per_packet, std::int32_t jitter,
                          StreamAddress* address) override;
  void StopInboundStream(Path* path, std::int32_t value) override;

  // CommonMediaProxyActions (Initialize and UnexpectedEvent are the subclass's).
  std::int32_t CreatePathAction(std::uint32_t* path_id) override;
  std::uint16_t GetId() override { return endpoint_id_; }
  void HaltPaths() override;
  void AckMpHalt() override;
  void AckMpInit() override;
  void AttachAction() override;
  void NackAttachAction(std::int32_t reason) override;
  void NackMpInit(std::int32_t reason) override;
  void Register() override;
  void Unregister(std::int32_t reason) override;

  using MpIfaceForMediaController::GetId;

  // A test facility (vorxctl baxti halts ...): while acknowledgements are
  // held, a finished halt reaches its owner only when they are released, as
  // from a framework whose halts take their time. Called with the EPF lock
  // held; Release answers the held proxies oldest first and returns how many.
  static void HoldHaltAcknowledgements(bool hold);
  static int ReleaseHaltAcknowledgements();
  static int HeldHaltAcknowledgements();

 protected:
  LoggerIface* logger() const { return logger_; }
  BaxtiDispatcherIface* dispatcher() const { return dispatcher_; }
  std::uint32_t id() const { return id_; }
  std::uint16_t endpoint_id() const { return endpoint_id_; }
  const std::list<Path*>& paths() const { return paths_; }
  Path* active_path() const { return active_path_; }
  CommonMediaControllerIface* controller() const { return controller_; }
  // The start of the subclass's Initialize: stores the endpoint id, forgets
  // an earlier registration (a retry after a failed Init), takes a new id and
  // registers as BAXTI's endpoint under it. 0, the dispatcher's refusal, or 1
  // for a null proxy.
  std::int32_t RegisterEndpointUnderNewId(std::uint16_t endpoint_id);

 private:
  template <typename Call>
  void Relay(const char* operation, Call&& call);
  template <typename Call>
  std::int32_t Query(const char* operation, Call&& call);
  // Relays a path's report to the controller when it comes from the active path.
  template <typename Call, typename Otherwise>
  void FromPath(const char* operation, Path* path, Call&& call, Otherwise&& otherwise, bool warn = true);
  template <typename Answer>
  void AnswerPathsAwaitingCaps(const char* operation, Answer&& answer);
  void HandleNotifyInactive(Path* path);
  void ForgetEndpointRegistration();
  void LogBaxtiCall(const char* name);

  std::list<Path*> paths_;
  Path* active_path_ = nullptr;
  Path* waiting_path_ = nullptr;
  std::list<Path*> paths_awaiting_caps_;
  LoggerIface* logger_;
  BaxtiDispatcherIface* dispatcher_;
  BaxtiEndpointProxyIface* baxti_endpoint_ = nullptr;
  std::uint32_t id_ = 0;
  std::uint16_t endpoint_id_ = 0;
  CommonMediaControllerIface* controller_;
  ProxyIface* owner_;
  std::int32_t type_;
};

}  // namespace EPF
