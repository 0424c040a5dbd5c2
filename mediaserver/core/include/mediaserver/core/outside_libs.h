#pragma once
// The outside libraries ZebManager drives: ZebCsi (the switch link and the
// media card) and ZebResourceManager (the DSP resources). The program makes
// the real ones at start-up; unit tests and the fuzz target hand in fakes.

#include <atomic>
#include <cstdint>

#include "outside/zebcsi.h"
#include "outside/zebresmgr.h"

namespace kvt::zbm {

// Null until set. The caller keeps the objects alive while they are set.
void SetOutsideLibraries(zebcsi::SwitchLink* csi, zebresmgr::ResourceManager* rm);
zebcsi::SwitchLink* Csi();
zebresmgr::ResourceManager* Rm();

// The resource manager's status word (raised by it after its start) and the
// monitor record handed to its start: bits 0 and 1 of the flags say whether
// the two DSP monitor sets have members.
extern std::atomic<std::uint32_t> g_rm_status;
extern zebresmgr::MonitorRecord g_rm_monitor;

// Frames per packet of the codecs, from the switch configuration query at
// start-up.
extern zebcsi::CodecFrameCounts g_codec_frame_counts;

}  // namespace kvt::zbm
