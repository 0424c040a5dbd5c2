// The DN encodings: packed BCD, plain decimal, digit texts and digit bytes.

#include "termproxy/sets/dn_codec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kvt::vorx {
namespace {

TEST(DnCodec, PackedAndDecimalConvertBothWays) {
  EXPECT_EQ(DecimalToBcd(2021), 0x2021u);
  EXPECT_EQ(DecimalToBcd(0), 0u);
  // Eight digits use all the nibbles, the last at shift 28.
  EXPECT_EQ(DecimalToBcd(12345678), 0x12345678u);
  EXPECT_EQ(BcdToDecimal7(0x2021), 2021u);
  EXPECT_EQ(BcdToDecimal7(0x91234567), 1234567u) << "seven nibbles only";
  EXPECT_EQ(DecimalDigitCount(0), 1);
  EXPECT_EQ(DecimalDigitCount(2021), 4);
  EXPECT_EQ(DecimalDigitCount(4294967295u), 10);
}

TEST(DnCodec, DigitTextsAreOneToEightDecimalDigits) {
  // Refused by its length, before a character is looked at.
  EXPECT_EQ(BcdFromDigits("123456789", 9), -1);
  EXPECT_EQ(BcdFromDigits("12345678", 8), 0x12345678);
  EXPECT_EQ(BcdFromDigits("22x3", 4), -1);
  EXPECT_EQ(BcdFromDigits("", 0), -1);
  // Leading zeros only shift in empty nibbles, so "0042" and "42" pack alike.
  EXPECT_EQ(BcdFromDigits("0042", 4), 0x42);
}

TEST(DnCodec, DigitBytesBothWays) {
  const std::uint8_t two_oh_two_one[] = {2, 0, 2, 1};
  std::uint32_t bcd = 0;
  EXPECT_TRUE(BcdFromDigitBytes(two_oh_two_one, 4, &bcd));
  EXPECT_EQ(bcd, 0x2021u);
  // 10 would fit a nibble but is no decimal digit.
  const std::uint8_t bad[] = {2, 10};
  EXPECT_FALSE(BcdFromDigitBytes(bad, 2, &bcd));
  // Nine zeros are all valid digits, so only the count can refuse them.
  const std::uint8_t nine[9] = {};
  EXPECT_FALSE(BcdFromDigitBytes(nine, 9, &bcd));

  // One byte short of eight digits, which makes the last call below run out of room.
  std::uint8_t out[7] = {};
  EXPECT_EQ(BcdToDigitBytes(0x2021, out, sizeof out), 4u);
  EXPECT_EQ(std::memcmp(out, two_oh_two_one, 4), 0);
  // Each nibble is a leading zero, so nothing is stored.
  EXPECT_EQ(BcdToDigitBytes(0, out, sizeof out), 0u);
  EXPECT_EQ(BcdToDigitBytes(0x12345678, out, sizeof out), 7u) << "cut at the room given";
}

TEST(DnCodec, DecimalTextsAreReadWithinTheirBytes) {
  std::uint32_t v = 0;
  std::size_t used = 0;
  EXPECT_TRUE(ParseDecimal("2021 2022", 9, &v, &used));
  EXPECT_EQ(v, 2021u);
  EXPECT_EQ(used, 4u);
  // Offset 4 is the blank before 2022, which is skipped. The count of used characters is optional.
  EXPECT_TRUE(ParseDecimal("2021 2022" + 4, 5, &v));
  EXPECT_EQ(v, 2022u);
  // The 9 lies just past the four bytes given.
  EXPECT_TRUE(ParseDecimal("20219", 4, &v)) << "never past the bytes given";
  EXPECT_EQ(v, 2021u);
  EXPECT_FALSE(ParseDecimal("  x", 3, &v));
  // Eleven digits: the sum passes the limit at the tenth, 9999999999.
  EXPECT_FALSE(ParseDecimal("99999999999", 11, &v)) << "does not fit 32 bits";
}

}  // namespace
}  // namespace kvt::vorx
