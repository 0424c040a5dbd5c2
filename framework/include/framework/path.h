/*
 * Joins one BAXTI path to one media proxy: calls from either side, and reports from the path's own
 * two streams, become events for state machines. Each machine has a state type and an interface of
 * actions; MediaPath holds a pointer to each current state and implements all four interfaces, so
 * the states work on the path through those actions alone. The machines meet only in the path: the
 * main machine asks with HaltStreams, StopStreams, OpenCaps or CloseCaps, and the streams or caps
 * machine has matching ack or nack actions for the reply. A path is built first and given its
 * endpoint by Init afterwards.
 */
#pragma once
// A media path that BAXTI opens toward a media proxy's endpoint. It owns the
// two streams and runs four machines: main (open, close, halt), streams
// (connect, activation, disconnect), caps (negotiation) and codec request.
// Events cascade synchronously; a handler whose call can destroy the path
// (DestroyPath, AckHalt) makes it last, and nothing on the way back touches
// the path.

#include <cstdint>

#include "framework/common_media_proxy.h"
#include "framework/streams.h"

namespace EPF {

// Naming the state types is enough here because the path keeps only pointers to them. Code that
// calls a state needs the full definition.
class PathMainState;
class PathStreamsState;
class PathCapsState;
class PathCodecRequestState;

class PathActionsForStreams {
 public:
  // The path keeps the pointer and not a copy, so a state object must outlive its use as the
  // current state. The same holds for the other three setters.
  virtual void SetStreamsState(const PathStreamsState* state) = 0;
  virtual void DisableBothStreams() = 0;
  virtual void HaltBothStreams() = 0;
  virtual void EnableStreams() = 0;
  virtual void ReportUnexpectedEvent() = 0;
  virtual void PreEnableStreams(std::int32_t direction) = 0;
  virtual void StoreDirection(std::int32_t direction) = 0;
  virtual void SendConnect() = 0;
  virtual void ResetDirection() = 0;
  virtual void SendMakeActive() = 0;
  virtual void SendNotifyDisconnect() = 0;
  virtual void SendNotifyDisconnect(std::int32_t reason) = 0;
  virtual void SendNotifyInactive() = 0;
  virtual void StartBothStreams() = 0;
  virtual void AckHaltStreams() = 0;
  virtual void AckStopStreams() = 0;

 protected:
  // Protected, so a state that holds only this interface cannot delete the path through it. The
  // other action interfaces do the same.
  virtual ~PathActionsForStreams() = default;
};

class PathActionsForCaps {
 public:
  virtual void SetCapsState(const PathCapsState* state) = 0;
  virtual std::int32_t RetestNegotiation(const CapSet* caps, bool check) = 0;
  virtual std::int32_t TestThisEndCaps(const CapSet* caps, bool check) = 0;
  virtual void ClearAllCaps() = 0;
  virtual void ClearOtherEndCaps() = 0;
  virtual void ClearRequiredCaps() = 0;
  virtual void ClearThisEndCaps() = 0;
  // One override in MediaPath answers this call for all four interfaces and it takes no argument,
  // so the call itself does not tell which machine met the event.
  virtual void ReportUnexpectedEvent() = 0;
  virtual void NegotiateCaps() = 0;
  virtual void RequestThisEndCaps() = 0;
  virtual void ReportNegotiatedParameters() = 0;
  virtual void ReportReceivedCapabilities() = 0;
  virtual void SendResetPathCapabilities() = 0;
  virtual void SendSetPathCapabilities() = 0;
  virtual void AckCloseCaps() = 0;
  virtual void AckOpenCaps() = 0;
  virtual void NackOpenCaps(std::int32_t reason) = 0;
  virtual void StoreOtherEndCaps(const CapSet* caps) = 0;
  virtual void StoreRequiredCaps(const CapSet* caps) = 0;
  virtual void StoreInboundAsRequiredCaps() = 0;
  virtual void StoreThisEndCaps(const CapSet* caps) = 0;

