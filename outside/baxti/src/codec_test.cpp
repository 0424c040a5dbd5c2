// Codec choice, the texts and the record layout, through the C interface.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "outside/baxti.h"

// Needs C linkage to match its definition elsewhere, or the link fails. TheHeaderIsC below calls
// it and expects 0.
extern "C" int BaxtiHeaderIsC(void);

namespace {

// Stored low byte first, this word lies in memory as 0A 00 00 01. Sets A and B carry different
// addresses, so an entry copied from the wrong set fails the byte comparison even when the codec
// is right.
constexpr std::uint32_t kIpA = 0x0100000A;  // 10.0.0.1 in network order
constexpr std::uint32_t kIpB = 0x0200000A;  // 10.0.0.2

// Entry i of a set desires i + 1 frames, so the test can tell which entry
// of which set came back.
CapSet MakeSet(const std::vector<std::int32_t>& codecs, std::int32_t priority, std::uint32_t ip) {
  // Starts from zeros, so the ports and the entries beyond count have known values. A codec list
  // must hold no more than BAXTI_MAX_CAP_ENTRIES ids, as the loop writes entries with no bound
  // check of its own.
  CapSet set{};
  set.count = static_cast<std::int32_t>(codecs.size());
  set.priority = priority;
  set.complete = 1;
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    CapEntry& e = set.entries[i];
    e.codec = codecs[i];
    e.jitter = BAXTI_JITTER_MEDIUM;
    // The IsCodecSupported cases below depend on this limit: 20 frames pass and 21 fail.
    e.maxFramesPerPacket = 20;
    e.desiredFramesPerPacket = static_cast<std::int32_t>(i) + 1;
    e.firstAddress.ipAddress = ip;
    e.secondAddress.ipAddress = ip;
  }
  return set;
}

// Scans from entry 0, so a repeated codec yields its first place: in {0, 1, 1}, codec 1 gives the
// entry that desires 2 frames, not the one that desires 3. A codec that is absent gives a zeroed
// entry, which reads as codec 0, so ask only for one that the set holds.
CapEntry FirstWithCodec(const CapSet& set, std::int32_t codec) {
  for (int i = 0; i < set.count; ++i) {
    if (set.entries[i].codec == codec) return set.entries[i];
  }
  return CapEntry{};
}

