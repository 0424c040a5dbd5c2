#pragma once
// Two parts of the core emulator in files of their own:
//
// The VDI peer. The stimulus channel on which DB (start) arrives is the
// messaging channel; it gets the ready message at once (unless silent).
// What ZebManager sends there is journalled as "vdi rx ..." (poll replies,
// answers, starts, data pieces and channel closes), and the command
//   vdi poll | ask | reset | ready | send N HEX [more]
// sends the core's messages: poll 40, answer request 41, reset 5B, the
// ready message, and a data message on VDI channel N (61 goes as FF) whose
// bytes after the channel byte are HEX, with "more" setting bit 7.
//
// Media echo. "media HANDLE echo" sends every media frame that arrives on
// that channel back as media data out of the DSP; "media HANDLE noecho"
// stops it.

#include "sim/core_emulator.h"

namespace kvt::sim {

struct VdiPeerOptions {
  bool silent = false;  // never sends the ready message by itself
};

void InstallVdiPeer(CoreEmulator& core, VdiPeerOptions options = {});
void InstallMediaEcho(CoreEmulator& core);

}  // namespace kvt::sim