 protected:
  virtual ~PathActionsForCaps() = default;
};

class PathActionsForMain {
 public:
  virtual void SetMainState(const PathMainState* state) = 0;
  // The only action of this machine that returns a result, so a main state can choose its next
  // state by it and Init can hand a failure back to its caller.
  virtual std::int32_t DoInit(std::uint32_t endpoint_id) = 0;
  virtual void ReportUnexpectedEvent() = 0;
  virtual void SendAckClosePath() = 0;
  // Nothing of the path may be read after this returns, not even to set a state, so a state change
  // belongs before it.
  virtual void SendAckHalt() = 0;
  virtual void SendAckOpenPath() = 0;
  virtual void SendDestroyPath() = 0;
  virtual void SendNackOpenPath(std::int32_t reason) = 0;
  virtual void CloseCaps() = 0;
  virtual void HaltStreams() = 0;
  virtual void OpenCaps() = 0;
  virtual void StopStreams() = 0;

 protected:
  virtual ~PathActionsForMain() = default;
};

// The Send actions carry the names of BAXTI's codec request operations, the Report actions those
// of the media controller. A request can start at either end, which is why both groups have a
// request, an ack and a nack.
class PathActionsForCodecRequest {
 public:
  virtual void SetCodecRequestState(const PathCodecRequestState* state) = 0;
  // Returns nothing, unlike the caps machine's tests, so the outcome cannot be read from the call.
  // As events cascade synchronously, the machine may already be in another state when it returns.
  virtual void TestCodecRequest(bool skip_outbound_check) = 0;
  virtual void ReportUnexpectedEvent() = 0;
  // Two flags of the same type stand side by side, so swapping them still compiles: this end comes
  // first, then the other end.
  virtual void NegotiateCodecRequest(bool rebuild_this_end, bool rebuild_other_end) = 0;
  virtual void SendAckCodecRequest() = 0;
  virtual void ReportAckOutboundCodecRequest() = 0;
  virtual void SendCodecRequest() = 0;
  virtual void ReportInboundCodecRequest() = 0;
  virtual void SendNackCodecRequest(std::int32_t reason) = 0;
  virtual void ReportNackOutboundCodecRequest(std::int32_t reason) = 0;
  virtual void ReportNegotiatedParameters() = 0;
  virtual void StoreOtherEndRequestedCaps(const CapSet* caps) = 0;
  virtual void StoreThisEndRequestedCaps(const CapSet* caps) = 0;

 protected:
  virtual ~PathActionsForCodecRequest() = default;
};

// The path the framework builds. The media proxy sees it as a Path.
class MediaPath final : public Path,
                        public PathIfaceForOutboundStream,
                        public PathActionsForStreams,
                        private QOL::NonCopyable,
                        public PathActionsForCaps,
                        public PathIfaceForBaxti,
                        public PathActionsForMain,
                        public PathActionsForCodecRequest,
                        public PathIfaceForInboundStream {
 public:
  // The endpoint is not known yet: endpoint_id_ and id_ stay 0 and baxti_path_ null until later
  // steps fill them. The constructor must set the four state pointers, which have no default.
  MediaPath(MediaProxyIfaceForPath* media_proxy, BaxtiDispatcherIface* dispatcher, LoggerIface* logger);
  ~MediaPath() override;

  // Path: what the media proxy calls.
  std::int32_t Init(std::uint32_t endpoint_id) override;
  void Halt() override;
  std::uint32_t GetId() override { return id_; }
  // Copies the whole set out without asking a machine, so later changes in the path do not reach
  // the caller. The pointer must not be null.
  void GetRequiredCapabilities(CapSet* caps) override { *caps = required_caps_; }
  void AckMakeActive() override;
  void Start() override;
  void NotifyDisconnect(std::int32_t reason) override;
  void AckCapabilities(CapSet* caps) override;
  void ForwardCapabilities(CapSet* caps) override;
  void NackCapabilities(std::int32_t reason) override;
  // Has no result, while the media controller's operation of the same name returns one. A failure
  // result therefore has to come from the proxy, before or instead of this call.
  void GetNegotiationStatus(std::int32_t* status) override;
  void GetNegotiatedParameters(std::int32_t* status, std::int32_t* codec, std::int32_t* desired_frames,
                               std::int32_t* jitter, std::int32_t* maximum_frames, StreamAddress* address) override;
  void GetThisEndCapabilities(CapSet* caps) override;
  void GetOtherEndCapabilities(CapSet* caps) override;
  void AckInboundCodecRequest(CapSet* caps) override;
  void NackInboundCodecRequest(std::int32_t reason) override;
  void OutboundCodecRequest(CapSet* caps) override;
  void AckStartInboundStream(StreamAddress* address) override;
  void NackStartInboundStream(std::int32_t reason) override;
  void AckStopInboundStream() override;
  // The answer comes back from the outbound stream through AckOfferOutboundStream or
  // NackOfferOutboundStream.
  void OfferOutboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) override;
  void WithdrawOutboundStream(std::int32_t value) override;
  void AckDisableOutboundStream() override;
  void ResumeInboundStream() override;
  void SuspendInboundStream() override;
  void OutboundUserIndication(UserIndication* indication) override;

