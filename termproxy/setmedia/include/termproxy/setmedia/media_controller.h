#pragma once
// The set's media controller: the set's side of its endpoint media proxy.
// The framework drives it through the media-controller slots; the set proxy
// resets it, hands it its media proxy and passes transducer changes on.

#include <cstdint>

#include "framework/interfaces.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/setmedia/set_proxy_element.h"

namespace kvt::vorx {

class tPelivoxSetMediaController final : public EPF::EndpointMediaControllerIface, public tSetProxyElement {
 public:
  explicit tPelivoxSetMediaController(tPelivoxSetProxy* owner);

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
                            std::int32_t jitter, std::int32_t maximum_frames, StreamAddress* address) override;
  void ReceivedCapabilities(std::int32_t status, CapSet* caps) override;
  void AckAttach() override;
  void AckOfferOutboundStream(StreamAddress* address) override;
  void AckOutboundCodecRequest(CapSet* caps) override;
  void AckWithdrawOutboundStream() override;
  void NackAttach(std::int32_t reason) override;
  void NackOfferOutboundStream(std::int32_t reason) override;
  void NackOutboundCodecRequest(std::int32_t reason) override;

  void Reset();
  std::int32_t IsConnected() const;
  const tMediaParameters& GetNegotiatedMediaParameters() const;
  std::int32_t GetWideband() const;
  // The set proxy's events.
  void TransducerChange(char code);
  void DisconnectAllTransducers();
  // The outcome of the codec choice between two sets of this server. 0.
  int UpdateNegotiatedParameters(const tMediaParameters& parameters, std::int32_t wideband);
};

}  // namespace kvt::vorx