// Compares the whole record byte by byte, so a different address or frame count makes two entries
// unequal even when their codecs agree.
bool SameEntry(const CapEntry& a, const CapEntry& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Fills the outputs before a call with an id that no case uses, so an entry that the call left
// alone can be told from one it wrote.
CapEntry Sentinel() {
  CapEntry e{};
  e.codec = -77;
  return e;
}

TEST(BaxtiSelectCodec, ChoosesTheSameCodecWhicheverEndAsks) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> a;
    std::int32_t priority_a;
    std::vector<std::int32_t> b;
    std::int32_t priority_b;
    std::int32_t expected;  // -1: no common codec
  };
  // A rank is a codec's first place in a list, counted from 0. For {7, 2, 0} against {2, 0, 7} the
  // sums are 0+2 for codec 7, 1+0 for codec 2 and 2+1 for codec 0, so 2 wins. For {6, 0, 1}
  // against {1, 0} codecs 0 and 1 both sum to 2, and 1 wins by its single rank of 0. With unequal
  // priorities the higher set's order decides alone.
  const Case cases[] = {
      {"both prefer the same", {0, 1}, 1, {0, 1}, 1, 0},
      {"crossed first choices tie: lower codec id", {4, 0}, 1, {0, 4}, 1, 0},
      {"best rank of both together", {7, 2, 0}, 1, {2, 0, 7}, 1, 2},
      {"equal sums: the better single rank", {6, 0, 1}, 1, {1, 0}, 1, 1},
      {"the set of higher priority orders", {7, 0}, 2, {0, 7}, 1, 7},
      {"the other set of higher priority orders", {7, 0}, 1, {0, 7}, 2, 0},
      {"a set's offer against one codec", {0, 0, 1, 4, 2, 7, 6}, 1, {6}, 1, 6},
      {"a repeated codec counts at its first place", {0, 1, 1}, 1, {1}, 1, 1},
      {"unknown codec ids are passed over", {50, 1}, 1, {50, 1}, 1, 1},
      {"nothing in common", {0}, 1, {1}, 1, -1},
      {"an empty set", {}, 1, {0}, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CapSet a = MakeSet(c.a, c.priority_a, kIpA);
    const CapSet b = MakeSet(c.b, c.priority_b, kIpB);
    CapEntry ab_a = Sentinel(), ab_b = Sentinel(), ba_b = Sentinel(), ba_a = Sentinel();
    const std::int32_t forward = BAXTI_SelectCodec(a, b, &ab_a, &ab_b);
    // The outputs swap along with the sets: the first one still belongs to the first set, here B.
    const std::int32_t backward = BAXTI_SelectCodec(b, a, &ba_b, &ba_a);
    if (c.expected < 0) {
      EXPECT_EQ(forward, BAXTI_E_NO_COMMON_CODEC);
      EXPECT_EQ(backward, BAXTI_E_NO_COMMON_CODEC);
      EXPECT_TRUE(SameEntry(ab_a, Sentinel()) && SameEntry(ab_b, Sentinel())) << "failure wrote an entry";
      continue;
    }
    // An assertion here ends the whole test, since the entries compared below mean nothing after a
    // failed choice.
    ASSERT_EQ(forward, BAXTI_OK);
    ASSERT_EQ(backward, BAXTI_OK);
    EXPECT_EQ(ab_a.codec, c.expected);
    EXPECT_TRUE(SameEntry(ab_a, FirstWithCodec(a, c.expected))) << "entry A is set A's own";
    EXPECT_TRUE(SameEntry(ab_b, FirstWithCodec(b, c.expected))) << "entry B is set B's own";
    EXPECT_TRUE(SameEntry(ba_a, ab_a) && SameEntry(ba_b, ab_b)) << "swapped sets choose differently";
  }
}

TEST(BaxtiSelectCodec, RefusesBadSetsAndNullEntries) {
  CapSet good = MakeSet({0}, 1, kIpA);
  CapSet too_many = good;
  // One above the largest valid count; together with -1 below it probes both edges of the range.
  too_many.count = BAXTI_MAX_CAP_ENTRIES + 1;
  CapSet negative = good;
  negative.count = -1;
  CapEntry a = Sentinel(), b = Sentinel();
  EXPECT_EQ(BAXTI_SelectCodec(too_many, good, &a, &b), BAXTI_E_BAD_ARGUMENT);
  EXPECT_EQ(BAXTI_SelectCodec(good, negative, &a, &b), BAXTI_E_BAD_ARGUMENT);
  EXPECT_EQ(BAXTI_SelectCodec(good, good, nullptr, &b), BAXTI_E_NULL_POINTER);
  EXPECT_EQ(BAXTI_SelectCodec(good, good, &a, nullptr), BAXTI_E_NULL_POINTER);
  // The same two entries went through all four refused calls, so this one check covers every one
  // of them.
  EXPECT_TRUE(SameEntry(a, Sentinel()) && SameEntry(b, Sentinel()));
}

