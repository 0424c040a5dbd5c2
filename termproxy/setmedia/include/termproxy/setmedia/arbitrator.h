#pragma once
// The outbound stream arbitrator: starts the set's outbound stream only once
// the endpoint is ready and the framework has enabled it.

#include "termproxy/setmedia/set_proxy_element.h"

namespace kvt::vorx {

class tOutboundStreamArbitrator final : public tSetProxyElement {
 public:
  explicit tOutboundStreamArbitrator(tPelivoxSetProxy* owner);
  void Reset();
};

}  // namespace kvt::vorx
