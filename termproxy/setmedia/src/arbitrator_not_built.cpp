// The outbound stream arbitrator is not built: it starts nothing.

#include "termproxy/setmedia/arbitrator.h"

namespace kvt::vorx {

tOutboundStreamArbitrator::tOutboundStreamArbitrator(tPelivoxSetProxy* owner) : tSetProxyElement(owner) {}
void tOutboundStreamArbitrator::Reset() {}

}  // namespace kvt::vorx