TEST(BaxtiIsCodecSupported, NeedsTheEntrysCodecAndAFrameCountWithinItsMaximum) {
  struct Case {
    const char* what;
    std::int32_t count;
    std::int32_t entry_codec;
    std::int32_t codec;
    std::int32_t frames;
    bool supported;
  };
  const Case cases[] = {
      {"desired count", 1, BAXTI_CODEC_G729A, BAXTI_CODEC_G729A, 3, true},
      {"the maximum itself", 1, BAXTI_CODEC_G729A, BAXTI_CODEC_G729A, 20, true},
      {"above the maximum", 1, BAXTI_CODEC_G729A, BAXTI_CODEC_G729A, 21, false},
      {"no frames", 1, BAXTI_CODEC_G729A, BAXTI_CODEC_G729A, 0, false},
      {"another codec", 1, BAXTI_CODEC_G729A, BAXTI_CODEC_G729, 3, false},
      {"an empty set", 0, BAXTI_CODEC_G729A, BAXTI_CODEC_G729A, 3, false},
      {"a count beyond the set", 13, BAXTI_CODEC_G729A, BAXTI_CODEC_G729A, 3, false},
      {"a codec BAXTI does not know", 1, 50, 50, 3, false},
  };
  for (const Case& c : cases) {
    // The set is built with one real entry and its count is then overwritten. A count of 0
    // therefore hides a matching entry, and 13 claims more entries than the array holds.
    CapSet set = MakeSet({c.entry_codec}, 0, kIpA);
    set.count = c.count;
    EXPECT_EQ(BAXTI_IsCodecSupported(set, c.codec, c.frames, 0) != 0, c.supported) << c.what;
  }
}

TEST(BaxtiTexts, CodecNamesShareOnePrefixThatEndsBeforeTheG) {
  struct Case {
    std::int32_t codec;
    const char* name;
  };
  const Case cases[] = {
      {0, "BAXTI_CODEC_G711_ULAW"}, {1, "BAXTI_CODEC_G711_ALAW"},  {2, "BAXTI_CODEC_G729"},
      {3, "BAXTI_CODEC_G729B"},     {4, "BAXTI_CODEC_G729A"},      {5, "BAXTI_CODEC_G729AB"},
      {6, "BAXTI_CODEC_G723_53"},   {7, "BAXTI_CODEC_G723_63"},    {8, "BAXTI_CODEC_G728"},
      {9, "BAXTI_CODEC_G_UNKNOWN"}, {-1, "BAXTI_CODEC_G_UNKNOWN"}, {50, "BAXTI_CODEC_G_UNKNOWN"},
  };
  for (const Case& c : cases) {
    const std::string name = BAXTI_CodecName(c.codec);
    EXPECT_EQ(name, c.name);
    // The server shows the name from its first 'G', in at most 19 characters.
    EXPECT_EQ(name.find('G'), std::string("BAXTI_CODEC_").size()) << name;
    EXPECT_LE(name.size() - name.find('G'), 19u) << name;
  }
  // Compares the two pointers, not the characters: repeated calls must return the same stored
  // text.
  EXPECT_EQ(BAXTI_CodecName(3), BAXTI_CodecName(3)) << "the text stays where it is";
}

