#pragma once
// What a set sends, message by message, once the dispatcher has split its
// datagram: hot-desking redirection, the basic reports by which a set tells
// what it is, and the keys, hook, headset, audio and network reports that
// become one-byte stimuli for the core or maintenance functions here.
//
// Every read of a message is bounded by its length byte (message[1]); a
// message too short for what its command carries is dropped.

#include <cstdint>

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// Every message of a set; the caller does not hold the set-table lock.
void SetHandler(int set_index, const std::uint8_t* message);
// The messages of every model that is not on the services screen.
void Q6104Handler(int set_index, const std::uint8_t* message);

// What a pressed key (code 0-0x3F) of this set sends to the core: the
// stimulus byte, or one of these.
inline constexpr int kKeyIgnored = -1;          // nothing, no prompt
inline constexpr int kKeyNotImplemented = -2;   // "Key not yet implemented "
inline constexpr int kKeyMaintenance = -3;      // the maintenance key, never sent
int KeyStimulus(const SetDataBlock& row, std::uint8_t key);

// The codec a maintenance key (0x15-0x17) chooses, shown and announced.
void SelectCodecByKey(std::uint8_t key, int set_index, SetDataBlock& row);
// The voice-quality line; a first severe one goes out as a warning too.
void LogVoiceQuality(SetDataBlock& row, const char* text, bool severe);
// A set that reached VORX on another interface than the published one is
// told so and released: true when it was released.
bool CheckServerAddress(SetDataBlock& row);

// 0 when the set's firmware version has no network watchdog, else 1.
int WatchdogSupportOf(const char* fw_version);

}  // namespace kvt::vorx
