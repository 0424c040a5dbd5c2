#pragma once
// Where PELIVOX reaches the DN registration and the set screens, which live
// above it: app hands their functions in at start-up. Until then nothing is
// shown and the core is never asked for a set's DN.

namespace kvt::vorx {

struct SetScreenCalls {
  void (*get_core_dn)(int set_index) = nullptr;
  void (*show_connecting_screen)(int set_index) = nullptr;
  void (*send_set_startup_sequence)(int set_index) = nullptr;
  void (*prompt_new_set)(int set_index, const char* text) = nullptr;
};
void RegisterSetScreenCalls(const SetScreenCalls& calls);

// Asks the core for the DN it knows for the set's hardware id.
void RequestCoreDn(int set_index);
void RequestConnectingScreen(int set_index);
void RequestSetStartupSequence(int set_index);
// The new-set screens (registration password, DN entry), with a refusal
// text from the core or none.
void RequestNewSetPrompt(int set_index, const char* text);

}  // namespace kvt::vorx
