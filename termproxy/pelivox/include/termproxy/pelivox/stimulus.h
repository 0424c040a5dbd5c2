#pragma once
// Set message handling towards the core, not built yet: until it is, no
// call is under way to release and no media endpoint is reported.

#include <cstdint>

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

void ReleaseCall(int set_index);
// Tells ZebManager what the set's media endpoint is, with a status text.
void ReportSetMediaEndpoint(SetDataBlock* row, const char* dn_text, std::uint16_t media_port,
                            std::uint32_t far_end_address, std::uint16_t far_end_port, int first_status,
                            int second_status, const char* status_text, bool clear);
// An audio stream on the set towards an address a feature-code application
// names, and its end.
void OpenSetAudioStream(int set_index, std::uint32_t far_address, std::uint32_t far_port, int payload_type,
                        int frames_per_packet, int options);
void CloseSetAudio(int set_index);
// One stimulus message of the core for the set; replay 1 when hot desking
// replays the set's stored display messages.
int TranslateStimulus(const std::uint8_t* message, SetDataBlock* row, int replay);

}  // namespace kvt::vorx
