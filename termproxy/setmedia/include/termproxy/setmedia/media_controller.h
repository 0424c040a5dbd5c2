#pragma once
// The set's media controller: the set's side of its endpoint media proxy.
// The framework drives it through the media-controller slots and it answers
// through the media proxy; it tracks the connected path, the negotiated
// codec parameters and the transducer the core selected (telling the set
// with CONNECT_TRANSDUCER), tells the arbitrator and the inbound stream when
// the endpoint is ready or the path goes, and passes stream requests and
// acknowledgements between the framework and the streams. Its behaviour is
// the Pmc machine of seven states. All of it runs under the set-table lock.

#include <cstdint>

#include "framework/interfaces.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/setmedia/set_proxy_element.h"
#include "termproxy/setmedia/set_state.h"

namespace kvt::vorx {

class tPelivoxSetMediaController;
class tPelivoxSetMediaControllerState;

// Pmc states.
namespace pmc {
inline constexpr std::int32_t kWaitingForConnectCapsTransducer = 0;
inline constexpr std::int32_t kConnectedCapsIn = 1;
inline constexpr std::int32_t kConnected = 2;
inline constexpr std::int32_t kTransducerIn = 3;
inline constexpr std::int32_t kConnectedTransducerIn = 4;
inline constexpr std::int32_t kEndpointReady = 5;
inline constexpr std::int32_t kWaitingToBeDisconnected = 6;
inline constexpr std::size_t kStates = 7;
}  // namespace pmc

// Selected-transducer bits.
inline constexpr std::uint8_t kTransducerHandset = 1;
inline constexpr std::uint8_t kTransducerHeadset = 2;
inline constexpr std::uint8_t kTransducerSpeaker = 4;
inline constexpr std::uint8_t kTransducerHandsfree = 8;

// What the failure events carry.
inline constexpr std::int32_t kStreamStartFailed = 12;

using tPmcStateHolder = tStateHolder<tPelivoxSetMediaControllerState, pmc::kStates>;

class tPelivoxSetMediaController final : public EPF::EndpointMediaControllerIface, public tSetProxyElement {
 public:
  explicit tPelivoxSetMediaController(tPelivoxSetProxy* owner);

  // ---- The framework's slots -----------------------------------------------------
  void SetEmpIface(EPF::EmpIfaceForEndpointMediaController* emp) override;
  void DisableOutboundStream(std::int32_t value) override;
  void GetCapabilities() override;
  void InboundCodecRequest(CapSet* caps) override;
  const void* OID() override;
  void StartInboundStream(std::int32_t codec, std::int32_t frames_per_packet, std::int32_t jitter,
                          StreamAddress* address) override;
  void StopInboundStream(std::int32_t value) override;
  void Connect(std::int32_t direction, std::int32_t status) override;
  void Disconnect() override;
  void Disconnected() override;
  void EnableOutboundStream(std::int32_t status) override;
  void InboundUserIndication(EPF::UserIndication* indication) override;
  void NegotiatedParameters(std::int32_t status, std::int32_t codec, std::int32_t desired_frames,
                            std::int32_t jitter, std::int32_t maximum_frames,
                            StreamAddress* address) override;
  void ReceivedCapabilities(std::int32_t status, CapSet* caps) override;
  void AckAttach() override;
  void AckOfferOutboundStream(StreamAddress* address) override;
  void AckOutboundCodecRequest(CapSet* caps) override;
  void AckWithdrawOutboundStream() override;
  void NackAttach(std::int32_t reason) override;
  void NackOfferOutboundStream(std::int32_t reason) override;
  void NackOutboundCodecRequest(std::int32_t reason) override;

  // ---- For the set proxy and the streams -----------------------------------------
  void Reset();
  std::int32_t IsConnected() const { return connected_; }
  const tMediaParameters& GetMediaParameters() const { return media_parameters_; }
  std::int32_t GetReadyWideband() const { return ready_wideband_; }
  const tMediaParameters& GetNegotiatedMediaParameters() const { return negotiated_; }
  std::int32_t GetWideband() const { return wideband_; }
  std::uint8_t GetSelectedTransducer() const { return selected_transducer_; }
  std::int32_t GetState() const { return state_.GetState(); }
  EPF::EmpIfaceForEndpointMediaController* GetEmp() const { return emp_; }

  // The set proxy's events.
  void TransducerChange(char code);
  void DisconnectAllTransducers();
  // The streams' events.
  void Failure(std::int32_t reason);
  void OutboundStreamDisableAck();
  void OutboundStreamOffer();
  void OutboundStreamWithdraw(std::int32_t reason);
  void InboundStreamStartAck(const StreamAddress& own);
  void InboundStreamStartNack(std::int32_t reason);
  void InboundStreamStopped();

