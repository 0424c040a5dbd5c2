// The capability records as BAXTI shares them, and the helpers on them.

#include <gtest/gtest.h>

#include <cstring>

#include "framework/capset.h"

namespace EPF {
namespace {

// Sets nothing but the codec of each entry; priority, flag and the other fields stay zero. The
// list may name at most twelve codecs, one for each slot.
CapSet Codecs(std::initializer_list<std::int32_t> codecs) {
  CapSet set{};
  for (std::int32_t codec : codecs) set.entries[set.count++].codec = codec;
  return set;
}

TEST(CapRecords, AnAddressIsTheIpInNetworkOrderThenTheControlAndDataPorts) {
  StreamAddress address{};
  const std::uint8_t ip[4] = {10, 1, 2, 3};
  std::memcpy(&address.ipAddress, ip, 4);
  address.dataPort = 51000;
  address.controlPort = 51001;
  std::uint8_t bytes[8];
  std::memcpy(bytes, &address, 8);
  // The ports are stored low byte first: the control port 51001 is 0xC739, giving 39 C7, and the
  // data port 51000 is 0xC738, giving 38 C7.
  const std::uint8_t expected[8] = {0x0A, 0x01, 0x02, 0x03, 0x39, 0xC7, 0x38, 0xC7};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
}

// A set whose count claims more than it holds; what follows it in memory
// carries a codec the helpers must never see.
struct Overclaimed {
  CapSet set{};
  CapEntry beyond[4]{};
};

TEST(CapSetHelpers, ReadNothingPastEntryElevenWhateverTheCountSays) {
  // 13 is one past the limit, -1 is negative, and the two large counts would run far beyond the
  // record if they served as loop bounds.
  for (std::int32_t count : {13, -1, 65536, 70000}) {
    SCOPED_TRACE(count);
    auto block = std::make_unique<Overclaimed>();
    for (int i = 0; i < BAXTI_MAX_CAP_ENTRIES; ++i) block->set.entries[i].codec = i % 3;
    for (CapEntry& e : block->beyond) e.codec = 99;
    block->set.count = count;
    EXPECT_FALSE(CapSetContains(block->set, 99));
    // The codecs cycle through 0, 1 and 2, so 2 is found for a positive count, while -1 reads as
    // no entries.
    EXPECT_EQ(CapSetContains(block->set, 2), count > 0);
    EXPECT_TRUE(CapSetsEqual(block->set, block->set));
    CapSet into = Codecs({5});
    MergeCapSet(into, block->set);
    EXPECT_FALSE(CapSetContains(into, 99));
    // Codec 5 plus one each of 0, 1 and 2 makes 4, since repeats are merged once; a source count
    // of -1 adds nothing and leaves 1.
    EXPECT_EQ(into.count, count > 0 ? 4 : 1);
    // Into an overclaimed set nothing is appended.
    CapSet source = Codecs({7});
    MergeCapSet(block->set, source);
    // For the count of -1 the merge starts again from 0 and writes codec 7 into entry 0, still
    // inside the record.
    EXPECT_EQ(block->beyond[0].codec, 99);
  }
}

TEST(CapSetHelpers, MergeAppendsMissingCodecsUpToTwelveAndLeavesPriorityAndFlag) {
  CapSet full{};
  for (int i = 0; i < 12; ++i) full.entries[full.count++].codec = i;
  CapSet before = full;
  MergeCapSet(full, Codecs({50, 51}));
  EXPECT_EQ(std::memcmp(&full, &before, sizeof full), 0) << "a full set changes nothing";

  CapSet ten{};
  ten.priority = 7;
  ten.complete = 1;
  for (int i = 0; i < 10; ++i) ten.entries[ten.count++].codec = 100 + i;
  // Two slots are free, so of the codecs 0 to 11 just 0 and 1 get in.
  MergeCapSet(ten, before);
  ASSERT_EQ(ten.count, 12);
  EXPECT_EQ(ten.entries[10].codec, 0);
  EXPECT_EQ(ten.entries[11].codec, 1);
  EXPECT_EQ(ten.priority, 7);
  EXPECT_EQ(ten.complete, 1);

  CapSet self = Codecs({1, 2, 3});
  const CapSet copy = self;
  MergeCapSet(self, self);
  EXPECT_EQ(std::memcmp(&self, &copy, sizeof self), 0);
}

TEST(CapSetHelpers, EqualityComparesCountsAndTheFirstSetsCodecsOnly) {
  CapSet a{}, b{};
  a.priority = 1;
  b.complete = 1;
  EXPECT_TRUE(CapSetsEqual(a, b)) << "two empty sets";
  EXPECT_TRUE(CapSetsEqual(Codecs({0, 0}), Codecs({0, 1})));
  // Codec 1 of the first set is missing from the second, which the reversed call above does not
  // notice.
  EXPECT_FALSE(CapSetsEqual(Codecs({0, 1}), Codecs({0, 0})));
  EXPECT_FALSE(CapSetsEqual(Codecs({0}), Codecs({0, 1})));
}

TEST(CapSetHelpers, AMergedSetLeadsWithTheChosenEntryThenTheFirstThenTheSecond) {
  CapEntry chosen{};
  chosen.codec = 2;
  chosen.desiredFramesPerPacket = 9;
  CapSet first = Codecs({1, 2, 3});
  first.priority = 4;
  first.complete = 1;
  first.entries[1].desiredFramesPerPacket = 1;
  const CapSet merged = BuildMergedCapSet(chosen, first, Codecs({3, 5, 1, 6}));
  ASSERT_EQ(merged.count, 5);
  // The chosen 2 leads; the first set adds 1 and 3, its own 2 being a repeat; the second adds 5
  // and 6, as 3 and 1 are already there.
  const std::int32_t order[] = {2, 1, 3, 5, 6};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(merged.entries[i].codec, order[i]) << i;
  EXPECT_EQ(merged.entries[0].desiredFramesPerPacket, 9) << "the chosen entry, not the first set's";
  EXPECT_EQ(merged.priority, 4);
  EXPECT_EQ(merged.complete, 1);
}

}  // namespace
}  // namespace EPF
