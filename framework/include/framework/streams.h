#pragma once
// The two media streams of a path. The inbound stream is opened by BAXTI
// toward the set; the outbound one is offered by the set and opened toward
// BAXTI. Each runs two machines: one that follows the path's enable, disable
// and halt, and one that runs the exchange with the set side.

#include <cstdint>

#include "framework/dispatcher.h"
#include "framework/logger.h"
#include "objectlayer/lock.h"
#include "outside/baxti.h"

namespace EPF {

// What the inbound stream reports to its path.
class PathIfaceForInboundStream {
 public:
  virtual void InboundStreamStopped() = 0;
  virtual void StartInboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) = 0;
  virtual void StopInboundStream(std::int32_t reason) = 0;

 protected:
  virtual ~PathIfaceForInboundStream() = default;
};

// What the outbound stream reports to its path.
class PathIfaceForOutboundStream {
 public:
  virtual void AckOfferOutboundStream(StreamAddress* address) = 0;
  virtual void AckWithdrawOutboundStream() = 0;
  virtual void DisableOutboundStream(std::int32_t value) = 0;
  virtual void EnableOutboundStream() = 0;
  virtual void NackOfferOutboundStream(std::int32_t reason) = 0;
  virtual void OutboundStreamStopped() = 0;

 protected:
  virtual ~PathIfaceForOutboundStream() = default;
};

class InboundStream;
class OutboundStream;
class InboundStreamEnDisState;
class InboundStreamStartStopState;
class OutboundStreamEnDisState;
class OutboundStreamOffWithState;
class IbsContextLog;
class ObsContextLog;

class InboundStreamActionsForEnDis {
 public:
  virtual void SetEnDisState(const InboundStreamEnDisState* state) = 0;
  virtual std::int32_t DoInit(std::uint32_t endpoint_id, std::uint32_t path_id) = 0;
  virtual void ReportUnexpectedEvent() = 0;
  virtual void StoreStreamParameters(std::int32_t codec, std::int32_t frames_per_packet,
                                     const StreamAddress* address) = 0;
  virtual void SendAckCloseInboundStream() = 0;
  virtual void SendAckOpenInboundStream(StreamAddress* address) = 0;
  virtual void SendInboundStreamStopped() = 0;
  virtual void SendNackOpenInboundStream(std::int32_t reason) = 0;
  virtual void QueryStopped() = 0;
  virtual void StartStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) = 0;
  virtual void StartStream() = 0;
  virtual void StopStream(std::int32_t reason) = 0;

 protected:
  virtual ~InboundStreamActionsForEnDis() = default;
};

class InboundStreamActionsForStartStop {
 public:
  virtual void SetStartStopState(const InboundStreamStartStopState* state) = 0;
  virtual void ReportUnexpectedEvent() = 0;
  virtual void SendStartInboundStream(std::int32_t codec, std::int32_t frames_per_packet,
                                      StreamAddress* address) = 0;
  virtual void SendStopInboundStream(std::int32_t reason) = 0;
  virtual void StreamStarted(StreamAddress* address) = 0;
  virtual void StreamStopAcked() = 0;
  virtual void StreamStartRefused(std::int32_t reason) = 0;
  virtual void StreamStopped() = 0;

 protected:
  virtual ~InboundStreamActionsForStartStop() = default;
};

class OutboundStreamActionsForEnDis {
 public:
  virtual void SetEnDisState(const OutboundStreamEnDisState* state) = 0;
  virtual std::int32_t DoInit(std::uint32_t endpoint_id, std::uint32_t path_id) = 0;
  virtual void ReportUnexpectedEvent() = 0;
  virtual void SendDisableOutboundStream(std::int32_t reason) = 0;
  virtual void SendEnableOutboundStream() = 0;
  virtual void SendOutboundStreamStopped() = 0;
  virtual void HaltOffWith() = 0;

 protected:
  virtual ~OutboundStreamActionsForEnDis() = default;
};

