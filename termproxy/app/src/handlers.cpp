// The one place where the lower libraries learn whom to call upward.

#include "termproxy/app/vorx.h"
#include "termproxy/oam/oam.h"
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
  // The DN registration and the core client table are not built yet: the
  // set list knows no core clients until they are.
  OamCalls oam;
  // The KSV switch sends to the sets, which the main thread does.
  oam.set_ksv_mode = [](bool on) { PostToMainThread([on] { SetKsvMode(on); }); };
  RegisterOamCalls(oam);
}

}  // namespace kvt::vorx
