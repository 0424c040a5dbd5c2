#pragma once
// The set proxy: one per set index for the whole run. It binds its IP set to
// an endpoint media proxy of the framework (asks for one when the set
// registers, halts it when the set deregisters, follows the framework's
// acknowledgements) and owns the set-side elements and the set's physical
// set. All of it runs under the set-table lock.

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "framework/interfaces.h"
#include "outside/baxti.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/setmedia/arbitrator.h"
#include "termproxy/setmedia/media_controller.h"
#include "termproxy/setmedia/reporter.h"
#include "termproxy/setmedia/streams.h"

namespace kvt::vorx {

class tPelivoxTerminalProxyServer;
class tPhysicalSet;

class tPelivoxSetProxy final : public EPF::EndpointProxyIface {
 public:
  // Registration states, as the log names them.
  enum : std::int32_t { kNoEmp = 0, kCreatingEmp = 1, kEmpCreated = 2, kDestroyingEmp = 3 };

  tPelivoxSetProxy(tPelivoxTerminalProxyServer* server, int set_index);
  ~tPelivoxSetProxy() override;

  // The framework's acknowledgements.
  void AckMpHalt() override;
  void AckMpInit() override;
  void NackMpInit(std::int32_t reason) override;

  // 0, 1 (already registered, or an invalid set type) or the framework's
  // creation result.
  int Register(std::int32_t set_type, std::uint16_t stnx, const StreamAddress& first, const StreamAddress& second,
               int registered_index, const std::uint8_t* hwid, std::int32_t local, const sockaddr_in& netmask,
               const char* pre_nat_local_address);
  int Deregister();  // 0
  int CreateEndpointMediaProxy();
  void DestroyEndpointMediaProxy();
  void ResetElements();

  // Replaces the physical set without deleting the old one (swaps); 87 for null.
  int SetPhysicalSet(tPhysicalSet* physical_set);
  tPhysicalSet* GetPhysicalSet() const { return physical_set_; }
  tPelivoxTerminalProxyServer* GetServer() const { return server_; }
  int GetSetIndex() const { return set_index_; }
  std::int32_t GetRegistrationState() const { return state_; }
  bool IsRegistered() const { return registered_; }
  bool IsDestroyPending() const { return destroy_pending_; }
  // The media proxy held (also one halting), null when none.
  EPF::EndpointMediaProxyIface* GetMediaProxy() const { return media_proxy_; }
  // Forgets the media proxy held without destroying it (Teardown does that).
  EPF::EndpointMediaProxyIface* ReleaseMediaProxy();

  tPelivoxSetMediaController* GetController() { return &controller_; }
  tOutboundStream* GetOutboundStream() { return &outbound_; }
  tInboundStream* GetInboundStream() { return &inbound_; }
  tOutboundStreamArbitrator* GetArbitrator() { return &arbitrator_; }
  tAudioStreamReporter* GetReporter() { return &reporter_; }

  int IsMediaConnected() const;
  int GetNegotiatedParameters(tMediaParameters* parameters) const;  // 0, 87 for null
  int GetWideband(std::int32_t* wideband) const;                    // 0, 87 for null
  // Only while the media proxy is ready: 'E' drops every transducer, any
  // other code selects one. 0.
  int TransducerChange(char code);
  void ReadyNotification() {}

 private:
  void DeletePhysicalSet(const char* operation);
  void DisconnectOwnSet();

  std::int32_t state_ = kNoEmp;
  tPelivoxTerminalProxyServer* server_;
  int set_index_;
  std::uint16_t stnx_ = 0;
  bool registered_ = false;
  bool destroy_pending_ = false;
  tPelivoxSetMediaController controller_;
  tPhysicalSet* physical_set_ = nullptr;
  tOutboundStream outbound_;
  tInboundStream inbound_;
  tOutboundStreamArbitrator arbitrator_;
  tAudioStreamReporter reporter_;
  EPF::EndpointMediaProxyIface* media_proxy_ = nullptr;
  EPF::EmpIfaceForEndpointMediaController* controller_side_ = nullptr;
  // What Register stored, to build the physical set.
  std::int32_t set_type_ = 0;
  StreamAddress first_address_{};
  StreamAddress second_address_{};
  int registered_index_ = 0;
  std::uint8_t hwid_[10] = {};
  std::int32_t local_ = 0;
  sockaddr_in netmask_{};
  char pre_nat_local_address_[8] = {};
};

}  // namespace kvt::vorx
