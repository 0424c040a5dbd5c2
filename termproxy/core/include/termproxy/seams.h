#pragma once
// The calls that VORX's core makes into its parts that are still to come.
// Each one is declared here under the name its own part gives it; seams.cpp
// holds a body that does the least that lets VORX run (and logs nothing),
// until that part brings its own definition and takes the body out of
// seams.cpp.

#include <cstddef>
#include <cstdint>
#include <string>

#include "outside/baxti.h"
#include "outside/zebapi.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "termproxy/rudp.h"
#include "termproxy/rx_dispatch.h"
#include "termproxy/set_table.h"

namespace kvt::vorx {

// ---- Media objects and the framework ------------------------------------------

// Creates the framework and the media objects of `client_count` sets around
// the set-table lock. 0, 8, 87 or the framework's result.
int MpmInitialize(sync::RecursiveLock* set_table_lock, std::uint32_t client_count);
// Takes the set out of the framework. 0, 1 or the set proxy's result.
int MpmDeregisterSet(int set_index);
// Stops the media objects and destroys the framework; 0.
int MpmShutdown();

// ---- What the tick runs of parts still to come -----------------------------------
// Not built yet: each does nothing, or answers 50 (not available).

// Firmware download: the progress check every 30 s, the scheduler every 5 s
// and the next burst of blocks of a set whose transfer paused.
void CheckDownloadProgress();
void ScheduleFirmwareDownloads();
void SendDownloadBlocks(int set_index);
// Feature-code applications: the audit every 5 s, and the end of a set's
// session (with the application's request, or none).
void AuditPxqApplications();
void EndPxqSession(int set_index, const std::uint8_t* request);
// Starts the LYM pipe, switches the remote-gateway mode off and starts the
// set transport.
void StartLymHandler();
// The new-set screens (registration password, DN entry), with a refusal
// text from the core or none.
void PromptNewSet(int set_index, const char* text);
// The media parameters a set's call negotiated (the CapEntry layout), with
// its wideband flag: 0 or 87.
using tMediaParameters = CapEntry;
int MpmGetNegotiatedParameters(int set_index, tMediaParameters* parameters, int* wideband);
const char* MpmCodecName(int codec, bool wideband);
const char* MpmJitterName(int jitter);
// A codec's frames per packet on the set's physical set: 0 or 87.
int MpmSetCodecFpp(int set_index, int codec, int frames_per_packet);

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

// ---- Receive path ----------------------------------------------------------------

// One PELIVOX message from a set (its length byte bounds it); the caller
// does not hold the set-table lock.
void SetHandler(int set_index, const std::uint8_t* message);
// One firmware-transfer message from a set (channel 3, no PELIVOX header).
void HandlePftpMsg(int set_index, const std::uint8_t* message, std::size_t length);

// Set screens and presence.
void DisconnectSet(SetDataBlock* row);
void ReleaseCall(int set_index);
void ShowConnectingScreen(int set_index);
void SendSetStartupSequence(int set_index);

// The set's feature-code application learns that the set went away.
void SendPxqSetReleased(int set_index);

// The remote-gateway (LYM) pipe.
bool LymPipeConnected();
// 13 when not connected, else the pipe write's result.
int LymSend(std::uint32_t type, const void* payload, std::uint32_t length, std::int32_t set_key,
            std::uint32_t extra);
int LymSendSetRecord(int set_index);

// Registers the set with the framework; 0 or the set proxy's result.
int MpmRegisterSet(int set_index);

// ---- ZebManager link and the PELIVOX writers --------------------------------------

// The core's functional (WELQ) messages, and its stimulus messages for the
// set that owns `port`.
int HandleWelq(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port);
int HandleStim(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port);

// Asks the core for the DN it knows for the set's hardware id.
void GetCoreDN(int set_index);

// The texts of the set-language table: message `message` in `language`.
inline constexpr int kTextNoPortsLeft = 3;
const char* SetLanguageText(int language, int message);

// 1 when a firmware download waits for this hardware id (10 bytes), after
// freeing the slots whose transfer the set abandoned; else 0.
int FindDownloadSlot(const std::uint8_t* hwid);

// Hot desking ends for the home set `home_set_index`.
void CancelHotDesking(int home_set_index);

// The remote gateway has taken every set.
bool AllSetsRemote();

// The set's active-line mask: a line 0-30, or -1 for the whole mask. 0, or
// 87 for no row or a line of 31 or more.
int SetActiveLine(SetDataBlock* row, int line, bool on);

// Tells ZebManager what the set's media endpoint is, with a status text.
void ReportSetMediaEndpoint(SetDataBlock* row, const char* dn_text, std::uint16_t media_port,
                            std::uint32_t far_end_address, std::uint16_t far_end_port, int first_status,
                            int second_status, const char* status_text, bool clear);

}  // namespace kvt::vorx
