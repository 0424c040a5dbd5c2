#pragma once
// The calls into the media framework and its MPM functions, which are not
// built yet. Until they are, each answers 50 (not available) and creates,
// registers and stops nothing; callers go on without media objects.

#include <cstddef>
#include <cstdint>

#include "outside/baxti.h"
#include "platform/sync.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// Creates the framework and the media objects of `client_count` sets around
// the set-table lock. 0, 8, 87 or the framework's result.
int MpmInitialize(sync::RecursiveLock* set_table_lock, std::uint32_t client_count);
// Registers the set with the framework; 0 or the set proxy's result.
int MpmRegisterSet(int set_index);
// Takes the set out of the framework. 0, 1 or the set proxy's result.
int MpmDeregisterSet(int set_index);
// Stops the media objects and destroys the framework; 0.
int MpmShutdown();
// A transducer code of the core ('E' drops them all): 0 or 87.
int MpmTransducerChange(char code, int set_index);
// A codec's frames per packet on the set's physical set: 0 or 87.
int MpmSetCodecFpp(int set_index, int codec, int frames_per_packet);
// The media parameters the set's call negotiated (the CapEntry layout), with
// its wideband flag: 0 or 87.
using tMediaParameters = CapEntry;
int MpmGetNegotiatedParameters(int set_index, tMediaParameters* parameters, int* wideband);
// A codec's and a jitter setting's names as the set's media summary shows them.
const char* MpmCodecName(int codec, bool wideband);
const char* MpmJitterName(int jitter);
// The set's preferred_codec and jitter applied to its physical set: 0 or 87.
int MpmApplyCodecSetting(int set_index);
int MpmApplyJitterSetting(int set_index);
// The connected flag of the set's media controller, or 87 for a bad index.
int MpmIsMediaConnected(int set_index);
// The physical sets of two set proxies change places (hot desking): 0, 13, 87.
int MpmSwapPhysicalSets(int a, int b);
// "<codec> <fpp> fpp, <jitter> jb" into `output` (never past `size`):
// 0, or 87 with an empty text for a codec outside 0..8 or a jitter outside
// 0..4, and 87 with nothing written for a null output. No lock.
int MpmFormatMediaSummary(char* output, std::size_t size, int codec, int wideband, int frames_per_packet,
                          int jitter);

}  // namespace kvt::vorx
