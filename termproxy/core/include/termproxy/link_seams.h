#pragma once
// The calls that the PELIVOX writers and the ZebManager link make into the
// parts of VORX that are still to come, each under the name its own part
// gives it. link_seams.cpp holds a body that does the least that lets VORX
// run (and logs nothing), until that part brings its own definition and
// takes the body out of link_seams.cpp.

#include <cstdint>

#include "termproxy/set_table.h"

namespace kvt::vorx {

// The transport towards one set: the status of the send (1 queued), on the
// set's NIC-table row `nic`.
int SendPacketToSet(int set_index, const std::uint8_t* bytes, std::uint16_t length, std::uint8_t channel,
                    std::uint16_t nic);

// The core's functional (WELQ) messages, and its stimulus messages for the
// set that owns `port`.
int HandleWelq(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port);
int HandleStim(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port);

// Asks the core for the DN it knows for the set's hardware id.
void GetCoreDN(int set_index);

// The texts of the set-language table: message `message` in `language`.
inline constexpr int kTextNoPortsLeft = 3;
const char* SetLanguageText(int language, int message);

// 1 when a firmware download waits for this hardware id (10 bytes), after
// freeing the slots whose transfer the set abandoned; else 0.
int FindDownloadSlot(const std::uint8_t* hwid);

// Hot desking ends for the home set `home_set_index`.
void CancelHotDesking(int home_set_index);

// The remote gateway has taken every set.
bool AllSetsRemote();

// The set's active-line mask: a line 0-30, or -1 for the whole mask. 0, or
// 87 for no row or a line of 31 or more.
int SetActiveLine(SetDataBlock* row, int line, bool on);

// Tells ZebManager what the set's media endpoint is, with a status text.
void ReportSetMediaEndpoint(SetDataBlock* row, const char* dn_text, std::uint16_t media_port,
                            std::uint32_t far_end_address, std::uint16_t far_end_port, int first_status,
                            int second_status, const char* status_text, bool clear);

}  // namespace kvt::vorx
