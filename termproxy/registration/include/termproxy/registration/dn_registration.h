#pragma once
// A set's DN: the core is asked for the DN of the set's hardware id; a set
// the core does not know is led through the new-set screens (registration
// password, DN entry or automatic assignment) to a DN registration request.
// The core's answers (core_clients.h) come back here to store the DN and to
// show the connecting screen with the set's start-up sequence.
//
// Every function takes the set-table lock itself (it is recursive).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "termproxy/sets/dn_codec.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// How long the main window's registration-answer timer waits for the
// core's first answer to a DN query (the tick handles its end).
inline constexpr std::uint32_t kRasAnswerTimeoutMs = 2000;
// Digits a DN holds (packed BCD in 32 bits) and a keyed DN may have.
inline constexpr int kMaxDnDigits = 8;
inline constexpr int kMaxKeyedDigits = 10;

// Digits of the last DN assigned (screen layout, hot desking).
extern std::atomic<int> DnLength;

// Asks the core for the DN it knows for the set's hardware id (state 7) and
// starts the answer timer once per run.
void GetCoreDN(int set_index);
// Sends the DN registration request with the keyed digits (state stays 9).
void RegisterDN(int set_index);
// Stores the DN the core gave: `data` is {count, digits...} of `size` bytes.
void AssignSetDn(SetDataBlock& row, const std::uint8_t* data, std::size_t size);
// The row's `dn`, `hexdn`, `dnString` and `DNdisplay` (in the set's
// language) from the DN's decimal digits (at most 8).
void SetRowDnFields(SetDataBlock& row, const std::string& digits);
// DNdisplay: the DN label of the set's language right-aligned before a
// field of `width` digits, then the digits, in 12 columns.
void ComposeDnDisplay(SetDataBlock& row, const std::string& digits, std::size_t width);
// The new-set screens; with a text (a refusal of the core) a prompt of it.
void PromptNewSet(int set_index, const char* text);
// A key of a set in password or DN entry (state 8 or 9).
void OnRegistrationDigit(SetDataBlock& row, std::uint8_t key);
// Sets valid_pw when the keyed text matches the registration password.
void CheckRegistrationPassword(SetDataBlock& row);
// The screen back to blank and the DN asked again.
void ResetSetScreen(int set_index);
void SendSetStartupSequence(int set_index);
void ShowConnectingScreen(int set_index);
// Kills the answer timer when it is set (the end of the run).
void KillRegistrationAnswerTimer();

// Back to a fresh run's state (tests).
void ResetDnRegistrationForTest();

}  // namespace kvt::vorx
