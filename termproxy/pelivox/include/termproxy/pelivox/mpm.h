#pragma once
// The MPM functions: the one way the core reaches the set's media objects
// (termproxy/setmedia, which holds their bodies), and the one way those
// objects read and write fields of a set record. Each takes the set index;
// those that reach the media objects take the set-table lock; results are
// Win32-style codes (0 done, 87 bad index or argument), and a framework
// result passes through unchanged. "No lock" ones expect their caller, a
// set-side class, to hold the lock already.

#include <cstddef>
#include <cstdint>

#include "outside/baxti.h"
#include "platform/sync.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// The set side's copy of negotiated media parameters, in the CapEntry layout.
using tMediaParameters = CapEntry;

// Writes the text as an information line and, cut to 200 characters after
// "VORX: ", as one entry of the BAXTI log. No lock.
void MpmLogEvent(const char* text);

// Creates the framework and the media objects of `client_count` sets around
// the set-table lock. 0, 8, 87 or the framework's result.
int MpmInitialize(sync::RecursiveLock* set_table_lock, std::uint32_t client_count);
// Registers the set with the framework (an earlier registration is taken
// out first); 0, 1 or the set proxy's result.
int MpmRegisterSet(int set_index);
// Takes the set out of the framework. 0, 1 or the set proxy's result.
int MpmDeregisterSet(int set_index);
// Stops the media objects and destroys the framework; 0. Called without the
// lock.
int MpmShutdown();

// The set's preferred_codec, jitter and a codec's frames per packet onto its
// physical set: 0 or 87.
int MpmApplyCodecSetting(int set_index);
int MpmApplyJitterSetting(int set_index);
int MpmSetCodecFpp(int set_index, int codec, int frames_per_packet);
// The connected flag of the set's media controller; 87 for a bad index.
int MpmIsMediaConnected(int set_index);
// A transducer code of the core ('E' drops them all): 0 or 87.
int MpmTransducerChange(char code, int set_index);
// Hot desking: the two set proxies exchange their physical sets. 0, 13 or 87.
int MpmSwapPhysicalSets(int set_index_a, int set_index_b);
// The media parameters the set's call negotiated, with its wideband flag;
// a set visited by hot desking answers for the set it redirects to. 0, or
// 87 (outputs zeroed) for a bad index, a null output or a redirection to
// no set.
int MpmGetNegotiatedParameters(int set_index, tMediaParameters* parameters, int* wideband);

// A codec's and a jitter setting's names as the set's media summary shows
// them ("G711U", "MEDIUM"; wideband G.711 "G711_UW" and "G711_AW", any
// other wideband codec "?"). No lock.
const char* MpmCodecName(int codec, bool wideband);
const char* MpmJitterName(int jitter);
// "<codec> <fpp> fpp, <jitter> jb" into `output` (never past `size`):
// 0, or 87 with an empty text for a codec outside 0..8 or a jitter outside
// 0..4, and 87 with nothing written for a null output. No lock.
int MpmFormatMediaSummary(char* output, std::size_t size, int codec, int wideband, int frames_per_packet,
                          int jitter);

// Fields of the set record, for the set-side classes. 87 for a bad index
// (or a null output). No lock.
int MpmGetAudioState(int set_index, std::uint16_t* state);
int MpmSetAudioState(int set_index, std::uint16_t state);
// The far end becomes the set's FarEnd; the bits are ORed into activeStreams
// (1 inbound, 2 outbound).
int MpmSetStreamActive(int set_index, const StreamAddress& far_end, int stream_bits);
int MpmClearStreamActive(int set_index, int stream_bits);
int MpmGetReturnHandsetToDefault(int set_index);
int MpmGetMuteOn(int set_index);
// Tells ZebManager the set's media endpoint (`report` set: the named far
// end; clear: none).
int MpmReportMediaEndpoint(int set_index, const char* endpoint_name, int report);
int MpmGetStnx(int set_index);
int MpmGetDn(int set_index);

}  // namespace kvt::vorx
