// The one place where the lower libraries learn whom to call upward.

#include "termproxy/app/vorx.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/screens.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/pelivox/setproxy_commands.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/transport/rx_queue.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

void RegisterVorxHandlers() {
  RegisterDatagramDiversion(DivertRemoteSetDatagram);
  RegisterStimulusPortHandler(AssignStimulusPort);
  RegisterPublishedAddressHandler(PatchPublishedAddress);
  // The core's stimulus messages wait for the stimulus translation.
  RegisterPortDataHandlers(HandleWelq, nullptr);
  RegisterSetScreenCalls({GetCoreDN, ShowConnectingScreen, SendSetStartupSequence, PromptNewSet});
  RegisterSetProxyCommandHandlers(SetProxyHandlers());
  RegisterMainThreadPoster(PostToMainThread);
}

}  // namespace kvt::vorx
