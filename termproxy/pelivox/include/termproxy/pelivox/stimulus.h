#pragma once
// A set's call released towards the set, and its media endpoint reported to
// ZebManager (not built yet: until it is, no endpoint is reported).

#include <cstddef>
#include <cstdint>

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// The call of the set (or of the set it visits) ends on the set: it goes
// back to on line. Nothing for an offline set. Takes the set-table lock.
void ReleaseCall(int set_index);
// Tells ZebManager what the set's media endpoint is, with a status text.
void ReportSetMediaEndpoint(SetDataBlock* row, const char* dn_text, std::uint16_t media_port,
                            std::uint32_t far_end_address, std::uint16_t far_end_port, int first_status,
                            int second_status, const char* status_text, bool clear);
// An audio stream on the set towards an address a feature-code application
// names (network order, its RTP port), and its end.
void OpenSetAudioStream(int set_index, std::uint32_t far_address, std::uint16_t far_port, int payload_type,
                        int frames_per_packet, int options);
void CloseSetAudio(int set_index);
// One stimulus message of `size` bytes for the set `row`; `replay` when hot
// desking replays the stored display messages.
void TranslateStimulus(const std::uint8_t* message, std::size_t size, SetDataBlock& row, bool replay);
// The core's service soft keys of the set cleared.
void ClearServiceSoftkeys(int set_index);

}  // namespace kvt::vorx
