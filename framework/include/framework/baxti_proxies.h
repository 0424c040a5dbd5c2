#pragma once
// How framework objects call BAXTI: one proxy per kind of object, each
// operation one BAXTI_ function. Proxies keep no state and log nothing; the
// caller logs the call and acts on its result. Records come by pointer and go
// to BAXTI by value, a StreamAddress as its two words in memory order.

#include <cstdint>

#include "framework/interfaces.h"
#include "outside/baxti.h"

namespace EPF {

class BaxtiGatewayProxyIface {
 public:
  virtual std::int32_t AckCloseGateway(std::uint32_t gw) = 0;
  virtual std::int32_t AckOpenGateway(std::uint32_t gw, std::uint16_t tn) = 0;
  virtual std::int32_t GatewayTn(std::uint32_t gw, std::uint16_t tn) = 0;
  virtual std::int32_t NackCloseGateway(std::uint32_t gw, std::int32_t reason) = 0;
  virtual std::int32_t NackOpenGateway(std::uint32_t gw, std::int32_t reason) = 0;

 protected:
  virtual ~BaxtiGatewayProxyIface() = default;
};

class BaxtiPathProxyIface {
 public:
  virtual std::int32_t AckClosePath(std::uint32_t ep, std::uint32_t path) = 0;
  virtual std::int32_t AckCodecRequest(std::uint32_t ep, std::uint32_t path, const CapSet* caps) = 0;
  virtual std::int32_t AckOpenPath(std::uint32_t ep, std::uint32_t path, const CapSet* caps) = 0;
  virtual std::int32_t CodecRequest(std::uint32_t ep, std::uint32_t path, const CapSet* caps) = 0;
  virtual bool IsCodecSupported(std::int32_t codec, std::int32_t frames_per_packet, std::int32_t third,
                                const CapEntry* entry) = 0;
  virtual std::int32_t NackCodecRequest(std::uint32_t ep, std::uint32_t path, std::int32_t reason) = 0;
  virtual std::int32_t NackOpenPath(std::uint32_t ep, std::uint32_t path, std::int32_t reason) = 0;
  virtual std::int32_t NotifyDisconnect(std::uint32_t ep, std::uint32_t path, std::int32_t reason) = 0;
  virtual std::int32_t ResetPathCapabilities(std::uint32_t ep, std::uint32_t path) = 0;
  virtual std::int32_t ResumeInboundStream(std::uint32_t ep, std::uint32_t path) = 0;
  virtual std::int32_t SelectCodec(const CapSet* set_a, const CapSet* set_b, CapEntry* entry_a,
                                   CapEntry* entry_b) = 0;
  virtual std::int32_t SetPathCapabilities(std::uint32_t ep, std::uint32_t path, const CapSet* caps) = 0;
  virtual std::int32_t SuspendInboundStream(std::uint32_t ep, std::uint32_t path) = 0;
  virtual std::int32_t UsrIndication(std::uint32_t ep, std::uint32_t path, const UserIndication* indication) = 0;

 protected:
  virtual ~BaxtiPathProxyIface() = default;
};

class BaxtiEndpointProxyIface {
 public:
  virtual std::int32_t Attach(std::uint32_t ep) = 0;
  virtual std::int32_t Register(std::uint32_t ep, std::int32_t type, std::uint16_t endpoint_id) = 0;
  virtual std::int32_t Unregister(std::uint32_t ep, std::int32_t reason) = 0;

 protected:
  virtual ~BaxtiEndpointProxyIface() = default;
};

class BaxtiOutboundStreamProxyIface {
 public:
  virtual std::int32_t CloseOutboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream,
                                           std::int32_t reason) = 0;
  virtual std::int32_t OpenOutboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream,
                                          std::int32_t codec, std::int32_t frames_per_packet,
                                          const StreamAddress* address) = 0;

 protected:
  virtual ~BaxtiOutboundStreamProxyIface() = default;
};

