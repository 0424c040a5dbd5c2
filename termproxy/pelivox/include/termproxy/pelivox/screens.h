#pragma once
// The set screens and the DN registration, not built yet: until they are,
// no screen is shown and the core is never asked for a set's DN, so no set
// gets past the stimulus port.

namespace kvt::vorx {

// Asks the core for the DN it knows for the set's hardware id.
void GetCoreDN(int set_index);
void ShowConnectingScreen(int set_index);
void SendSetStartupSequence(int set_index);
// Kills the registration-answer timer of the main window, when it is set.
void KillRegistrationAnswerTimer();
// The new-set screens (registration password, DN entry), with a refusal
// text from the core or none.
void PromptNewSet(int set_index, const char* text);

}  // namespace kvt::vorx
