// The decoder of what sets send: every field read within the bytes given,
// and what is too short refused.

#include "termproxy/pelivox/pelivox_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvt::vorx::pelivoxwire {
namespace {

using Data = std::vector<std::uint8_t>;

TEST(PelivoxWire, ThePrefixGivesTheIndexAndTheHeadNeedsItsThreeBytes) {
  std::uint16_t index = 0;
  EXPECT_EQ(DecodeIndex(Data{0, 0, 0x01, 0x02}, &index), err::kSuccess);
  EXPECT_EQ(index, 0x0102);
  // The index bytes 2 and 3 are not both there, and the datagram is shorter than the four-byte
  // prefix.
  EXPECT_EQ(DecodeIndex(Data{0, 0, 1}, &index), err::kInvalidData);

  Head head;
  // Six bytes hold the prefix but only two of the three head bytes.
  EXPECT_EQ(DecodeHead(Data{0xFF, 0, 0, 0, 0x9E, 0x04}, &head), err::kInvalidData);
  ASSERT_EQ(DecodeHead(Data{0xFF, 0, 0, 0, 0x9E, 0x04, 0x08}, &head), err::kSuccess);
  EXPECT_TRUE(head.Is(kManagerNetworkReply, kCommandResumeConnect));
  EXPECT_EQ(head.length, 4);
}

TEST(PelivoxWire, TheFirstMessageIsCutToTheBytesThatCame) {
  // The length byte claims 32 bytes, but only four follow the prefix, so four is the answer.
  const Data cut = {0xFF, 0, 0, 0, 0x9E, 0x20, 0x08, 1};
  EXPECT_EQ(FirstMessage(cut).size(), 4u);
  // Length 3 covers 0x9E, 0x03 and 0x08; the trailing 1 and 2 lie outside the message.
  const Data whole = {0xFF, 0, 0, 0, 0x9E, 0x03, 0x08, 1, 2};
  EXPECT_EQ(FirstMessage(whole).size(), 3u);
  EXPECT_EQ(FirstMessage(whole).data(), whole.data() + 4);
  EXPECT_TRUE(FirstMessage(Data{0xFF, 0, 0}).empty());
  EXPECT_TRUE(FirstMessage(Data{0xFF, 0, 0, 0, 0x9E}).empty());
}

TEST(PelivoxWire, AHelloCarriesTenBytesOfHardwareIdWithThePhaseLast) {
  // The length 13 is three head bytes plus ten of hardware id, whose last byte, 4, is also the
  // phase.
  Data datagram = {0xFF, 0, 0, 0, 0x9A, 13, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4};
  Hello hello;
  ASSERT_EQ(DecodeHello(datagram, &hello), err::kSuccess);
  ASSERT_EQ(hello.hardware_id.size(), kHardwareIdSize);
  EXPECT_EQ(hello.hardware_id[0], 1);
  EXPECT_EQ(hello.phase, 4);
  EXPECT_EQ(hello.message.size(), 13u);

  struct Case {
    const char* why;
    Data bytes;
  };
  // Each row breaks one condition of DecodeHello. The second has all 17 bytes, so only its length
  // byte, 12 instead of 13, can refuse it.
  const Case refused[] = {
      {"one byte short", {0xFF, 0, 0, 0, 0x9A, 13, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"a length byte below the hello's", {0xFF, 0, 0, 0, 0x9A, 12, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4}},
      {"another command", {0xFF, 0, 0, 0, 0x9A, 13, 0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4}},
      {"another manager", {0xFF, 0, 0, 0, 0x9E, 13, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4}},
      {"no head", {0xFF, 0, 0, 0, 0x9A}},
  };
  for (const Case& c : refused) EXPECT_EQ(DecodeHello(c.bytes, &hello), err::kInvalidData) << c.why;
}

TEST(PelivoxWire, APortMappingCutShortNamesNoPort) {
  PortMapping mapping;
  // The port is big-endian: 0xC7 * 256 + 0x38 = 50944 + 56 = 51000.
  ASSERT_EQ(DecodePortMapping(Data{0x11, 0xC7, 0x38, 10, 7, 0, 50}, &mapping), err::kSuccess);
  EXPECT_EQ(mapping.port, 51000);
  EXPECT_EQ(mapping.private_address, (std::array<std::uint8_t, 4>{10, 7, 0, 50}));
  // The port bytes are present here but ignored, and the 51000 left by the previous call must be
  // reset to 0.
  ASSERT_EQ(DecodePortMapping(Data{0x11, 0xC7, 0x38, 10, 7, 0}, &mapping), err::kSuccess);
  EXPECT_EQ(mapping.port, 0);
  EXPECT_EQ(DecodePortMapping(Data{0x12, 0xC7, 0x38, 10, 7, 0, 50}, &mapping), err::kInvalidData);
  EXPECT_EQ(DecodePortMapping(Data{}, &mapping), err::kInvalidData);
}

TEST(PelivoxWire, TheWalkStopsAtAZeroLengthOrAMessageRunningPastTheEnd) {
  std::vector<std::size_t> sizes;
  auto walk = [&](const Data& d) {
    sizes.clear();
    return ForEachMessage(d, [&](Bytes m) { sizes.push_back(m.size()); });
  };
  EXPECT_TRUE(walk({0, 0, 0, 1, 0x9A, 3, 1, 0x97, 4, 1, 2}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 4}));
  // A zero length would not move the walk forward, so it ends there and still returns true.
  EXPECT_TRUE(walk({0, 0, 0, 1, 0x9A, 3, 1, 0x97, 0, 1, 2}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3}));
  // The second message starts at offset 7 and claims 9 bytes, ending at 16 in a datagram of 10. It
  // is not handed on, yet the walk returns true.
  EXPECT_TRUE(walk({0, 0, 0, 1, 0x9A, 3, 1, 0x97, 9, 1}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3}));
  Data past(200, 0);
  // The message starts at offset 4, so it would end at 4 + 197 = 201.
  past[5] = 197;  // runs past the end and past 200 bytes
  EXPECT_FALSE(walk(past));
  EXPECT_TRUE(sizes.empty());
}

}  // namespace
}  // namespace kvt::vorx::pelivoxwire
