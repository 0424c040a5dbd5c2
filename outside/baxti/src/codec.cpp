/*
 * Picks a codec that two capability sets have in common and turns codecs, jitter values, result
 * codes and capability sets into text. ChooseCodec gathers the shared codecs as candidates and
 * lets Better rank them by their positions, so the order of entries in a set is its order of
 * preference. The text functions accept out-of-range values and give a substitute or the bare
 * number. Nothing is shared between threads; the one buffer kept between calls belongs to its
 * thread.
 */
#include "codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace kvt::baxti {
namespace {

// Every codec name holds a 'G' right after the prefix and every jitter name
// has its last '_' at the end of the prefix: the server's texts cut there.
constexpr const char* kCodecNames[BAXTI_CODEC_COUNT] = {
    "BAXTI_CODEC_G711_ULAW", "BAXTI_CODEC_G711_ALAW", "BAXTI_CODEC_G729",
    "BAXTI_CODEC_G729B",     "BAXTI_CODEC_G729A",     "BAXTI_CODEC_G729AB",
    "BAXTI_CODEC_G723_53",   "BAXTI_CODEC_G723_63",   "BAXTI_CODEC_G728",
};
constexpr const char* kUnknownCodec = "BAXTI_CODEC_G_UNKNOWN";
// The 1 taken off is the terminator that sizeof counts. Skipping these 12 characters turns
// BAXTI_CODEC_G729 into G729.
constexpr std::size_t kCodecPrefix = sizeof("BAXTI_CODEC_") - 1;

// Indexed by the jitter value, so the order must follow the BAXTI_JITTER_ constants.
constexpr const char* kJitterNames[BAXTI_JITTER_COUNT] = {
    "BAXTI_JITTER_NONE",  "BAXTI_JITTER_SMALL",   "BAXTI_JITTER_MEDIUM",
    "BAXTI_JITTER_LARGE", "BAXTI_JITTER_MAXIMUM",
};
constexpr const char* kUnknownJitter = "BAXTI_JITTER_UNKNOWN";
constexpr std::size_t kJitterPrefix = sizeof("BAXTI_JITTER_") - 1;

// Returns the first match, so the best position counts when a codec is listed twice, and -1 if
// there is none. The caller must have checked the count.
int FirstIndexOf(const CapSet& set, std::int32_t codec) {
  for (int i = 0; i < set.count; ++i) {
    if (set.entries[i].codec == codec) return i;
  }
  return -1;
}

// Indices start at 0, and a lower one means more preferred.
struct Candidate {
  std::int32_t codec;
  int index_a;
  int index_b;
};

// The order between two candidates must not depend on which set came first:
// the set of higher priority decides by its own order, and between equals
// the codec that both sets rank best together wins, then the lower codec id.
bool Better(const Candidate& x, const Candidate& y, std::int32_t priority_a, std::int32_t priority_b) {
  // The larger priority number decides. Candidates never share a position in a set, so the first
  // key settles it.
  if (priority_a > priority_b)
    return std::tie(x.index_a, x.index_b, x.codec) < std::tie(y.index_a, y.index_b, y.codec);
  if (priority_b > priority_a)
    return std::tie(x.index_b, x.index_a, x.codec) < std::tie(y.index_b, y.index_a, y.codec);
  // Sum and minimum stay the same when the sets are swapped, which gives the symmetry. Positions
  // (1,1) beat (0,3) by sum, 2 against 3; (0,2) beats (1,1) by minimum, 0 against 1; (0,2) and
  // (2,0) tie, and the lower codec id wins.
  const int sum_x = x.index_a + x.index_b, sum_y = y.index_a + y.index_b;
  const int min_x = std::min(x.index_a, x.index_b), min_y = std::min(y.index_a, y.index_b);
  return std::tie(sum_x, min_x, x.codec) < std::tie(sum_y, min_y, y.codec);
}

void FormatAddress(const StreamAddress& address, char* out, std::size_t size) {
  // Printed byte by byte in memory order, so the result does not depend on the host's byte order.
  unsigned char ip[4];
  std::memcpy(ip, &address.ipAddress, sizeof ip);
  std::snprintf(out, size, "%u.%u.%u.%u data %u control %u", ip[0], ip[1], ip[2], ip[3],
                static_cast<unsigned>(address.dataPort), static_cast<unsigned>(address.controlPort));
}

}  // namespace

bool IsKnownCodec(std::int32_t codec) { return codec >= 0 && codec < BAXTI_CODEC_COUNT; }

bool HasValidCount(const CapSet& set) { return set.count >= 0 && set.count <= BAXTI_MAX_CAP_ENTRIES; }

// With A = {G711_ULAW, G729}, B = {G729, G728, G711_ULAW} and equal priorities, the positions are
// (0,2) and (1,0); the sums 2 and 1 make G729 win. If A had the higher priority, G711_ULAW would
// win.
std::int32_t ChooseCodec(const CapSet& set_a, const CapSet& set_b, CapEntry* entry_a, CapEntry* entry_b) {
  if (entry_a == nullptr || entry_b == nullptr) return BAXTI_E_NULL_POINTER;
  if (!HasValidCount(set_a) || !HasValidCount(set_b)) return BAXTI_E_BAD_ARGUMENT;
  bool found = false;
  Candidate best{};
  for (int i = 0; i < set_a.count; ++i) {
    const std::int32_t codec = set_a.entries[i].codec;
    // Skips codecs outside the known range, and repeats: a codec takes part once, at its first
    // position in A.
    if (!IsKnownCodec(codec) || FirstIndexOf(set_a, codec) != i) continue;
    const int j = FirstIndexOf(set_b, codec);
    if (j < 0) continue;
    const Candidate candidate{codec, i, j};
    if (!found || Better(candidate, best, set_a.priority, set_b.priority)) best = candidate;
    found = true;
  }
  // Empty sets end here too. The outputs are written on success only.
  if (!found) return BAXTI_E_NO_COMMON_CODEC;
  *entry_a = set_a.entries[best.index_a];
  *entry_b = set_b.entries[best.index_b];
  return BAXTI_OK;
}

