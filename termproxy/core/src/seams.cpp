// Bodies of the calls into the parts of VORX still to come (seams.h). Each
// does the least that lets VORX start, run and stop, and logs nothing: no
// set is ever served while they stand. A part that arrives takes its bodies
// out of here.

#include "termproxy/seams.h"

#include "termproxy/vorx.h"

namespace kvt::vorx {

// Media objects: nothing is created, so nothing needs stopping.
int MpmInitialize(sync::RecursiveLock* set_table_lock, std::uint32_t) { return set_table_lock ? 0 : 87; }
int MpmDeregisterSet(int set_index) { return set_index >= 0 && set_index < 92 ? 0 : 87; }
int MpmShutdown() { return 0; }

void StartDeadlockWatchdog() {}
void OnTimerTick(std::uintptr_t) {}

void KillRegistrationAnswerTimer() {}
void SwitchServicesModeOff(int) {}
void ShowUpdatingServicesMenu(int) {}
const char* FeatureNameInLanguage(int, int) { return nullptr; }
void StopLymPipe() {}
err::Code OpenOamPipe() { return 0; }
void CloseOamPipes() {}

int RegisterSetProxyCommands() { return 0; }
err::Code ExecuteDebugCommand(const std::string&, std::string*) { return err::kNotSupported; }

}  // namespace kvt::vorx