  // 0, or 87 for a code the core has no meaning for (the bits stay).
  int UpdateSelectedTransducer(char code);
  // 0.
  int SetNegotiatedMediaParameters(std::int32_t codec, std::int32_t desired_frames, std::int32_t jitter,
                                   std::int32_t maximum_frames, const StreamAddress& far_end);
  // The outcome of the codec choice between two sets of this server: the
  // negotiated parameters and wideband flag, then CONNECT_TRANSDUCER. 0.
  int UpdateNegotiatedParameters(const tMediaParameters& parameters, std::int32_t wideband);
  // Tells the set which transducer carries the audio, unless the selection
  // and the wideband flag are what was last sent. 0.
  int ConnectTransducer();

  // ---- The Pmc actions, for its states -----------------------------------------------
  tPmcStateHolder& StateHolder() { return state_; }
  // GetNegotiatedParameters on the media proxy; the status is 0 unless it
  // says otherwise (no media proxy: 0).
  struct Query {
    std::int32_t status = 0;
    std::int32_t codec = 0;
    std::int32_t desired_frames = 0;
    std::int32_t jitter = 0;
    std::int32_t maximum_frames = 0;
    StreamAddress far_end{};
  };
  Query QueryNegotiatedParameters();
  void Store(const Query& q);
  void Ready();
  void Disconnecting();
  void GiveUp();
  // The set index of traces, and the one of the set's fields and messages.
  int TraceIndex() const;
  int OwnIndex() const;
  int MessageIndex() const;

 private:
  EPF::EmpIfaceForEndpointMediaController* emp_ = nullptr;
  std::uint8_t selected_transducer_ = 0;
  std::uint8_t transducer_last_sent_ = 0;
  std::int32_t wideband_last_sent_ = 0;
  std::int32_t connected_ = 0;
  tPmcStateHolder state_;
  tMediaParameters media_parameters_{};
  std::int32_t ready_wideband_ = 0;
  tMediaParameters negotiated_{};
  std::int32_t wideband_ = 0;
};

// The abstract Pmc state: one handler per event, in this order, each
// defaulting as the machine's table says.
class tPelivoxSetMediaControllerState : public tState {
 public:
  using Holder = tPmcStateHolder;
  using Owner = tPelivoxSetMediaController;

  virtual void Connect(Holder& h, Owner& c, std::int32_t direction, std::int32_t status) const;
  virtual void Disconnect(Holder& h, Owner& c) const;
  virtual void Disconnected(Holder& h, Owner& c) const;
  virtual void AckOfferOutboundStream(Holder& h, Owner& c, const StreamAddress& far_end) const;
  virtual void NackOfferOutboundStream(Holder& h, Owner& c, std::int32_t reason) const;
  virtual void AckWithdrawOutboundStream(Holder& h, Owner& c) const;
  virtual void EnableOutboundStream(Holder& h, Owner& c, std::int32_t status) const;
  virtual void DisableOutboundStream(Holder& h, Owner& c, std::int32_t value) const;
  virtual void GetCapabilities(Holder& h, Owner& c) const;
  virtual void ReceivedCapabilities(Holder& h, Owner& c, std::int32_t status, CapSet* caps) const;
  virtual void NegotiatedParameters(Holder& h, Owner& c, std::int32_t status, std::int32_t codec,
                                    std::int32_t desired_frames, std::int32_t jitter,
                                    std::int32_t maximum_frames, const StreamAddress& far_end) const;
  virtual void StartInboundStream(Holder& h, Owner& c, const StreamAddress& far_end) const;
  virtual void StopInboundStream(Holder& h, Owner& c, std::int32_t value) const;
  virtual void AckAttach(Holder& h, Owner& c) const;
  virtual void NackAttach(Holder& h, Owner& c, std::int32_t reason) const;
  virtual void InboundUserIndication(Holder& h, Owner& c, EPF::UserIndication* indication) const;
  virtual void TransducerChange(Holder& h, Owner& c, char code) const;
  virtual void DisconnectAllTransducers(Holder& h, Owner& c) const;
  virtual void Failure(Holder& h, Owner& c, std::int32_t reason) const;
  virtual void OutboundStreamDisableAck(Holder& h, Owner& c) const;
  virtual void OutboundStreamOffer(Holder& h, Owner& c) const;
  virtual void OutboundStreamWithdraw(Holder& h, Owner& c, std::int32_t reason) const;
  virtual void InboundStreamStartAck(Holder& h, Owner& c, const StreamAddress& own) const;
  virtual void InboundStreamStartNack(Holder& h, Owner& c, std::int32_t reason) const;
  virtual void InboundStreamStopped(Holder& h, Owner& c) const;

 protected:
  // The trace line of a handler of this state.
  void Trace(const Owner& c, const char* event) const;
};

}  // namespace kvt::vorx
