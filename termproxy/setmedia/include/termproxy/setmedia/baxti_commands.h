#pragma once
// The administrator's hand on the in-process BAXTI emulator (vorxctl baxti):
// it plays the far side of the media paths, naming each set by its stnx
// (decimal, or hexadecimal with 0x):
//
//   connect A B           a call between the endpoints of sets A and B
//   gateway A [CODEC...]  a call from set A to a gateway at the published
//                         address (G.711 mu-law and A-law unless codecs given)
//   release A [REASON]    releases the call of set A (reason 4 unless given)
//   suspend A | resume A  suspends or resumes set A's outbound stream
//   caps A CODEC...       new far-end capabilities on set A's path
//   endpoints             BAXTI's endpoints and the media proxies held
//   halts hold|release|show  holds the framework's halt acknowledgements
//                         to the set proxies until released (a test's way
//                         to keep a halt outstanding)
//   registrations hold|release  leaves endpoint registrations unanswered
//                         until released (a media proxy kept in creation)
//
// Runs on any thread but the one BAXTI calls back on, without the set-table
// lock (it waits for the emulator, whose callbacks take it).

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kvt::vorx {

// Its answer lines go to `output`; 0, 87 for bad words, 2 for a stnx that
// no registered endpoint has or a set with no call, 1460 when the call was
// not set up within 5 s, or the emulator's result.
err::Code RunBaxtiCommand(std::string_view arguments, std::string* output);

// Forgets the calls made (tests).
void ResetBaxtiCommandsForTest();

}  // namespace kvt::vorx
