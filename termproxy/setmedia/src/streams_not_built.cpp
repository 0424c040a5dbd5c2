// The set-side streams are not built: they open no audio.

#include "termproxy/setmedia/streams.h"

namespace kvt::vorx {

tOutboundStream::tOutboundStream(tPelivoxSetProxy* owner) : tSetProxyElement(owner) {}
void tOutboundStream::Reset() {}
tInboundStream::tInboundStream(tPelivoxSetProxy* owner) : tSetProxyElement(owner) {}
void tInboundStream::Reset() {}

}  // namespace kvt::vorx
