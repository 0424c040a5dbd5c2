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

class InboundStreamEnDisState;
class InboundStreamStartStopState;
class OutboundStreamEnDisState;
class OutboundStreamOffWithState;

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

class InboundStream final : public InboundStreamActionsForEnDis,
                            public InboundStreamActionsForStartStop,
                            private QOL::NonCopyable,
                            public InboundStreamIfaceForBaxti {
 public:
  InboundStream(PathIfaceForInboundStream* path, BaxtiDispatcherIface* dispatcher, LoggerIface* logger);
  ~InboundStream() override;

  // What the path calls.
  std::int32_t Init(std::uint32_t endpoint_id, std::uint32_t path_id);
  void PreEnable();
  void Enable();
  void Disable();
  void Halt();
  void AckStart(StreamAddress* address);
  void NackStart(std::int32_t reason);
  void AckStop();
  std::uint32_t GetId() const { return id_; }
  void Start() {}  // nothing to start: BAXTI opens this stream

  // InboundStreamIfaceForBaxti.
  void Open(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress address) override;
  void Close(std::int32_t reason) override;

  // For tests: the machines' states and the stored open.
  const char* EnDisStateName() const;
  const char* StartStopStateName() const;
  std::int32_t stored_codec() const { return codec_; }

 private:
  // InboundStreamActionsForEnDis and ...ForStartStop.
  void SetEnDisState(const InboundStreamEnDisState* state) override;
  std::int32_t DoInit(std::uint32_t endpoint_id, std::uint32_t path_id) override;
  void ReportUnexpectedEvent() override;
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

  PathIfaceForInboundStream* path_;
  BaxtiDispatcherIface* dispatcher_;
  BaxtiInboundStreamProxyIface* baxti_stream_ = nullptr;
  LoggerIface* logger_;
  const InboundStreamEnDisState* en_dis_state_;
  const InboundStreamStartStopState* start_stop_state_;
  std::uint32_t endpoint_id_ = 0;
  std::uint32_t path_id_ = 0;
  std::uint32_t id_ = 0;
  std::int32_t codec_ = -1;
  std::int32_t frames_per_packet_ = 0;
  StreamAddress remote_address_{};

  friend class IbsContext;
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

class OutboundStream final : public OutboundStreamIfaceForBaxti,
                             public OutboundStreamActionsForEnDis,
                             private QOL::NonCopyable,
                             public OutboundStreamActionsForOffWith {
 public:
  OutboundStream(PathIfaceForOutboundStream* path, BaxtiDispatcherIface* dispatcher, LoggerIface* logger);
  ~OutboundStream() override;

  // What the path calls.
  std::int32_t Init(std::uint32_t endpoint_id, std::uint32_t path_id);
  void PreEnable();
  void Enable();
  void Disable();
  void Suspend();
  void Resume();
  void Start();
  void Halt();
  void AckDisable();
  bool IsEnabledNotSuspended();
  void Offer(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address);
  void Withdraw(std::int32_t reason);
  std::uint32_t GetId() const { return id_; }

  // OutboundStreamIfaceForBaxti: the address arrives as its two words.
  void AckOpen(std::uint32_t word1, std::uint32_t word2) override;
  void NackOpen(std::int32_t reason) override;
  void AckClose() override;

  const char* EnDisStateName() const;
  const char* OffWithStateName() const;

 private:
  void SetEnDisState(const OutboundStreamEnDisState* state) override;
  std::int32_t DoInit(std::uint32_t endpoint_id, std::uint32_t path_id) override;
  void ReportUnexpectedEvent() override;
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

  template <typename Event>
  void Raise(const char* operation, Event&& event);

  PathIfaceForOutboundStream* path_;
  BaxtiDispatcherIface* dispatcher_;
  BaxtiOutboundStreamProxyIface* baxti_stream_ = nullptr;
  LoggerIface* logger_;
  const OutboundStreamEnDisState* en_dis_state_;
  const OutboundStreamOffWithState* off_with_state_;
  std::uint32_t endpoint_id_ = 0;
  std::uint32_t path_id_ = 0;
  std::uint32_t id_ = 0;
};

}  // namespace EPF