class BaxtiInboundStreamProxyIface {
 public:
  virtual std::int32_t AckCloseInboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) = 0;
  virtual std::int32_t AckOpenInboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream,
                                            const StreamAddress* address) = 0;
  virtual std::int32_t NackOpenInboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream,
                                             std::int32_t reason) = 0;

 protected:
  virtual ~BaxtiInboundStreamProxyIface() = default;
};

class BaxtiGatewayProxy final : public BaxtiGatewayProxyIface {
 public:
  std::int32_t AckCloseGateway(std::uint32_t gw) override;
  std::int32_t AckOpenGateway(std::uint32_t gw, std::uint16_t tn) override;
  std::int32_t GatewayTn(std::uint32_t gw, std::uint16_t tn) override;
  std::int32_t NackCloseGateway(std::uint32_t gw, std::int32_t reason) override;
  std::int32_t NackOpenGateway(std::uint32_t gw, std::int32_t reason) override;
};

class BaxtiPathProxy final : public BaxtiPathProxyIface {
 public:
  std::int32_t AckClosePath(std::uint32_t ep, std::uint32_t path) override;
  std::int32_t AckCodecRequest(std::uint32_t ep, std::uint32_t path, const CapSet* caps) override;
  std::int32_t AckOpenPath(std::uint32_t ep, std::uint32_t path, const CapSet* caps) override;
  std::int32_t CodecRequest(std::uint32_t ep, std::uint32_t path, const CapSet* caps) override;
  // BAXTI is asked with a fresh one-entry set holding `entry`.
  bool IsCodecSupported(std::int32_t codec, std::int32_t frames_per_packet, std::int32_t third,
                        const CapEntry* entry) override;
  std::int32_t NackCodecRequest(std::uint32_t ep, std::uint32_t path, std::int32_t reason) override;
  std::int32_t NackOpenPath(std::uint32_t ep, std::uint32_t path, std::int32_t reason) override;
  std::int32_t NotifyDisconnect(std::uint32_t ep, std::uint32_t path, std::int32_t reason) override;
  std::int32_t ResetPathCapabilities(std::uint32_t ep, std::uint32_t path) override;
  std::int32_t ResumeInboundStream(std::uint32_t ep, std::uint32_t path) override;
  std::int32_t SelectCodec(const CapSet* set_a, const CapSet* set_b, CapEntry* entry_a, CapEntry* entry_b) override;
  std::int32_t SetPathCapabilities(std::uint32_t ep, std::uint32_t path, const CapSet* caps) override;
  std::int32_t SuspendInboundStream(std::uint32_t ep, std::uint32_t path) override;
  std::int32_t UsrIndication(std::uint32_t ep, std::uint32_t path, const UserIndication* indication) override;
};

class BaxtiEndpointProxy final : public BaxtiEndpointProxyIface {
 public:
  std::int32_t Attach(std::uint32_t ep) override;
  // BAXTI takes the arguments as (type, endpoint id, ep).
  std::int32_t Register(std::uint32_t ep, std::int32_t type, std::uint16_t endpoint_id) override;
  std::int32_t Unregister(std::uint32_t ep, std::int32_t reason) override;
};

class BaxtiOutboundStreamProxy final : public BaxtiOutboundStreamProxyIface {
 public:
  std::int32_t CloseOutboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream,
                                   std::int32_t reason) override;
  std::int32_t OpenOutboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream, std::int32_t codec,
                                  std::int32_t frames_per_packet, const StreamAddress* address) override;
};

class BaxtiInboundStreamProxy final : public BaxtiInboundStreamProxyIface {
 public:
  std::int32_t AckCloseInboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream) override;
  std::int32_t AckOpenInboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream,
                                    const StreamAddress* address) override;
  std::int32_t NackOpenInboundStream(std::uint32_t ep, std::uint32_t path, std::uint32_t stream,
                                     std::int32_t reason) override;
};

// The two words of an address, in memory order: 10.1.2.3 with ports
// 51000/51001 reads 0x0302010A, 0xC738C739.
struct AddressWords {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
AddressWords WordsOf(const StreamAddress& address);

}  // namespace EPF
