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

}  // namespace kvt::vorx
