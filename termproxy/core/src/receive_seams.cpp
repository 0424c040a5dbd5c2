// Bodies of the calls into the parts still to come (receive_seams.h). Each
// does the least that keeps the sets' side of the wire right and logs
// nothing. A part that arrives takes its bodies out of here.

#include "termproxy/receive_seams.h"

#include "outside/zebapi.h"
#include "termproxy/pelivox.h"
#include "termproxy/seams.h"

namespace kvt::vorx {

void SetHandler(int, const std::uint8_t*) {}
void HandlePftpMsg(int, const std::uint8_t*, std::size_t) {}

// A disconnected set is told to reset and its row is freed.
void DisconnectSet(SetDataBlock* row) {
  const int index = SetIndexOf(row);
  if (index < 0) return;
  SetTableGuard guard(SetTableLock);
  row->remote_set = 0;
  if (row->state == set_state::kFree) return;
  MpmDeregisterSet(index);
  if (row->stimPort != 0) {
    ZebApiReleasePort(0, row->stimPort);
    row->stimPort = 0;
  }
  if (row->state != set_state::kInCall) SendTemplate(index, Tpl::k1E_03_02, true);
  row->state = set_state::kFree;
}

void ReleaseCall(int) {}
void ShowConnectingScreen(int) {}
void SendSetStartupSequence(int) {}
void SendPxqSetReleased(int) {}

bool LymPipeConnected() { return false; }
int LymSend(std::uint32_t, const void*, std::uint32_t, std::int32_t, std::uint32_t) { return 13; }
int LymSendSetRecord(int) { return 13; }

int MpmRegisterSet(int) { return 0; }

}  // namespace kvt::vorx