class OutboundStreamActionsForOffWith {
 public:
  virtual void SetOffWithState(const OutboundStreamOffWithState* state) = 0;
  virtual void ReportUnexpectedEvent() = 0;
  virtual void SendAckOfferOutboundStream(StreamAddress* address) = 0;
  virtual void SendAckWithdrawOutboundStream() = 0;
  virtual void SendCloseOutboundStream(std::int32_t reason) = 0;
  virtual void SendNackOfferOutboundStream(std::int32_t reason) = 0;
  virtual void SendOpenOutboundStream(std::int32_t codec, std::int32_t frames_per_packet,
                                      StreamAddress* address) = 0;

 protected:
  virtual ~OutboundStreamActionsForOffWith() = default;
};

// What tells the two streams apart for the part they share: their path, their
// BAXTI proxy and dispatcher registration, their two machines and their log
// context.
struct InboundStreamKind {
  using Stream = InboundStream;
  using Path = PathIfaceForInboundStream;
  using Proxy = BaxtiInboundStreamProxyIface;
  using EnDisActions = InboundStreamActionsForEnDis;
  using ExchangeActions = InboundStreamActionsForStartStop;
  using EnDisState = InboundStreamEnDisState;
  using ExchangeState = InboundStreamStartStopState;
  using ContextLog = IbsContextLog;
  static constexpr auto kRegister = &BaxtiDispatcherIface::RegisterInboundStream;
  static constexpr auto kDeregister = &BaxtiDispatcherIface::DeregisterInboundStream;
  static constexpr const char* kNullProxyLine = "RegisterInboundStream returned null proxy";
};

struct OutboundStreamKind {
  using Stream = OutboundStream;
  using Path = PathIfaceForOutboundStream;
  using Proxy = BaxtiOutboundStreamProxyIface;
  using EnDisActions = OutboundStreamActionsForEnDis;
  using ExchangeActions = OutboundStreamActionsForOffWith;
  using EnDisState = OutboundStreamEnDisState;
  using ExchangeState = OutboundStreamOffWithState;
  using ContextLog = ObsContextLog;
  static constexpr auto kRegister = &BaxtiDispatcherIface::RegisterOutboundStream;
  static constexpr auto kDeregister = &BaxtiDispatcherIface::DeregisterOutboundStream;
  static constexpr const char* kNullProxyLine = "RegisterOutboundStream returned null proxy";
};

// What both streams keep and do alike: the ids, the two machines' states with
// one logged setter each, registration with the dispatcher, the warning for an
// event a state does not expect, the context lines around every operation and
// the teardown. The machines themselves and the stream's own actions stay in
// the stream. Defined in the framework's stream_common.h.
template <typename Kind>
class StreamCommon : public Kind::EnDisActions, public Kind::ExchangeActions {
 public:
  // What the path calls of the enable machine in both streams.
  std::int32_t Init(std::uint32_t endpoint_id, std::uint32_t path_id);
  void PreEnable();
  void Enable();
  void Disable();
  void Halt();

  std::uint32_t GetId() const { return id_; }
  // For tests: the enable machine's state.
  const char* EnDisStateName() const;

 protected:
  using EnDisState = typename Kind::EnDisState;
  using ExchangeState = typename Kind::ExchangeState;

  StreamCommon(typename Kind::Path* path, BaxtiDispatcherIface* dispatcher, LoggerIface* logger,
               const EnDisState* en_dis_state, const ExchangeState* exchange_state);
  ~StreamCommon() override = default;

  void SetEnDisState(const EnDisState* state) override;
  std::int32_t DoInit(std::uint32_t endpoint_id, std::uint32_t path_id) override;
  void ReportUnexpectedEvent() override;
  void SetExchangeState(const ExchangeState* state);

  // The context and event lines of an operation the path calls, or of one
  // BAXTI calls, around it; returns what the operation returns.
  template <typename Operation>
  decltype(auto) Raise(const char* name, Operation&& operation);
  template <typename Operation>
  decltype(auto) RaiseFromBaxti(const char* name, Operation&& operation);

  // The destructor's part: both machines' Destroy, then the deregistration.
  void TearDown(const char* name);

