// The one place where the lower libraries learn whom to call upward.

#include "termproxy/app/vorx.h"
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
}

}  // namespace kvt::vorx
