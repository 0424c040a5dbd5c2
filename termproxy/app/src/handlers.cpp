// The one place where the lower libraries learn whom to call upward.

#include <cstring>
#include <vector>

#include "termproxy/app/vorx.h"
#include "termproxy/oam/oam.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/screens.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/pelivox/setproxy_commands.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/services/services.h"
#include "termproxy/setmsg/set_messages.h"
#include "termproxy/stimulus/stimulus_translation.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/transport/rx_queue.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

// Hands the lower libraries the functions through which they call upward, so that they need not
// depend on the code that supplies them. Single handlers are passed directly, while the OAM and
// LYM calls are first gathered in a structure, with lambdas where the signature, the thread or the
// row type has to be adapted.
void RegisterVorxHandlers() {
  RegisterDatagramDiversion(DivertRemoteSetDatagram);
  RegisterStimulusPortHandler(AssignStimulusPort);
  RegisterSetMessageHandler(SetHandler);
  RegisterPublishedAddressHandler(PatchPublishedAddress);
  RegisterPortDataHandlers(HandleWelq, HandleStim);
  RegisterSetScreenCalls({GetCoreDN, ShowConnectingScreen, SendSetStartupSequence, PromptNewSet});
  RegisterSetProxyCommandHandlers(SetProxyHandlers());
  RegisterMainThreadPoster(PostToMainThread);
  OamCalls oam;
  // The KSV switch sends to the sets, which the main thread does.
  oam.set_ksv_mode = [](bool on) { PostToMainThread([on] { SetKsvMode(on); }); };
  oam.register_dn = RegisterDN;
  // The OAM call carries only a set index, so the second argument of PromptNewSet is always null
  // here.
  oam.prompt_new_set = [](int set_index) { PromptNewSet(set_index, nullptr); };
  oam.core_clients = [] {
    std::vector<OamCoreClient> rows;
    // The highest index is itself in use, hence `<=`: a value of 2 gives rows 0, 1 and 2. The
    // second test keeps the loop inside the table.
    for (int i = 0; i <= HighestCoreClientIndex && i < kCoreClientRows; ++i) {
      rows.push_back({CoreClientTable[static_cast<std::size_t>(i)].DN, CoreClientTable[static_cast<std::size_t>(i)].set_class});
    }
    return rows;
  };
  RegisterOamCalls(oam);
  LymCalls lym;
  // The rows are built anew at each call, so the caller gets a copy of the table as it stands
  // then.
  lym.core_clients = [] {
    std::vector<LymCoreClient> rows;
    for (int i = 0; i <= HighestCoreClientIndex && i < kCoreClientRows; ++i) {
      const CoreClientEntry& entry = CoreClientTable[static_cast<std::size_t>(i)];
      LymCoreClient row;
      row.dn = entry.DN;
      row.set_class = entry.set_class;
      // The size comes from the destination, so the entry's hwid must be at least as long as the
      // row's.
      std::memcpy(row.hwid, entry.hwid, sizeof row.hwid);
      rows.push_back(row);
    }
    return rows;
  };
  lym.force_firmware_download = ForceFirmwareDownload;
  lym.start_set_transport = StartRudp;
  RegisterLymCalls(lym);
  RegisterServicesCalls(ServicesHandlers());
}

}  // namespace kvt::vorx
