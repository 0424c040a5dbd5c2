/*
 * Checks the block layout, the round trip of each kind of value, and the refusal of damaged
 * blocks. The damage is done by overwriting single bytes of well-formed blocks, so these tests
 * depend on the header offsets: size at 0, count at 8, data at 16.
 */
#include "value_block.h"

#include <gtest/gtest.h>

namespace kvt::leasecfg::block {
namespace {

std::uint32_t Word(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

TEST(ValueBlock, SizesFollowTheLayout) {
  // The long string has 51 characters: 16 + 4 + 2 * 52 = 124, padded to 128. Three addresses need
  // 16 + 12 = 28 bytes, hence 32.
  struct Case {
    std::vector<std::uint8_t> block;
    std::size_t size;
  } cases[] = {
      {Number(kByte, 44), 24},
      {Addresses({1}), 24},
      {Addresses({1, 2, 3}), 32},
      {String(""), 24},
      {String("Quorel-q6104-A,10.1.2.3:7000,1,1;10.1.2.3:7000,1,1."), 128},
      {Binary({1, 2, 3, 4}), 24},
      {Binary(std::vector<std::uint8_t>(5)), 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.block.size(), c.size);
    EXPECT_EQ(Word(c.block, 0), c.size);
  }
  auto empty = String("");
  EXPECT_EQ(Word(empty, 16), 2u);  // only the terminator
}

TEST(ValueBlock, RoundTripsEveryKind) {
  EXPECT_EQ(ReadNumber(Number(kDword, 0xFFFFFFFF)), -1);
  EXPECT_EQ(ReadAddresses(Addresses({0x0A010203, 0x0A010204})), (std::vector<std::uint32_t>{0x0A010203, 0x0A010204}));
  EXPECT_EQ(ReadString(String("grüße")), "grüße");
  EXPECT_EQ(ReadBinary(Binary({0xDE, 0xAD})), (std::vector<std::uint8_t>{0xDE, 0xAD}));
}

TEST(ValueBlock, CorruptBlocksAreRefused) {
  auto too_big = Addresses({1, 2});
  too_big[8] = 200;  // more elements than the block holds
  auto size_past_value = String("abc");
  // The size word becomes 255 while the vector holds 32 bytes.
  size_past_value[0] = 0xFF;
  auto length_past_size = String("abc");
  // The length word becomes 240, but a 32-byte block has room for 12.
  length_past_size[16] = 0xF0;
  std::vector<std::uint8_t> short_block(10, 0);
  EXPECT_FALSE(ReadAddresses(too_big));
  EXPECT_FALSE(ReadString(size_past_value));
  EXPECT_FALSE(ReadString(length_past_size));
  EXPECT_FALSE(ReadBinary(length_past_size));
  EXPECT_FALSE(ReadHeader(short_block));
  auto truncated = Number(kByte, 1);
  // The size word still says 24, now more than the 20 bytes present.
  truncated.resize(20);
  EXPECT_FALSE(ReadNumber(truncated));
}

}  // namespace
}  // namespace kvt::leasecfg::block