  // PathIfaceForBaxti.
  void AckCodecRequest(CapSet caps) override;
  void Close(std::int32_t reason) override;
  // The set arrives by value, so the handler works on its own copy, whatever the caller does with
  // its set afterwards.
  void CodecRequest(CapSet caps) override;
  void Connect(std::int32_t direction) override;
  // The inbound stream is a member and exists as long as the path does, so a path has one at most.
  // The result is the return value; the id goes out through the pointer.
  std::int32_t CreateInboundStream(std::uint32_t* stream_id) override;
  void Disconnect() override;
  void Indication(UserIndication indication) override;
  void NackCodecRequest(std::int32_t reason) override;
  void Open(std::int32_t value) override;
  void ResetCapabilities() override;
  // BAXTI suspends and resumes the outbound stream, whereas the media proxy does so for the
  // inbound one.
  void ResumeOutboundStream() override;
  void SetCapabilities(CapSet caps) override;
  void SuspendOutboundStream() override;

  // PathIfaceForInboundStream and PathIfaceForOutboundStream.
  void InboundStreamStopped() override;
  // Carries no jitter, though the media controller's StartInboundStream takes one, so the value
  // has to be added on the way there.
  void StartInboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) override;
  void StopInboundStream(std::int32_t reason) override;
  void AckOfferOutboundStream(StreamAddress* address) override;
  void AckWithdrawOutboundStream() override;
  void DisableOutboundStream(std::int32_t value) override;
  void EnableOutboundStream() override;
  void NackOfferOutboundStream(std::int32_t reason) override;
  void OutboundStreamStopped() override;

  // For tests: the current states by name.
  const char* MainStateName() const;
  const char* StreamsStateName() const;
  const char* CapsStateName() const;
  const char* CodecRequestStateName() const;
  std::int32_t direction() const { return direction_; }
  // The reference is valid only while the path lives.
  const InboundStream& inbound_stream() const { return inbound_stream_; }
  const OutboundStream& outbound_stream() const { return outbound_stream_; }

 private:
  // The four machines' actions; ReportUnexpectedEvent and
  // ReportNegotiatedParameters are shared.
  void ReportUnexpectedEvent() override;
  // The actions are public in their interfaces but private here, so a state reaches them through
  // its interface while a holder of a MediaPath cannot call them directly.
  void SetMainState(const PathMainState* state) override;
  std::int32_t DoInit(std::uint32_t endpoint_id) override;
  void SendAckClosePath() override;
  void SendAckHalt() override;
  void SendAckOpenPath() override;
  void SendDestroyPath() override;
  void SendNackOpenPath(std::int32_t reason) override;
  void CloseCaps() override;
  void HaltStreams() override;
  void OpenCaps() override;
  void StopStreams() override;

  void SetStreamsState(const PathStreamsState* state) override;
  void DisableBothStreams() override;
  void HaltBothStreams() override;
  void EnableStreams() override;
  void PreEnableStreams(std::int32_t direction) override;
  void StoreDirection(std::int32_t direction) override;
  void SendConnect() override;
  void ResetDirection() override;
  void SendMakeActive() override;
  void SendNotifyDisconnect() override;
  void SendNotifyDisconnect(std::int32_t reason) override;
  void SendNotifyInactive() override;
  void StartBothStreams() override;
  void AckHaltStreams() override;
  void AckStopStreams() override;

  void SetCapsState(const PathCapsState* state) override;
  std::int32_t RetestNegotiation(const CapSet* caps, bool check) override;
  std::int32_t TestThisEndCaps(const CapSet* caps, bool check) override;
  void ClearAllCaps() override;
  void ClearOtherEndCaps() override;
  void ClearRequiredCaps() override;
  void ClearThisEndCaps() override;
  void NegotiateCaps() override;
  void RequestThisEndCaps() override;
  void ReportNegotiatedParameters() override;
  void ReportReceivedCapabilities() override;
  void SendResetPathCapabilities() override;
  void SendSetPathCapabilities() override;
  void AckCloseCaps() override;
  void AckOpenCaps() override;
  void NackOpenCaps(std::int32_t reason) override;
  void StoreOtherEndCaps(const CapSet* caps) override;
  void StoreRequiredCaps(const CapSet* caps) override;
  void StoreInboundAsRequiredCaps() override;
  void StoreThisEndCaps(const CapSet* caps) override;

  void SetCodecRequestState(const PathCodecRequestState* state) override;
  void TestCodecRequest(bool skip_outbound_check) override;
  void NegotiateCodecRequest(bool rebuild_this_end, bool rebuild_other_end) override;
  void SendAckCodecRequest() override;
  void ReportAckOutboundCodecRequest() override;
  void SendCodecRequest() override;
  void ReportInboundCodecRequest() override;
  void SendNackCodecRequest(std::int32_t reason) override;
  void ReportNackOutboundCodecRequest(std::int32_t reason) override;
  void StoreOtherEndRequestedCaps(const CapSet* caps) override;
  void StoreThisEndRequestedCaps(const CapSet* caps) override;

  // Whether new caps of one end keep the negotiated result: 0 or 9.
  std::int32_t CheckStreamParameters(const CapSet* caps, bool other_end, bool check);
  // The class has no status field, so the status is worked out on each call and cannot fall out of
  // step with the caps.
  std::int32_t NegotiationStatus() const;
  // Logs the call, makes it through baxtiPath (13 without one) and logs a failure.
  template <typename Call>
  std::int32_t CallBaxti(const char* name, Call&& call);
  // Fills one entry for each set, because the path keeps separate inbound and outbound parameters.
  // Whether a pair was found can only be told by the result.
  std::int32_t SelectCodec(const CapSet& first, const CapSet& second, CapEntry* first_out, CapEntry* second_out);

  MediaProxyIfaceForPath* media_proxy_;
  BaxtiDispatcherIface* dispatcher_;
  // Null until the path is known to BAXTI. Calls belong in CallBaxti, which returns 13 in that
  // case instead of using the pointer.
  BaxtiPathProxyIface* baxti_path_ = nullptr;
  // Declared ahead of the streams, so it is set before they are built, whatever the order in the
  // constructor's initialiser list.
  LoggerIface* logger_;
  // None of the four state pointers has an initialiser; an event that arrived before the
  // constructor set them would go through an indeterminate pointer.
  const PathMainState* main_state_;
  const PathStreamsState* streams_state_;
  const PathCapsState* caps_state_;
  const PathCodecRequestState* codec_request_state_;
  std::int32_t direction_ = 0;
  std::uint32_t endpoint_id_ = 0;
  std::uint32_t id_ = 0;
  // The streams report their stop separately, through InboundStreamStopped and
  // OutboundStreamStopped, so each has its flag. If the inbound stream reports first, this is true
  // while obs_stopped_ is still false, and the wait is not over.
  bool ibs_stopped_ = false;
  bool obs_stopped_ = false;
  // The sets are held by value, so what a caller passed by pointer need not outlive the call that
  // stores it.
  CapSet this_end_caps_{};
  CapSet other_end_caps_{};
  CapSet required_caps_{};
  CapEntry inbound_parameters_{};
  CapEntry outbound_parameters_{};
  // Declared first, so that it is destroyed last.
  InboundStream inbound_stream_;
  OutboundStream outbound_stream_;
  // Kept apart from this_end_caps_ and other_end_caps_, so a codec request can be weighed, and
  // refused, without losing the sets negotiated before.
  CapSet this_end_requested_caps_{};
  CapSet other_end_requested_caps_{};

};

}  // namespace EPF
