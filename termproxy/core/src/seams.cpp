// Bodies of the calls into the parts of VORX still to come (seams.h). Each
// does the least that lets VORX start, run and stop, and logs nothing: no
// set is ever served while they stand. A part that arrives takes its bodies
// out of here.

#include "termproxy/seams.h"

#include "outside/zebapi.h"
#include "termproxy/pelivox.h"
#include "termproxy/vorx.h"

namespace kvt::vorx {

// Media objects: nothing is created, so nothing needs stopping.
int MpmInitialize(sync::RecursiveLock* set_table_lock, std::uint32_t) { return set_table_lock ? 0 : 87; }
int MpmDeregisterSet(int set_index) { return set_index >= 0 && set_index < 92 ? 0 : 87; }
int MpmShutdown() { return 0; }

void CheckDownloadProgress() {}
void ScheduleFirmwareDownloads() {}
void SendDownloadBlocks(int) {}
void AuditPxqApplications() {}
void EndPxqSession(int, const std::uint8_t*) {}
void StartLymHandler() {}
void PromptNewSet(int, const char*) {}
int MpmGetNegotiatedParameters(int, tMediaParameters*, int*) { return err::kNotSupported; }
const char* MpmCodecName(int, bool) { return ""; }
const char* MpmJitterName(int) { return ""; }
int MpmSetCodecFpp(int, int, int) { return err::kNotSupported; }

void KillRegistrationAnswerTimer() {}
void SwitchServicesModeOff(int) {}
void ShowUpdatingServicesMenu(int) {}
const char* FeatureNameInLanguage(int, int) { return nullptr; }
void StopLymPipe() {}
err::Code OpenOamPipe() { return 0; }
void CloseOamPipes() {}


// ---- Receive path ----------------------------------------------------------------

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
  GiveBackStimPort(*row);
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

// ---- ZebManager link and the PELIVOX writers --------------------------------------

int HandleWelq(const std::uint8_t*, std::uint16_t, std::uint16_t) { return 0; }
int HandleStim(const std::uint8_t*, std::uint16_t, std::uint16_t) { return 0; }

void GetCoreDN(int) {}

// Only the English texts that the link shows.
const char* SetLanguageText(int, int message) {
  return message == kTextNoPortsLeft ? " SERVER: NO PORTS LEFT  " : "                        ";
}

int FindDownloadSlot(const std::uint8_t*) { return 0; }
void CancelHotDesking(int) {}
bool AllSetsRemote() { return false; }

int SetActiveLine(SetDataBlock* row, int line, bool on) {
  if (row == nullptr || line >= 31) return 87;
  if (line < 0) {
    row->activeLines = 0;
  } else if (on) {
    row->activeLines |= static_cast<std::int32_t>(1u << line);
  } else {
    row->activeLines &= ~static_cast<std::int32_t>(1u << line);
  }
  return 0;
}

void ReportSetMediaEndpoint(SetDataBlock*, const char*, std::uint16_t, std::uint32_t, std::uint16_t, int, int,
                            const char*, bool) {}

}  // namespace kvt::vorx