  typename Kind::Path* path_;
  BaxtiDispatcherIface* dispatcher_;
  typename Kind::Proxy* baxti_stream_ = nullptr;
  LoggerIface* logger_;
  const EnDisState* en_dis_state_;
  const ExchangeState* exchange_state_;
  std::uint32_t endpoint_id_ = 0;
  std::uint32_t path_id_ = 0;
  std::uint32_t id_ = 0;

 private:
  template <typename Line, typename Operation>
  decltype(auto) RaiseWith(const char* name, Operation&& operation);
};

extern template class StreamCommon<InboundStreamKind>;
extern template class StreamCommon<OutboundStreamKind>;

class InboundStream final : public StreamCommon<InboundStreamKind>,
                            private QOL::NonCopyable,
                            public InboundStreamIfaceForBaxti {
 public:
  InboundStream(PathIfaceForInboundStream* path, BaxtiDispatcherIface* dispatcher, LoggerIface* logger);
  ~InboundStream() override;

  // What the path calls, past the shared part.
  void AckStart(StreamAddress* address);
  void NackStart(std::int32_t reason);
  void AckStop();
  void Start() {}  // nothing to start: BAXTI opens this stream

  // InboundStreamIfaceForBaxti.
  void Open(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress address) override;
  void Close(std::int32_t reason) override;

  // For tests: the start machine's state and the stored open.
  const char* StartStopStateName() const;
  std::int32_t stored_codec() const { return codec_; }

 private:
  // InboundStreamActionsForEnDis and ...ForStartStop, past the shared part.
  void StoreStreamParameters(std::int32_t codec, std::int32_t frames_per_packet,
                             const StreamAddress* address) override;
  void SendAckCloseInboundStream() override;
  void SendAckOpenInboundStream(StreamAddress* address) override;
  void SendInboundStreamStopped() override;
  void SendNackOpenInboundStream(std::int32_t reason) override;
  void QueryStopped() override;
  void StartStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) override;
  void StartStream() override;
  void StopStream(std::int32_t reason) override;
  void SetStartStopState(const InboundStreamStartStopState* state) override;
  void SendStartInboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) override;
  void SendStopInboundStream(std::int32_t reason) override;
  void StreamStarted(StreamAddress* address) override;
  void StreamStopAcked() override;
  void StreamStartRefused(std::int32_t reason) override;
  void StreamStopped() override;

  template <typename Call>
  void CallBaxti(const char* name, Call&& call);

  std::int32_t codec_ = -1;
  std::int32_t frames_per_packet_ = 0;
  StreamAddress remote_address_{};
};

class OutboundStream final : public StreamCommon<OutboundStreamKind>,
                             private QOL::NonCopyable,
                             public OutboundStreamIfaceForBaxti {
 public:
  OutboundStream(PathIfaceForOutboundStream* path, BaxtiDispatcherIface* dispatcher, LoggerIface* logger);
  ~OutboundStream() override;

  // What the path calls, past the shared part.
  void Suspend();
  void Resume();
  void Start();
  void AckDisable();
  bool IsEnabledNotSuspended();
  void Offer(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address);
  void Withdraw(std::int32_t reason);

  // OutboundStreamIfaceForBaxti: the address arrives as its two words.
  void AckOpen(std::uint32_t word1, std::uint32_t word2) override;
  void NackOpen(std::int32_t reason) override;
  void AckClose() override;

  // For tests: the offer machine's state.
  const char* OffWithStateName() const;

 private:
  // OutboundStreamActionsForEnDis and ...ForOffWith, past the shared part.
  void SendDisableOutboundStream(std::int32_t reason) override;
  void SendEnableOutboundStream() override;
  void SendOutboundStreamStopped() override;
  void HaltOffWith() override;
  void SetOffWithState(const OutboundStreamOffWithState* state) override;
  void SendAckOfferOutboundStream(StreamAddress* address) override;
  void SendAckWithdrawOutboundStream() override;
  void SendCloseOutboundStream(std::int32_t reason) override;
  void SendNackOfferOutboundStream(std::int32_t reason) override;
  void SendOpenOutboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) override;
};

}  // namespace EPF
