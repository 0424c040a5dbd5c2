// The calls into the set screens, as app registered them.

#include "termproxy/pelivox/screens.h"

#include <atomic>

namespace kvt::vorx {

namespace {

using Call = void (*)(int);
// The slots stay null until registration, and a request on a null slot does nothing.
std::atomic<Call> g_get_core_dn{nullptr};
std::atomic<Call> g_show_connecting_screen{nullptr};
std::atomic<Call> g_send_set_startup_sequence{nullptr};
std::atomic<void (*)(int, const char*)> g_prompt_new_set{nullptr};

void Run(const std::atomic<Call>& slot, int set_index) {
  // The slot is loaded once, so the pointer tested is the pointer called even if registration
  // replaces it meanwhile.
  if (const Call call = slot.load()) call(set_index);
}

}  // namespace

// The four stores are separate, so a request made during registration may still meet an old call.
// A null member switches its request off.
void RegisterSetScreenCalls(const SetScreenCalls& calls) {
  g_get_core_dn = calls.get_core_dn;
  g_show_connecting_screen = calls.show_connecting_screen;
  g_send_set_startup_sequence = calls.send_set_startup_sequence;
  g_prompt_new_set = calls.prompt_new_set;
}

void RequestCoreDn(int set_index) { Run(g_get_core_dn, set_index); }
void RequestConnectingScreen(int set_index) { Run(g_show_connecting_screen, set_index); }
void RequestSetStartupSequence(int set_index) { Run(g_send_set_startup_sequence, set_index); }
void RequestNewSetPrompt(int set_index, const char* text) {
  if (const auto call = g_prompt_new_set.load()) call(set_index, text);
}

}  // namespace kvt::vorx
