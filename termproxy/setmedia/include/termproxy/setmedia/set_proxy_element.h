#pragma once
// The base of the five elements a set proxy embeds (media controller,
// outbound and inbound stream, arbitrator, reporter): a back pointer to the
// owner, through which each element reaches its siblings, the server and the
// set's current physical set.

#include "outside/baxti.h"

namespace kvt::vorx {

class tPelivoxSetProxy;
class tPelivoxTerminalProxyServer;
class tPhysicalSet;
class tPelivoxSetMediaController;
class tOutboundStream;
class tInboundStream;
class tOutboundStreamArbitrator;
class tAudioStreamReporter;

class tSetProxyElement {
 public:
  explicit tSetProxyElement(tPelivoxSetProxy* owner) : set_proxy_(owner) {}

  tPelivoxSetProxy* GetSetProxy() const { return set_proxy_; }
  tPelivoxTerminalProxyServer* GetServer() const;
  // The set proxy's current physical set; null while it has none.
  tPhysicalSet* GetPhysicalSet() const;
  // These three are null while there is no physical set.
  CapSet* GetCapabilities() const;
  // The selected entry's addresses: both the set's own media address.
  const StreamAddress* GetFirstAddress() const;
  const StreamAddress* GetSecondAddress() const;

  tPelivoxSetMediaController* GetController() const;
  tOutboundStream* GetOutboundStream() const;
  tInboundStream* GetInboundStream() const;
  tOutboundStreamArbitrator* GetArbitrator() const;
  tAudioStreamReporter* GetReporter() const;

 private:
  tPelivoxSetProxy* set_proxy_;
};

}  // namespace kvt::vorx
