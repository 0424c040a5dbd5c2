#pragma once
// A set's presence at the server: the stimulus port bound to it, and its
// release, which tells the set and gives the port back.

#include <cstdint>

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// The answer to the set's stimulus-channel open (registered with the link by
// app): binds the port to the set waiting for it, or shows the set that no
// port is left. Takes the set-table lock.
void AssignStimulusPort(std::uint32_t set_index, std::uint16_t port, std::uint16_t port_given);

// Clears a set's presence at the server: its display and lamps, its
// watchdog, its stimulus port at ZebManager (when it has one) and its state.
// Takes the lock itself (it is recursive, so a caller may already hold it).
void ReleaseSetIndex(int set_index);

// A set that must start again: it is told to reset (unless it is in a call)
// and its row is freed, its port given back.
void DisconnectSet(SetDataBlock* row);

// The set-language texts: message `message` (0-21) in `language` (0-15,
// another value gives English), 24 characters at most; null for another
// message number.
inline constexpr int kTextConnecting = 1;
inline constexpr int kTextKeyNotImplemented = 2;
inline constexpr int kTextNoPortsLeft = 3;
inline constexpr int kTextCannotOpenAudio = 5;
inline constexpr int kSetLanguageTexts = 22;
const char* SetLanguageText(int language, int message);
// The DN label of a language, 9 characters at most (English "DN:  ").
const char* DnLabel(int language);

}  // namespace kvt::vorx
