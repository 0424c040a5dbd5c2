#pragma once
// The set-side streams: the audio the IP set sends (outbound) and receives
// (inbound), each turning stream events into the PELIVOX audio messages
// that open and close the set's RTP streams.

#include "termproxy/setmedia/set_proxy_element.h"

namespace kvt::vorx {

class tOutboundStream final : public tSetProxyElement {
 public:
  explicit tOutboundStream(tPelivoxSetProxy* owner);
  void Reset();
};

class tInboundStream final : public tSetProxyElement {
 public:
  explicit tInboundStream(tPelivoxSetProxy* owner);
  void Reset();
};

}  // namespace kvt::vorx