TEST(BaxtiTexts, JitterNamesShareOnePrefixThatEndsAtTheLastUnderscore) {
  struct Case {
    std::int32_t jitter;
    const char* shown;
  };
  const Case cases[] = {{0, "NONE"},    {1, "SMALL"},   {2, "MEDIUM"},  {3, "LARGE"},
                        {4, "MAXIMUM"}, {5, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const Case& c : cases) {
    const std::string name = BAXTI_JitterName(c.jitter);
    EXPECT_EQ(name, std::string("BAXTI_JITTER_") + c.shown);
    // Cuts after the last underscore, so "BAXTI_JITTER_MEDIUM" gives "MEDIUM". A shown word with
    // an underscore of its own would lose its front part.
    EXPECT_EQ(name.substr(name.rfind('_') + 1), c.shown);
  }
}

TEST(BaxtiTexts, ResultTexts) {
  struct Case {
    std::int32_t result;
    const char* text;
  };
  const Case cases[] = {
      {BAXTI_OK, "0 (success)"},
      {BAXTI_ALREADY, "2 (already so)"},
      {BAXTI_E_NO_COMMON_CODEC, "9 (no common codec)"},
      {BAXTI_E_NOT_INITIALISED, "21 (not initialised)"},
      {BAXTI_E_BAD_ARGUMENT, "87 (bad argument)"},
      {BAXTI_E_NULL_POINTER, "487 (null pointer)"},
      {BAXTI_E_UNKNOWN_ID, "1168 (no such object)"},
      {BAXTI_E_WRONG_STATE, "5023 (not expected in this state)"},
      {12345, "12345 (unknown result)"},
      {-5, "-5 (unknown result)"},
  };
  for (const Case& c : cases) EXPECT_STREQ(BAXTI_ResultText(c.result), c.text);
}

TEST(BaxtiTexts, CapEntryTextDescribesAndFitsTheBuffer) {
  CapEntry entry{};
  entry.codec = BAXTI_CODEC_G711_ULAW;
  entry.jitter = BAXTI_JITTER_MEDIUM;
  entry.maxFramesPerPacket = 6;
  entry.desiredFramesPerPacket = 2;
  // Copied as bytes, so the address is in network order whatever the byte order of the host.
  const unsigned char ip[4] = {10, 1, 2, 3};
  std::memcpy(&entry.firstAddress.ipAddress, ip, 4);
  entry.firstAddress.dataPort = 51000;
  entry.firstAddress.controlPort = 51001;
  CapEntry odd{};
  odd.codec = 42;
  odd.jitter = 7;

  struct Case {
    const char* what;
    CapEntry entry;
    std::uint32_t size;
    std::int32_t result;
    const char* text;
  };
  const Case cases[] = {
      {"whole", entry, 256, BAXTI_OK,
       "G711_ULAW, jb MEDIUM, fpp 2 (max 6), 10.1.2.3 data 51000 control 51001, 0.0.0.0 data 0 control 0"},
      {"values BAXTI does not know", odd, 256, BAXTI_OK,
       "codec 42, jb 7, fpp 0 (max 0), 0.0.0.0 data 0 control 0, 0.0.0.0 data 0 control 0"},
      {"cut to the buffer", entry, 10, BAXTI_OK, "G711_ULAW"},
      {"no room at all", entry, 0, BAXTI_E_BAD_ARGUMENT, "untouched"},
  };
  for (const Case& c : cases) {
    // The prefilled text shows whether a refused call wrote anything. With size 10 the result is
    // the nine characters of "G711_ULAW" and the terminator, so a cut text still ends properly.
    char buffer[256] = "untouched";
    EXPECT_EQ(BAXTI_CapEntryText(c.entry, buffer, c.size), c.result) << c.what;
    EXPECT_STREQ(buffer, c.text) << c.what;
  }
  EXPECT_EQ(BAXTI_CapEntryText(entry, nullptr, 256), BAXTI_E_NULL_POINTER);
}

TEST(BaxtiRecords, TheHeaderIsC) { EXPECT_EQ(BaxtiHeaderIsC(), 0) << "an empty set supports nothing"; }

TEST(BaxtiRecords, StreamAddressKeepsItsWireLayout) {
  StreamAddress address{};
  const unsigned char ip[4] = {10, 1, 2, 3};
  std::memcpy(&address.ipAddress, ip, 4);
  address.dataPort = 51000;
  address.controlPort = 51001;
  unsigned char bytes[8];
  std::memcpy(bytes, &address, sizeof bytes);
  // Port 51001 is 0xC739 and 51000 is 0xC738, each stored low byte first. The control port comes
  // before the data port, so the last four bytes are 39 C7 38 C7.
  const unsigned char expected[8] = {0x0A, 0x01, 0x02, 0x03, 0x39, 0xC7, 0x38, 0xC7};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
  std::uint32_t port_word;
  std::memcpy(&port_word, bytes + 4, 4);
  // Read back as one little-endian word, the four port bytes give 0xC738C739, whose upper half
  // 0xC738 is 51000.
  EXPECT_EQ(port_word >> 16, 51000u) << "the data port is the upper half of the port word";
}

}  // namespace
