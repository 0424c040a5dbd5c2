// The one place where the lower libraries learn whom to call upward.

#include "termproxy/app/vorx.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/transport/rx_queue.h"
#include "termproxy/pelivox/setproxy_commands.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

void RegisterVorxHandlers() {
  RegisterDatagramDiversion(DivertRemoteSetDatagram);
  RegisterStimulusPortHandler(AssignStimulusPort);
  RegisterPublishedAddressHandler(PatchPublishedAddress);
  RegisterSetProxyCommandHandlers(SetProxyHandlers());
  RegisterMainThreadPoster(PostToMainThread);
}

}  // namespace kvt::vorx
