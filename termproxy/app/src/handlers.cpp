// The one place where the lower libraries learn whom to call upward.

#include "termproxy/app/vorx.h"
#include "termproxy/oam/oam.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/transport/rx_queue.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

void RegisterVorxHandlers() {
  RegisterDatagramDiversion(DivertRemoteSetDatagram);
  RegisterStimulusPortHandler(AssignStimulusPort);
  RegisterPublishedAddressHandler(PatchPublishedAddress);
  // The KSV mode, the DN registration and the core client table are not
  // built yet: their OAM requests answer "not available".
  RegisterOamCalls(OamCalls{});
}

}  // namespace kvt::vorx