std::int32_t CheckCodecSupported(const CapSet& set, std::int32_t codec, std::int32_t frames_per_packet) {
  // Stricter than HasValidCount, because entries[0] is read next and an empty set has none.
  if (set.count < 1 || set.count > BAXTI_MAX_CAP_ENTRIES || !IsKnownCodec(codec)) return 0;
  // Only the first entry counts: a set of G711_ULAW then G729 answers 0 for G729. With a maximum
  // of 6, frame counts 1 to 6 give 1 and 7 gives 0.
  const CapEntry& entry = set.entries[0];
  return entry.codec == codec && frames_per_packet >= 1 && frames_per_packet <= entry.maxFramesPerPacket ? 1
                                                                                                         : 0;
}

const char* CodecNameOf(std::int32_t codec) {
  return IsKnownCodec(codec) ? kCodecNames[codec] : kUnknownCodec;
}

const char* JitterNameOf(std::int32_t jitter) {
  return jitter >= 0 && jitter < BAXTI_JITTER_COUNT ? kJitterNames[jitter] : kUnknownJitter;
}

const char* ResultTextOf(std::int32_t result) {
  switch (result) {
    case BAXTI_OK:
      return "0 (success)";
    case BAXTI_ALREADY:
      return "2 (already so)";
    case BAXTI_E_NO_RESOURCES:
      return "8 (out of memory or threads)";
    case BAXTI_E_NO_COMMON_CODEC:
      return "9 (no common codec)";
    case BAXTI_E_NOT_INITIALISED:
      return "21 (not initialised)";
    case BAXTI_E_BAD_ARGUMENT:
      return "87 (bad argument)";
    case BAXTI_E_NULL_POINTER:
      return "487 (null pointer)";
    case BAXTI_E_WOULD_DEADLOCK:
      return "1131 (would wait for its own thread)";
    case BAXTI_E_UNKNOWN_ID:
      return "1168 (no such object)";
    case BAXTI_E_ALREADY_INITIALISED:
      return "1247 (already initialised)";
    case BAXTI_E_WRONG_STATE:
      return "5023 (not expected in this state)";
    default:
      break;
  }
  // Known codes return literals; only this case needs a buffer. One per thread keeps threads from
  // overwriting each other's text, but the next unknown code on the same thread replaces it.
  thread_local char text[40];
  std::snprintf(text, sizeof text, "%d (unknown result)", static_cast<int>(result));
  return text;
}

std::int32_t DescribeCapEntry(const CapEntry& entry, char* buffer, std::uint32_t size) {
  if (buffer == nullptr) return BAXTI_E_NULL_POINTER;
  if (size == 0) return BAXTI_E_BAD_ARGUMENT;
  char codec[24], jitter[24], first[48], second[48];
  if (IsKnownCodec(entry.codec)) {
    std::snprintf(codec, sizeof codec, "%s", CodecNameOf(entry.codec) + kCodecPrefix);
  } else {
    std::snprintf(codec, sizeof codec, "codec %d", static_cast<int>(entry.codec));
  }
  // Tested here rather than left to JitterNameOf, so that an unknown value shows its number
  // instead of UNKNOWN.
  if (entry.jitter >= 0 && entry.jitter < BAXTI_JITTER_COUNT) {
    std::snprintf(jitter, sizeof jitter, "%s", JitterNameOf(entry.jitter) + kJitterPrefix);
  } else {
    std::snprintf(jitter, sizeof jitter, "%d", static_cast<int>(entry.jitter));
  }
  FormatAddress(entry.firstAddress, first, sizeof first);
  FormatAddress(entry.secondAddress, second, sizeof second);
  // Cut to size - 1 characters plus the terminator if the buffer is short; the result is BAXTI_OK
  // even then.
  std::snprintf(buffer, size, "%s, jb %s, fpp %d (max %d), %s, %s", codec, jitter,
                static_cast<int>(entry.desiredFramesPerPacket), static_cast<int>(entry.maxFramesPerPacket),
                first, second);
  return BAXTI_OK;
}

std::string DescribeCapSet(const CapSet& set) {
  std::string out = "[" + std::to_string(set.count) + " p" + std::to_string(set.priority) +
                    (set.complete != 0 ? " complete" : " incomplete");
  // Stops before the loop, which would otherwise read past the entries.
  if (!HasValidCount(set)) return out + " (count out of range)]";
  for (int i = 0; i < set.count; ++i) {
    const CapEntry& e = set.entries[i];
    out += i == 0 ? ": " : "; ";
    // Gives, for one entry, a text such as [1 p0 complete: G729 jb1 2/4], where 2 is the desired
    // and 4 the maximum number of frames per packet.
    out += IsKnownCodec(e.codec) ? CodecNameOf(e.codec) + kCodecPrefix : "codec " + std::to_string(e.codec);
    out += " jb" + std::to_string(e.jitter) + " " + std::to_string(e.desiredFramesPerPacket) + "/" +
           std::to_string(e.maxFramesPerPacket);
  }
  return out + "]";
}

}  // namespace kvt::baxti
