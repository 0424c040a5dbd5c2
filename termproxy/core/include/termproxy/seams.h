#pragma once
// The calls that start-up, shutdown, the set table and the configuration
// make into the parts of VORX that are still to come. Each one is declared
// here under the name its own part gives it; seams.cpp holds a body that does
// the least that lets VORX run (and logs nothing), until that part brings
// its own definition and takes the body out of seams.cpp.

#include <cstddef>
#include <cstdint>
#include <string>

#include "outside/zebapi.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "termproxy/rudp.h"
#include "termproxy/rx_dispatch.h"

namespace kvt::vorx {

// ---- Media objects and the framework ------------------------------------------

// Creates the framework and the media objects of `client_count` sets around
// the set-table lock. 0, 8, 87 or the framework's result.
int MpmInitialize(sync::RecursiveLock* set_table_lock, std::uint32_t client_count);
// Takes the set out of the framework. 0, 1 or the set proxy's result.
int MpmDeregisterSet(int set_index);
// Stops the media objects and destroys the framework; 0.
int MpmShutdown();

// ---- Tick and deadlock watchdog --------------------------------------------------

// Starts the watchdog thread (its result is not looked at).
void StartDeadlockWatchdog();
// The main window's timer handler: id 0 is the 100-ms tick.
void OnTimerTick(std::uintptr_t timer_id);

// ---- Set screens, services menu, LYM pipe and OAM pipe ------------------------

// Kills the registration-answer timer of the main window, when it is set.
void KillRegistrationAnswerTimer();
// Leaves the services screen of a set.
void SwitchServicesModeOff(int set_index);
// " Updating services menu " in the set's language, as a two-second prompt.
void ShowUpdatingServicesMenu(int set_index);
// A feature's name in a display language, or null when the language texts
// have none (the English name is used then). Index 0 to 11 in the order of
// the default feature table.
const char* FeatureNameInLanguage(int language, int feature_index);
// Stops the LYM pipe thread.
void StopLymPipe();
// The first instance of the OAM pipe; 0 or the error.
err::Code OpenOamPipe();
void CloseOamPipes();

// ---- Debug commands ----------------------------------------------------------------

// Registers the setproxy command tree with the command-line strip; the
// number of rows registered.
int RegisterSetProxyCommands();
// Runs one typed command line and puts its answer text in `output`: 0, 87
// for a bad argument, 50 for a command the strip does not know.
err::Code ExecuteDebugCommand(const std::string& line, std::string* output);

}  // namespace kvt::vorx
