#pragma once
// The telephony core drives each IP set as one of its own digital sets: its
// stimulus messages on the set's port (lamps, tones, display characters and
// lines, cursor, transducers, sanity checks, resets) become PELIVOX
// messages to the set or one-byte replies to the core.
//
// Every function takes the set-table lock itself (it is recursive).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// The stimulus data on `port` (the port-data handler app registers).
int HandleStim(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port);
// One stimulus message of `size` bytes for the set `row`; `replay` when
// hot desking replays the stored display messages.
void TranslateStimulus(const std::uint8_t* message, std::size_t size, SetDataBlock& row, bool replay);
// A segment update (general format 0x1B) for the set `set_index`.
void HandleLcdLedNav(int set_index, const std::uint8_t* message, std::size_t size);
// The core's indicator state code as a PELIVOX LED state.
int MapLedState(int code);
// The set's key position of the core's key or label number 0-5 on a model
// with `soft_label_keys` (0-6) soft-label keys; kNoKeyPosition when the set
// has no such key.
inline constexpr std::uint8_t kNoKeyPosition = 0xFF;
std::uint8_t KeyPosition(int number, int soft_label_keys);

// Cuts a 24-character line of the core into up to three soft-key labels.
void SplitSoftkeyLabels(std::string_view text, std::string* label1, std::string* label2, std::string* label3);
// The core's text as soft keys 2-4 (or after the "Feature" label on a model
// without soft keys), and their clearing.
void SetServiceSoftkeys(int set_index, const char* text, std::size_t length);
void ClearServiceSoftkeys(int set_index);

}  // namespace kvt::vorx
