// The set screens are not built: nothing is shown and nothing is asked.

#include "termproxy/pelivox/screens.h"

namespace kvt::vorx {

void GetCoreDN(int) {}
void ShowConnectingScreen(int) {}
void SendSetStartupSequence(int) {}
void KillRegistrationAnswerTimer() {}
void PromptNewSet(int, const char*) {}

}  // namespace kvt::vorx
